#include "ModbusCodec.h"

#include <cstdio>

#include "crc16.h"

namespace {

// The scan's function codes and what each one carries and fills.
constexpr SFunctionInfo kFunctions[] = {
    {0x01, false, true, ValueGroup::DigitalOutput, "Read Coils"},
    {0x02, false, true, ValueGroup::DigitalInput, "Read Discrete Inputs"},
    {0x03, false, false, ValueGroup::AnalogOutput, "Read Holding Registers"},
    {0x04, false, false, ValueGroup::AnalogInput, "Read Input Registers"},
    {0x0F, true, true, ValueGroup::DigitalSet, "Write Multiple Coils"},
    {0x10, true, false, ValueGroup::AnalogSet, "Write Multiple Registers"},
};

constexpr uint32_t kRtuCrcBytes = 2;
constexpr uint32_t kMbapBytes = kMbapPrefixBytes;
constexpr uint32_t kRtuMinimumReply = 4;
constexpr uint32_t kTcpMinimumReply = 10;
constexpr uint8_t kExceptionFlag = 0x80;

void PutWord(uint8_t* pBytes, uint16_t nWord) {
  pBytes[0] = static_cast<uint8_t>(nWord >> 8);
  pBytes[1] = static_cast<uint8_t>(nWord & 0xFF);
}

uint16_t GetWord(const uint8_t* pBytes) { return static_cast<uint16_t>((pBytes[0] << 8) | pBytes[1]); }

// Data bytes of a write request; 0 for a read or an unknown code.
uint32_t WriteDataBytes(const SFunctionInfo* pInfo, uint32_t nQuantity) {
  if (!pInfo || !pInfo->bWrite) return 0;
  return pInfo->bBits ? (nQuantity + 7) / 8 : 2 * nQuantity;
}

// Slave address and PDU, at full width: a quantity no request can carry must
// not wrap into a short length.
uint32_t PduLength(const ScanRequest& row) {
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  return pInfo && pInfo->bWrite ? 7 + WriteDataBytes(pInfo, row.quantity) : 6;
}

uint32_t FramingBytes(Framing framing) { return framing == Framing::Rtu ? kRtuCrcBytes : kMbapBytes; }

// Data bytes of a read reply that fits the row; -1 when the byte count does
// not fit the quantity. Compared at full width: cutting the expected count to
// one byte would let a large quantity pass with a small byte count. Registers
// take the byte count halved and rounded down, so 16 and 17 both fit eight.
int32_t FittingReadData(const SFunctionInfo& info, uint32_t nQuantity, uint32_t nByteCount) {
  if (info.bBits) return nByteCount == (nQuantity + 7) / 8 ? static_cast<int32_t>(nByteCount) : -1;
  return nQuantity == nByteCount / 2 ? static_cast<int32_t>(2 * nQuantity) : -1;
}

// The rules after the framing checks. view starts at the slave address and
// runs to the end of what was received (the RTU CRC included), at least 4
// bytes; the PDU itself is its first nPduBytes. The byte count is taken from
// view[2] even when that is a CRC byte of a bare four-byte frame, as on
// Windows; the data must lie within the PDU.
SReplyVerdict JudgePdu(const ScanRequest& row, std::span<const uint8_t> view, uint32_t nPduBytes) {
  if (view[1] != row.functionCode) {
    if (view[1] == (row.functionCode | kExceptionFlag))
      return {ReplyReason::Exception, nPduBytes >= 3 ? view[2] : uint8_t{0}};
    return {ReplyReason::OtherFunction, 0};
  }
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  if (!pInfo || pInfo->bWrite) return {ReplyReason::Good, 0};  // an echo is accepted as it is
  const int32_t nData = FittingReadData(*pInfo, row.quantity, view[2]);
  if (nData < 0) return {ReplyReason::ByteCountMismatch, 0};
  if (3u + static_cast<uint32_t>(nData) > nPduBytes) return {ReplyReason::CutShort, 0};
  return {ReplyReason::Good, 0};
}

}  // namespace

const SFunctionInfo* FindFunction(uint8_t nFunctionCode) {
  for (const SFunctionInfo& info : kFunctions)
    if (info.nFunctionCode == nFunctionCode) return &info;
  return nullptr;
}

uint16_t RequestPduLength(const ScanRequest& row) { return static_cast<uint16_t>(PduLength(row)); }

uint16_t RequestFrameLength(const ScanRequest& row, Framing framing) {
  return static_cast<uint16_t>(PduLength(row) + FramingBytes(framing));
}

