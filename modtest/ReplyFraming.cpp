#include "ReplyFraming.h"

SReceiveStep CTcpFrameRule::Step(std::span<const uint8_t> received, int64_t nowMs) {
  if (m_startMs < 0) m_startMs = nowMs;
  SReceiveStep step;
  step.deadlineMs = m_startMs + m_nWindowMs;
  // Stale frames are dropped from the front, as many as lie there whole.
  for (;;) {
    const std::span<const uint8_t> rest = received.subspan(step.nDiscard);
    if (rest.size() < kMbapHeaderBytes) {
      step.nMaxRead = kMbapHeaderBytes - rest.size();
      return step;
    }
    const uint16_t nLength = static_cast<uint16_t>(rest[4] << 8 | rest[5]);
    if (nLength < kMinTcpLengthField || nLength > kMaxTcpLengthField) {
      // No frame ends where this one claims to, so nothing after it can be
      // found either: waiting would only use up the window.
      m_bBad = true;
      step.verdict = EReceiveVerdict::kBad;
      return step;
    }
    const size_t nFrame = 6u + nLength;
    if (rest.size() < nFrame) {
      step.nMaxRead = nFrame - rest.size();
      return step;
    }
    if (TransactionIdOf(rest.data()) == m_nTransactionId) {
      m_bComplete = true;
      step.verdict = EReceiveVerdict::kComplete;
      return step;
    }
    ++m_nStale;
    step.nDiscard += nFrame;
  }
}
