// A read rule that the program has no use for and the read loop's tests do:
// it returns as soon as any bytes are there, or nothing nWindowMs after the
// read began, as one receive under a receive time-out would.
#pragma once

#include "Link.h"

class CAnyBytesRule : public CReceiveRule {
 public:
  explicit CAnyBytesRule(uint32_t nWindowMs) : m_nWindowMs(nWindowMs) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override {
    if (m_startMs < 0) m_startMs = nowMs;
    SReceiveStep step;
    step.deadlineMs = m_startMs + m_nWindowMs;
    if (!received.empty()) step.verdict = EReceiveVerdict::kComplete;
    return step;
  }

 private:
  const uint32_t m_nWindowMs;
  int64_t m_startMs = -1;
};
