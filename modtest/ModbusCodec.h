// The Modbus side of the scan as pure functions over byte spans: encoding a
// request, judging a reply, decoding the values of a read. Nothing here knows
// the dialog, the channel or any process-wide value; Codec.h binds these to
// the fields and to the channel mode. No allocation, no exceptions; every
// multi-byte Modbus field is written with explicit shifts, high byte first,
// except the RTU CRC, which goes low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// One request of the scan.
struct ScanRequest {
  uint8_t slaveAddress;  // the module address, refreshed before every cycle
  uint8_t functionCode;
  uint16_t fieldBase;  // index of the first dialog field of the row's group
  uint16_t startAddress;
  uint16_t quantity;
};

enum class Framing : uint8_t { Rtu, Tcp };

// What the values of a function belong to: the display group a read reply
// fills, or the set group a write request takes its values from.
enum class ValueGroup : uint8_t { None, AnalogInput, AnalogOutput, DigitalInput, DigitalOutput, AnalogSet, DigitalSet };

// The one table of the function codes the codec knows.
struct SFunctionInfo {
  uint8_t nFunctionCode;
  bool bWrite;  // the request carries values, the reply echoes start and quantity
  bool bBits;   // items are single bits (coils, inputs), else 16-bit registers
  ValueGroup group;
  const char* pszName;  // the Modbus name of the function
};
// nullptr for a function code the scan never sends.
const SFunctionInfo* FindFunction(uint8_t nFunctionCode);

// The most values one request or reply of the table's kinds can carry: a coil
// write holds at most 1968 coils, a read reply's one-byte count at most 2040
// bits or 127 registers.
constexpr size_t kMaxWriteValues = 1968;
constexpr size_t kMaxReadValues = 2040;
// The PDU bytes (address, function, count, data) a read reply can hold.
constexpr size_t kMaxReadPduBytes = 3 + 255;

// ---- Requests ----

// The MBAP header's bytes in front of a Modbus TCP frame's unit identifier.
constexpr size_t kMbapPrefixBytes = 6;

// Bytes of the request: slave address and PDU alone, or the whole frame.
uint16_t RequestPduLength(const ScanRequest& row);
uint16_t RequestFrameLength(const ScanRequest& row, Framing framing);

// Writes the slave address and the PDU. A write request takes item i from
// values[i] (a coil is on when its value is not 0), and 0 for any item past
// the end of values; a read takes none. Returns the length, or 0 when out is
// too small for it.
uint16_t EncodeRequestPdu(const ScanRequest& row, std::span<const uint16_t> values, std::span<uint8_t> out);
// The framing around nPduLength bytes of slave address and PDU. RTU: writes
// their CRC behind them, at the start of out. TCP: writes the MBAP header
// (nTransactionId, protocol 0, the length) into the first kMbapPrefixBytes of
// out, in front of them. Returns the frame length, or 0 when nPduLength is 0
// (no PDU was written) or out cannot hold the frame.
uint16_t EncodeRtuCrc(uint16_t nPduLength, std::span<uint8_t> out);
uint16_t EncodeMbapHeader(uint16_t nTransactionId, uint16_t nPduLength, std::span<uint8_t> out);
// The whole request, framed: RTU with its CRC, TCP behind an MBAP header
// carrying nTransactionId. Returns the frame length, or 0 when out is too small.
uint16_t EncodeRtuRequest(const ScanRequest& row, std::span<const uint16_t> values, std::span<uint8_t> out);
uint16_t EncodeTcpRequest(const ScanRequest& row, uint16_t nTransactionId, std::span<const uint16_t> values,
                          std::span<uint8_t> out);
uint16_t EncodeRequest(const ScanRequest& row, Framing framing, uint16_t nTransactionId,
                       std::span<const uint16_t> values, std::span<uint8_t> out);

// ---- Replies ----

// The length of a complete reply to the row: its normal reply (read data in
// full, or the write echo) and its exception reply. nNormal is 0 when the
// function code is unknown or a normal reply cannot carry the quantity.
struct SReplyLengths {
  uint16_t nNormal;
  uint16_t nException;
};
SReplyLengths ExpectedReplyLengths(const ScanRequest& row, Framing framing);

// Why a reply counts as it does. The first group is what judging a received
// reply gives; the last two are for the link, which reports bytes it threw
// away on its own and never hands them to the judge.
enum class ReplyReason : uint8_t {
  Good,                    // a read reply that fits (values decoded) or a write echo
  NoReply,                 // nothing received
  TooShort,                // under 4 bytes over RTU, under 10 over TCP
  WrongAddress,            // another slave address or unit identifier
  WrongCrc,                // RTU only
  Exception,               // an exception reply to this function; the code is kept
  OtherFunction,           // the reply of another function code
  ByteCountMismatch,       // a read reply whose byte count does not fit the quantity
  CutShort,                // a read reply whose data did not all arrive
  StaleReply,              // TCP: a reply to an earlier request, discarded
  DiscardedBeforeRequest,  // bytes waiting before the request, discarded
};
constexpr int kReplyReasonCount = 11;

struct SReplyVerdict {
  ReplyReason reason;
  // The exception code when the reply is an exception reply to this function
  // (also when another rule made it bad, such as a 9-byte one over TCP), else 0.
  uint8_t nExceptionCode;
};

// Whether the scan counts a reply of this reason as good. An exception reply,
// the reply of another function and a byte count that does not fit count as
// good and show nothing; the link's discards are never a good reply.
bool IsGoodReply(ReplyReason reason);

// Judges the received bytes of a reply to the row from the module at
// nModuleAddress. Reads nothing outside reply.
SReplyVerdict JudgeReply(std::span<const uint8_t> reply, const ScanRequest& row, uint8_t nModuleAddress,
                         Framing framing);

// The reply PDU (slave address or unit identifier onward, without the RTU
// CRC); empty when the reply is too short to hold one.
std::span<const uint8_t> ReplyPdu(std::span<const uint8_t> reply, Framing framing);

// The items of a read reply that fits the row, item i in values[i] (0 or 1
// for bits). Returns how many were decoded: the row's quantity, or 0 when the
// PDU is not a fitting read reply, its data has not all arrived in pdu, or
// values cannot hold them. Reads at most kMaxReadPduBytes of pdu.
size_t DecodeReadValues(const ScanRequest& row, std::span<const uint8_t> pdu, std::span<uint16_t> values);

// ---- English texts, kept for the CSV that scripts read (people see the
// Chinese ones of TrafficMonitor.h) ----

// "good", "no reply", "exception", ...: short, English, no line break.
const char* ReplyReasonText(ReplyReason reason);
// The Modbus name of an exception code ("illegal data address"); nullptr for
// a code Modbus does not name.
const char* ExceptionName(uint8_t nCode);
// The verdict as one line, "exception 02 illegal data address" or "wrong CRC";
// pszText holds nSize bytes and is always terminated. Returns the length.
size_t FormatReplyVerdict(char* pszText, size_t nSize, const SReplyVerdict& verdict);
