// The replies to earlier requests that a TCP read drops, kept for a traffic
// view of the exchange.
#pragma once

#include <cstdint>
#include <span>

#include "Link.h"

// Keeps a copy of the leading bytes that the rule it wraps drops, before the
// link lets go of them, behind what the record already holds.
class CDropRecorder : public CReceiveRule {
 public:
  explicit CDropRecorder(CReceiveRule& rule) : m_rule(rule) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

 private:
  CReceiveRule& m_rule;
};

// Empties the record; every read begins with it.
void ForgetDroppedReplies();