uint16_t EncodeRequestPdu(const ScanRequest& row, std::span<const uint16_t> values, std::span<uint8_t> out) {
  const uint32_t nLength = PduLength(row);
  if (nLength > out.size() || nLength > 0xFFFF) return 0;
  uint8_t* pOut = out.data();
  pOut[0] = row.slaveAddress;
  pOut[1] = row.functionCode;
  PutWord(pOut + 2, row.startAddress);
  PutWord(pOut + 4, row.quantity);

  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  if (!pInfo || !pInfo->bWrite) return static_cast<uint16_t>(nLength);
  const uint32_t nQuantity = row.quantity;
  // The count byte holds the low 8 bits, whatever the quantity.
  pOut[6] = static_cast<uint8_t>(WriteDataBytes(pInfo, nQuantity));
  uint8_t* pData = pOut + 7;
  for (uint32_t i = 0; i < nQuantity; ++i) {
    const uint16_t nValue = i < values.size() ? values[i] : uint16_t{0};
    if (pInfo->bBits) {
      // Bit 0 of the first data byte is the first coil.
      if (i % 8 == 0) pData[i / 8] = 0;
      if (nValue != 0) pData[i / 8] = static_cast<uint8_t>(pData[i / 8] | (1u << (i % 8)));
    } else {
      PutWord(pData + 2 * i, nValue);
    }
  }
  return static_cast<uint16_t>(nLength);
}

uint16_t EncodeRtuCrc(uint16_t nPduLength, std::span<uint8_t> out) {
  if (nPduLength == 0 || nPduLength > 0xFFFF - kRtuCrcBytes || out.size() < nPduLength + kRtuCrcBytes) return 0;
  return Crc16Append(out.data(), nPduLength);
}

uint16_t EncodeMbapHeader(uint16_t nTransactionId, uint16_t nPduLength, std::span<uint8_t> out) {
  if (nPduLength == 0 || nPduLength > 0xFFFF - kMbapBytes || out.size() < nPduLength + kMbapBytes) return 0;
  PutWord(out.data(), nTransactionId);
  PutWord(out.data() + 2, 0);  // protocol identifier: Modbus
  PutWord(out.data() + 4, nPduLength);
  return static_cast<uint16_t>(nPduLength + kMbapBytes);
}

uint16_t EncodeRtuRequest(const ScanRequest& row, std::span<const uint16_t> values, std::span<uint8_t> out) {
  if (out.size() < kRtuCrcBytes) return 0;
  return EncodeRtuCrc(EncodeRequestPdu(row, values, out.first(out.size() - kRtuCrcBytes)), out);
}

uint16_t EncodeTcpRequest(const ScanRequest& row, uint16_t nTransactionId, std::span<const uint16_t> values,
                          std::span<uint8_t> out) {
  if (out.size() < kMbapBytes) return 0;
  return EncodeMbapHeader(nTransactionId, EncodeRequestPdu(row, values, out.subspan(kMbapBytes)), out);
}

uint16_t EncodeRequest(const ScanRequest& row, Framing framing, uint16_t nTransactionId,
                       std::span<const uint16_t> values, std::span<uint8_t> out) {
  if (framing == Framing::Rtu) return EncodeRtuRequest(row, values, out);
  return EncodeTcpRequest(row, nTransactionId, values, out);
}

SReplyLengths ExpectedReplyLengths(const ScanRequest& row, Framing framing) {
  const uint32_t nFraming = FramingBytes(framing);
  // Address, function code + 0x80, exception code.
  const SReplyLengths none{0, static_cast<uint16_t>(3 + nFraming)};
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  if (!pInfo) return none;
  // A write is echoed as address, function code, start address, quantity.
  if (pInfo->bWrite) return {static_cast<uint16_t>(6 + nFraming), none.nException};
  const uint32_t nData = pInfo->bBits ? (row.quantity + 7u) / 8 : 2u * row.quantity;
  if (nData > 255) return none;  // more than a one-byte count can announce
  return {static_cast<uint16_t>(3 + nData + nFraming), none.nException};
}

bool IsGoodReply(ReplyReason reason) {
  switch (reason) {
    case ReplyReason::Good:
    case ReplyReason::Exception:
    case ReplyReason::OtherFunction:
    case ReplyReason::ByteCountMismatch:
      return true;
    default:
      return false;
  }
}

