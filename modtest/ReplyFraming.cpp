#include "ReplyFraming.h"

#include "crc16.h"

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

SRtuReplyShape ExpectedRtuReplyShape(std::span<const uint8_t> request) {
  SRtuReplyShape shape;
  shape.lengths = ExpectedRtuReplyLengths(request);
  if (request.size() < 6) return shape;
  const SFunctionInfo* pInfo = FindFunction(request[1]);
  shape.header[0] = request[0];
  shape.header[1] = request[1];
  shape.nHeader = 2;
  if (!pInfo || shape.lengths.nNormal == 0) return shape;
  if (pInfo->bWrite) {
    // A write is answered with its own start and quantity.
    for (int i = 2; i < 6; ++i) shape.header[i] = request[i];
    shape.nHeader = 6;
  } else {
    shape.header[2] = static_cast<uint8_t>(shape.lengths.nNormal - 5);  // address, function, count; CRC
    shape.nHeader = 3;
  }
  return shape;
}

bool IsRtuReplyPrefix(std::span<const uint8_t> received, const SRtuReplyShape& shape) {
  if (received.empty() || shape.nHeader == 0 || received[0] != shape.header[0]) return false;
  if (received.size() < 2) return true;
  if (received[1] == (shape.header[1] | 0x80)) return received.size() <= shape.lengths.nException;
  if (received[1] != shape.header[1]) return false;
  const size_t nCompare = received.size() < shape.nHeader ? received.size() : shape.nHeader;
  for (size_t i = 2; i < nCompare; ++i)
    if (received[i] != shape.header[i]) return false;
  return shape.lengths.nNormal == 0 || received.size() <= shape.lengths.nNormal;
}

bool RtuReadOutOfStep(std::span<const uint8_t> received, bool bComplete, const SRtuReplyShape& shape) {
  if (received.empty()) return false;
  if (!bComplete || received.size() < 4 || received.size() > 0xFFFF) return true;
  if (shape.nHeader > 0 && received[0] != shape.header[0]) return true;
  // Over a frame and its own CRC the block CRC comes out 0.
  return Crc16Block(received.data(), static_cast<uint16_t>(received.size())) != 0;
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
  if (received.empty()) {
    step.deadlineMs = m_startMs + m_timing.nResponseTimeoutMs;
  } else {
    uint32_t nSilenceMs = m_timing.nFrameGapMs;
    if (IsRtuReplyPrefix(received, m_shape) && m_timing.nResponseTimeoutMs > nSilenceMs)
      nSilenceMs = m_timing.nResponseTimeoutMs;
    step.deadlineMs = m_lastArrivalMs + nSilenceMs;
  }
  return step;
}
