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

uint32_t RtuFrameGapMs(const SSerialLineSettings& settings) {
  const uint64_t nLineGapUs = (7u * static_cast<uint64_t>(CharacterTimeUs(settings)) + 1) / 2;
  const uint64_t nLineGapMs = (nLineGapUs + 999) / 1000;
  return nLineGapMs > kMinRtuFrameGapMs ? static_cast<uint32_t>(nLineGapMs) : kMinRtuFrameGapMs;
}

SReplyLengths ExpectedRtuReplyLengths(std::span<const uint8_t> request) {
  if (request.size() < 2) return {0, 0};
  ScanRequest row{request[0], request[1], 0, 0, 0};
  if (request.size() >= 6) {
    row.startAddress = static_cast<uint16_t>(request[2] << 8 | request[3]);
    row.quantity = static_cast<uint16_t>(request[4] << 8 | request[5]);
  }
  return ExpectedReplyLengths(row, Framing::Rtu);
}

SReceiveStep CRtuFrameRule::Step(std::span<const uint8_t> received, int64_t nowMs) {
  if (m_startMs < 0) m_startMs = nowMs;
  if (received.size() > m_nSeen) {
    m_nSeen = received.size();
    m_lastArrivalMs = nowMs;
  }
  SReceiveStep step;
  // Until byte 1 tells an exception from a normal reply, read no further than
  // the shorter of the two, so that neither takes in bytes beyond its end.
  size_t nExpected;
  if (received.size() < 2) {
    nExpected = m_lengths.nNormal;
    if (nExpected == 0 || (m_lengths.nException > 0 && m_lengths.nException < nExpected))
      nExpected = m_lengths.nException;
  } else {
    nExpected = (received[1] & 0x80) != 0 && m_lengths.nException > 0 ? m_lengths.nException : m_lengths.nNormal;
  }
  if (received.size() >= 2 && nExpected > 0 && received.size() >= nExpected) {
    m_bComplete = true;
    step.verdict = EReceiveVerdict::kComplete;
    return step;
  }
  if (nExpected > received.size()) step.nMaxRead = nExpected - received.size();
  // Nothing yet: the module has until the response time-out to begin. Once it
  // has, only a silence longer than a frame gap ends what it sends.
  step.deadlineMs = received.empty() ? m_startMs + m_timing.nResponseTimeoutMs : m_lastArrivalMs + m_timing.nFrameGapMs;
  return step;
}