SReplyVerdict JudgeReply(std::span<const uint8_t> reply, const ScanRequest& row, uint8_t nModuleAddress,
                         Framing framing) {
  if (reply.empty()) return {ReplyReason::NoReply, 0};
  if (framing == Framing::Rtu) {
    if (reply.size() < kRtuMinimumReply) return {ReplyReason::TooShort, 0};
    if (reply[0] != nModuleAddress) return {ReplyReason::WrongAddress, 0};
    // Over a frame and its own CRC, low byte first, the block CRC comes out 0.
    if (reply.size() > 0xFFFF || Crc16Block(reply.data(), static_cast<uint16_t>(reply.size())) != 0)
      return {ReplyReason::WrongCrc, 0};
    return JudgePdu(row, reply, static_cast<uint32_t>(reply.size()) - kRtuCrcBytes);
  }
  // The MBAP header's transaction, protocol and length fields are not
  // examined: a reply belongs to the request sent just before it.
  if (reply.size() < kTcpMinimumReply) {
    // A whole exception reply over TCP is 9 bytes: bad, but worth naming.
    const bool bException = reply.size() == kTcpMinimumReply - 1 && reply[6] == nModuleAddress &&
                            reply[7] == (row.functionCode | kExceptionFlag) && reply[7] != row.functionCode;
    return {ReplyReason::TooShort, bException ? reply[8] : uint8_t{0}};
  }
  const std::span<const uint8_t> pdu = reply.subspan(kMbapBytes);
  if (pdu[0] != nModuleAddress) return {ReplyReason::WrongAddress, 0};
  return JudgePdu(row, pdu, static_cast<uint32_t>(pdu.size()));
}

std::span<const uint8_t> ReplyPdu(std::span<const uint8_t> reply, Framing framing) {
  if (framing == Framing::Rtu)
    return reply.size() < kRtuMinimumReply ? std::span<const uint8_t>{} : reply.first(reply.size() - kRtuCrcBytes);
  return reply.size() < kTcpMinimumReply ? std::span<const uint8_t>{} : reply.subspan(kMbapBytes);
}

size_t DecodeReadValues(const ScanRequest& row, std::span<const uint8_t> pdu, std::span<uint16_t> values) {
  if (pdu.size() < 3 || pdu[1] != row.functionCode) return 0;
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  if (!pInfo || pInfo->bWrite) return 0;
  const int32_t nData = FittingReadData(*pInfo, row.quantity, pdu[2]);
  if (nData < 0 || 3u + static_cast<uint32_t>(nData) > pdu.size()) return 0;
  const size_t nQuantity = row.quantity;
  if (nQuantity > values.size()) return 0;
  const uint8_t* pData = pdu.data() + 3;
  for (size_t i = 0; i < nQuantity; ++i)
    values[i] = pInfo->bBits ? static_cast<uint16_t>((pData[i / 8] >> (i % 8)) & 1u) : GetWord(pData + 2 * i);
  return nQuantity;
}

const char* ReplyReasonText(ReplyReason reason) {
  switch (reason) {
    case ReplyReason::Good:
      return "good";
    case ReplyReason::NoReply:
      return "no reply";
    case ReplyReason::TooShort:
      return "too short";
    case ReplyReason::WrongAddress:
      return "wrong address or unit";
    case ReplyReason::WrongCrc:
      return "wrong CRC";
    case ReplyReason::Exception:
      return "exception";
    case ReplyReason::OtherFunction:
      return "other function code";
    case ReplyReason::ByteCountMismatch:
      return "byte count does not fit";
    case ReplyReason::CutShort:
      return "cut short";
    case ReplyReason::StaleReply:
      return "stale reply discarded";
    case ReplyReason::DiscardedBeforeRequest:
      return "bytes discarded before the request";
  }
  return "?";
}

const char* ExceptionName(uint8_t nCode) {
  switch (nCode) {
    case 0x01:
      return "illegal function";
    case 0x02:
      return "illegal data address";
    case 0x03:
      return "illegal data value";
    case 0x04:
      return "server device failure";
    case 0x05:
      return "acknowledge";
    case 0x06:
      return "server device busy";
    case 0x08:
      return "memory parity error";
    case 0x0A:
      return "gateway path unavailable";
    case 0x0B:
      return "gateway target device failed to respond";
    default:
      return nullptr;
  }
}

size_t FormatReplyVerdict(char* pszText, size_t nSize, const SReplyVerdict& verdict) {
  if (nSize == 0) return 0;
  const bool bException = verdict.reason == ReplyReason::Exception || verdict.nExceptionCode != 0;
  const char* pszName = ExceptionName(verdict.nExceptionCode);
  int n = 0;
  if (!bException) {
    n = std::snprintf(pszText, nSize, "%s", ReplyReasonText(verdict.reason));
  } else {
    char szException[64];
    std::snprintf(szException, sizeof szException, "exception %02X%s%s", verdict.nExceptionCode, pszName ? " " : "",
                  pszName ? pszName : "");
    if (verdict.reason == ReplyReason::Exception)
      n = std::snprintf(pszText, nSize, "%s", szException);
    else
      n = std::snprintf(pszText, nSize, "%s (%s)", ReplyReasonText(verdict.reason), szException);
  }
  if (n < 0) {
    pszText[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < nSize ? static_cast<size_t>(n) : nSize - 1;
}
