// When a Modbus reply is complete: receive rules (Link.h) for the channel.
// Pure: each decision depends only on the bytes received and the time given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "LineSettings.h"
#include "Link.h"
#include "ModbusCodec.h"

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

// ---- Modbus RTU: where a reply ends on a serial line ----

// How long a read waits for the first byte of a reply, counted from the end of
// the request on the wire (the serial line's send returns only then).
constexpr uint32_t kDefaultResponseTimeoutMs = 150;
// The shortest silence that ends a frame that started, whatever the line.
// USB serial adapters hand bytes over in bursts when their latency timer runs
// out (16 ms is the common setting) plus one 1 ms USB frame, so a reply can
// fall silent for 17 ms in mid-frame while it is still streaming in, and a
// loaded host adds its own wake-up delay on top. 3.5 character times (under
// 2 ms at 19200 baud) would cut such a reply into pieces; 30 ms stays clear
// of a 16 ms timer with more than 10 ms of slack, and costs nothing on a good
// reply, which ends by its length, only on a short or wrong one.
constexpr uint32_t kMinRtuFrameGapMs = 30;

// The silence that ends a started reply on a line of these settings: 3.5
// character times in whole milliseconds, rounded up, but never under
// kMinRtuFrameGapMs (only below about 1300 baud does the line's own gap win).
uint32_t RtuFrameGapMs(const SSerialLineSettings& settings);

// The lengths of the replies to an RTU request frame (address, function code,
// start, quantity, CRC), as ExpectedReplyLengths gives them for its row; both
// 0 for a frame too short to name a function.
SReplyLengths ExpectedRtuReplyLengths(std::span<const uint8_t> request);

// What a reply to an RTU request frame looks like before it is whole: its
// lengths, and the bytes a normal reply begins with (address and function
// code, then a read's byte count or a write's echoed start and quantity); an
// exception reply begins with the address and the function code with 0x80.
struct SRtuReplyShape {
  SReplyLengths lengths{0, 0};
  uint8_t header[6] = {};
  uint8_t nHeader = 0;  // 0: nothing is known of the reply's bytes
};
SRtuReplyShape ExpectedRtuReplyShape(std::span<const uint8_t> request);

// Whether the bytes so far could still grow into the reply of that shape
// (normal or exception); false for no bytes and for a shape with no header.
bool IsRtuReplyPrefix(std::span<const uint8_t> received, const SRtuReplyShape& shape);

// Whether a frame-end read that ended with these bytes has lost step with
// the module's frames: bytes came, and they are not a whole frame from the
// module (cut short, or ended at the expected length with another address or
// a wrong CRC, as when a read began inside an earlier reply). Nothing at all
// is not: the line was silent for the whole response time-out.
bool RtuReadOutOfStep(std::span<const uint8_t> received, bool bComplete, const SRtuReplyShape& shape);

struct SRtuFrameTiming {
  uint32_t nResponseTimeoutMs = kDefaultResponseTimeoutMs;
  uint32_t nFrameGapMs = kMinRtuFrameGapMs;
};

// One Modbus RTU reply, ended by its length instead of a fixed window. The read
// is over as soon as the normal reply's nNormal bytes are there, or an
// exception reply's nException bytes (byte 1, the function code, has 0x80 set);
// or, once a byte has come, when the line stays silent for longer than the
// frame gap (a short or wrong frame, kept as far as it came); or with nothing
// when no byte has come within the response time-out. It never reads past the
// length it expects, so what follows is left to the discard before the next
// request. With nNormal 0 (a function it does not know) only silence ends it.
//
// Given the reply's shape, a reply whose bytes so far are a correct beginning
// of it is not ended by a frame gap but only by a silence as long as the
// response time-out (when that is the longer): an adapter or a loaded machine
// that holds back the rest of a good reply for a moment does not cut it. A
// beginning that cannot become the reply (another address, function, count
// or echo) still ends a frame gap after its last byte.
class CRtuFrameRule : public CReceiveRule {
 public:
  CRtuFrameRule(SReplyLengths lengths, SRtuFrameTiming timing) : m_lengths(lengths), m_timing(timing) {}
  CRtuFrameRule(const SRtuReplyShape& shape, SRtuFrameTiming timing)
      : m_lengths(shape.lengths), m_timing(timing), m_shape(shape) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

  // Whether the read ended on a whole normal or exception reply's length.
  bool Complete() const { return m_bComplete; }

 private:
  const SReplyLengths m_lengths;
  const SRtuFrameTiming m_timing;
  const SRtuReplyShape m_shape;
  int64_t m_startMs = -1;
  int64_t m_lastArrivalMs = -1;
  size_t m_nSeen = 0;
  bool m_bComplete = false;
};
