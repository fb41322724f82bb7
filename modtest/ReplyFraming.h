// When a Modbus reply is complete: receive rules (Link.h) for the channel.
// Pure: each decision depends only on the bytes received and the time given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Link.h"

// The MBAP header: transaction identifier, protocol identifier, length, unit.
constexpr size_t kMbapHeaderBytes = 7;
// The largest Modbus TCP frame (ADU): the header and a PDU of at most 253 bytes.
constexpr size_t kMaxTcpFrameBytes = 260;
// What the length field may announce: the unit identifier and a PDU of at
// least the function code, up to what the largest frame holds after the first
// six bytes.
constexpr uint16_t kMinTcpLengthField = 2;
constexpr uint16_t kMaxTcpLengthField = kMaxTcpFrameBytes - 6;

// One Modbus TCP reply to the request with transaction identifier
// nTransactionId, whole, within nWindowMs of the read's start: the header,
// then as many bytes as its length field announces. A whole frame with
// another identifier answers an earlier request: it is dropped, counted, and
// the read goes on within the same window. A length field that no frame can
// have ends the read at once as bad, with the header kept.
class CTcpFrameRule : public CReceiveRule {
 public:
  CTcpFrameRule(uint16_t nTransactionId, uint32_t nWindowMs)
      : m_nTransactionId(nTransactionId), m_nWindowMs(nWindowMs) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

  // Stale frames dropped so far.
  uint32_t StaleFrames() const { return m_nStale; }
  // Whether the read ended on an absurd length field.
  bool Bad() const { return m_bBad; }
  // Whether the frame that was asked for is complete.
  bool Complete() const { return m_bComplete; }

 private:
  const uint16_t m_nTransactionId;
  const uint32_t m_nWindowMs;
  int64_t m_startMs = -1;
  uint32_t m_nStale = 0;
  bool m_bBad = false;
  bool m_bComplete = false;
};

// The transaction identifier of a Modbus TCP frame (its first two bytes).
inline uint16_t TransactionIdOf(const uint8_t* pFrame) { return static_cast<uint16_t>(pFrame[0] << 8 | pFrame[1]); }
