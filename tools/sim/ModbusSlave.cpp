/*
 * Answers Modbus requests from an in-memory map and finds where requests end in a byte stream. An
 * RTU or TCP frame first has its envelope checked, then its PDU goes to HandleRequestPdu, which
 * picks a handler by function code; the handler writes a reply PDU and the envelope is put around
 * it. The only lasting state is the CModbusMap passed in, and a handler writes to it only after
 * its checks have passed, so a refused request leaves no partial write. The scan functions merely
 * judge bytes; dropping garbage and consuming frames is left to the caller.
 */
#include "ModbusSlave.h"

#include "crc16.h"

namespace {

constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadDiscreteInputs = 0x02;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleCoils = 0x0F;
constexpr uint8_t kWriteMultipleRegisters = 0x10;

constexpr size_t kMinRtuFrame = 4;  // address, function code, CRC
// Larger than any real length, so it has to be tested for before a length is compared with a
// limit.
constexpr size_t kUnknownLength = static_cast<size_t>(-1);

// High byte first, as Modbus sends its data words: 0x01, 0x2C gives 300. There is no bounds check,
// so the caller must know that nOffset + 1 lies inside the span.
uint16_t ReadWord(std::span<const uint8_t> bytes, size_t nOffset) {
  return static_cast<uint16_t>((bytes[nOffset] << 8) | bytes[nOffset + 1]);
}

void WriteWord(std::span<uint8_t> bytes, size_t nOffset, uint16_t nValue) {
  bytes[nOffset] = static_cast<uint8_t>(nValue >> 8);
  bytes[nOffset + 1] = static_cast<uint8_t>(nValue & 0xFF);
}

// Sets the top bit of the function code and adds the reason: a read 0x03 refused with code 2 is
// answered 83 02. Needs a request of at least one byte, which HandleRequestPdu makes sure of.
size_t Exception(std::span<const uint8_t> request, std::span<uint8_t> response, uint8_t nCode) {
  response[0] = static_cast<uint8_t>(request[0] | 0x80);
  response[1] = nCode;
  return 2;
}

// The most a request may ask for: what fits in one reply (reads) or in one
// request (writes).
constexpr uint16_t kMaxReadBits = 2000;
// 125 registers are 250 bytes; with function code and byte count the reply PDU is 252, within the
// 253 allowed.
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteCoils = 1968;
// 123 registers are 246 bytes behind 6 bytes of function code, start, quantity and byte count, so
// the request PDU is 252.
constexpr uint16_t kMaxWriteRegisters = 123;

// As a standard device checks: first the quantity itself (0 or more than the
// function allows is an illegal value, as is a write's byte count that does
// not match it), only then the range in the map.
uint8_t CheckRange(uint16_t nStart, uint16_t nQuantity, uint16_t nMaxQuantity, uint16_t nCount) {
  if (nQuantity == 0 || nQuantity > nMaxQuantity) return kExceptionIllegalValue;
  // Added in 32 bits so that a start near 65535 cannot wrap round to a small sum and pass. With
  // nCount 8 and start 6, a quantity of 2 passes (8) and 3 is refused (9).
  if (static_cast<uint32_t>(nStart) + nQuantity > nCount) return kExceptionIllegalAddress;
  return 0;
}

// Serves coils and discrete inputs alike. The map keeps one byte per bit; the reply packs them
// eight to a byte with the lowest address in bit 0. nCount must be the number of elements behind
// pBits.
size_t ReadBits(std::span<const uint8_t> request, std::span<uint8_t> response, const uint8_t* pBits, uint16_t nCount) {
  if (request.size() != 5) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nStart = ReadWord(request, 1);
  const uint16_t nQuantity = ReadWord(request, 3);
  const uint8_t nError = CheckRange(nStart, nQuantity, kMaxReadBits, nCount);
  if (nError != 0) return Exception(request, response, nError);
  // Rounds up, so 3 bits take 1 byte and 8 bits still take 1.
  const size_t nBytes = (nQuantity + 7u) / 8u;
  response[0] = request[0];
  response[1] = static_cast<uint8_t>(nBytes);
  // The loop below only sets bits, so without this the buffer's old contents would show through,
  // also in the unused top bits of the last byte.
  for (size_t i = 0; i < nBytes; ++i) response[2 + i] = 0;
  for (uint16_t i = 0; i < nQuantity; ++i) {
    if (pBits[nStart + i] != 0) response[2 + i / 8] = static_cast<uint8_t>(response[2 + i / 8] | (1u << (i % 8)));
  }
  return 2 + nBytes;
}

size_t ReadRegisters(std::span<const uint8_t> request, std::span<uint8_t> response, const uint16_t* pRegisters,
                     uint16_t nCount) {
  if (request.size() != 5) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nStart = ReadWord(request, 1);
  const uint16_t nQuantity = ReadWord(request, 3);
  const uint8_t nError = CheckRange(nStart, nQuantity, kMaxReadRegisters, nCount);
  if (nError != 0) return Exception(request, response, nError);
  response[0] = request[0];
  response[1] = static_cast<uint8_t>(2 * nQuantity);
  for (uint16_t i = 0; i < nQuantity; ++i) WriteWord(response, 2 + 2u * i, pRegisters[nStart + i]);
  return 2 + 2u * nQuantity;
}

// Confirms a write with the function code and the two words behind it: address and value for a
// single write, start and quantity for a multiple one. Callers have already checked that the
// request holds these 5 bytes.
size_t Echo(std::span<const uint8_t> request, std::span<uint8_t> response) {
  for (size_t i = 0; i < 5; ++i) response[i] = request[i];
  return 5;
}

size_t WriteSingleCoil(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response) {
  if (request.size() != 5) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nAddress = ReadWord(request, 1);
  const uint16_t nValue = ReadWord(request, 3);
  // The value before the address, as the quantity before the range elsewhere.
  if (nValue != 0xFF00 && nValue != 0x0000) return Exception(request, response, kExceptionIllegalValue);
  if (nAddress >= kCoilCount) return Exception(request, response, kExceptionIllegalAddress);
  // The map holds 0 or 1, so the wire value 0xFF00 is translated here and not stored.
  map.m_arrCoils[nAddress] = nValue == 0xFF00 ? 1 : 0;
  return Echo(request, response);
}

size_t WriteSingleRegister(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response) {
  if (request.size() != 5) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nAddress = ReadWord(request, 1);
  if (nAddress >= kHoldingRegisterCount) return Exception(request, response, kExceptionIllegalAddress);
  map.m_arrHoldingRegisters[nAddress] = ReadWord(request, 3);
  return Echo(request, response);
}

size_t WriteMultipleCoils(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response) {
  if (request.size() < 6) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nStart = ReadWord(request, 1);
  const uint16_t nQuantity = ReadWord(request, 3);
  const size_t nBytes = request[5];
  // The byte count must agree with both the quantity and the bytes present before the loop below
  // may index the data: 10 coils need 2 bytes and a request of 8. A quantity of 0 without data
  // passes here and is refused by CheckRange.
  if (nBytes != (nQuantity + 7u) / 8u || request.size() != 6 + nBytes) {
    return Exception(request, response, kExceptionIllegalValue);
  }
  const uint8_t nError = CheckRange(nStart, nQuantity, kMaxWriteCoils, kCoilCount);
  if (nError != 0) return Exception(request, response, nError);
  // A data byte of 0x05 sets the first and third coil of the range and clears the others in it.
  for (uint16_t i = 0; i < nQuantity; ++i) map.m_arrCoils[nStart + i] = (request[6 + i / 8] >> (i % 8)) & 1u;
  return Echo(request, response);
}

size_t WriteMultipleRegisters(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response) {
  if (request.size() < 6) return Exception(request, response, kExceptionIllegalValue);
  const uint16_t nStart = ReadWord(request, 1);
  const uint16_t nQuantity = ReadWord(request, 3);
  const size_t nBytes = request[5];
  // Two bytes per register: 3 registers mean a byte count of 6 and a request of 12. The product is
  // not narrowed to a byte, so a quantity of 129 (258 bytes) cannot match a byte count of 2.
  if (nBytes != 2u * nQuantity || request.size() != 6 + nBytes) {
    return Exception(request, response, kExceptionIllegalValue);
  }
  const uint8_t nError = CheckRange(nStart, nQuantity, kMaxWriteRegisters, kHoldingRegisterCount);
  if (nError != 0) return Exception(request, response, nError);
  for (uint16_t i = 0; i < nQuantity; ++i) map.m_arrHoldingRegisters[nStart + i] = ReadWord(request, 6 + 2u * i);
  return Echo(request, response);
}

// The length of the RTU request at the start of `buffer`, judged from its
// function code: 0 while too few bytes are there to tell, kUnknownLength for
// function codes whose layout is not known here. Codes the module does not
// serve are measured too, so that they can be answered with exception 01.
size_t RtuRequestLength(std::span<const uint8_t> buffer) {
  if (buffer.size() < 2) return 0;
  switch (buffer[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x08:
      // Address, function code, two words and CRC: 1 + 1 + 4 + 2.
      return 8;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
      return 4;
    case 0x0F:
    case 0x10:
      // The byte count is the seventh byte, behind address, function code, start and quantity; 9
      // is those 7 plus the CRC. Writing 2 registers gives 9 + 4 = 13.
      return buffer.size() < 7 ? 0 : 9u + buffer[6];
    case 0x14:
    case 0x15:
      // Here the byte count directly follows the function code: 3 bytes in front of the data and 2
      // of CRC behind it.
      return buffer.size() < 3 ? 0 : 5u + buffer[2];
    case 0x16:
      return 10;
    case 0x17:
      // Four words precede the byte count, which makes it the eleventh byte; 13 is those 11 plus
      // the CRC.
      return buffer.size() < 11 ? 0 : 13u + buffer[10];
    case 0x18:
      return 6;
    default:
      return kUnknownLength;
  }
}

// Run over data and CRC together, the checksum of an intact frame is 0, so the CRC need not be
// taken out and compared. The length is narrowed to 16 bits, so callers must bound it; IsRtuFrame
// tests the upper limit before it calls this.
bool HasGoodCrc(std::span<const uint8_t> frame) {
  return frame.size() >= kMinRtuFrame && Crc16Block(frame.data(), static_cast<uint16_t>(frame.size())) == 0;
}

// A complete request of known layout with a good CRC starting at the front.
bool StartsWithKnownFrame(std::span<const uint8_t> buffer) {
  const size_t nLength = RtuRequestLength(buffer);
  // The length is compared with the buffer before first() is called, which requires it to fit.
  return nLength != 0 && nLength != kUnknownLength && nLength <= buffer.size() && HasGoodCrc(buffer.first(nLength));
}

}  // namespace

CModbusMap::CModbusMap() : m_arrHoldingRegisters{}, m_arrCoils{} {
  for (uint16_t i = 0; i < kInputRegisterCount; ++i) {
    m_arrInputRegisters[i] = static_cast<uint16_t>(kInputRegisterBase + i);
  }
  for (uint16_t i = 0; i < kDiscreteInputCount; ++i) m_arrDiscreteInputs[i] = (kDiscreteInputPattern >> i) & 1u;
}

// Each handler checks the length of its own request, so only the empty one is stopped here, before
// request[0] is read.
size_t HandleRequestPdu(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response) {
  if (request.empty()) return 0;
  switch (request[0]) {
    case kReadCoils:
      return ReadBits(request, response, map.m_arrCoils.data(), kCoilCount);
    case kReadDiscreteInputs:
      return ReadBits(request, response, map.m_arrDiscreteInputs.data(), kDiscreteInputCount);
    case kReadHoldingRegisters:
      return ReadRegisters(request, response, map.m_arrHoldingRegisters.data(), kHoldingRegisterCount);
    case kReadInputRegisters:
      return ReadRegisters(request, response, map.m_arrInputRegisters.data(), kInputRegisterCount);
    case kWriteSingleCoil:
      return WriteSingleCoil(map, request, response);
    case kWriteSingleRegister:
      return WriteSingleRegister(map, request, response);
    case kWriteMultipleCoils:
      return WriteMultipleCoils(map, request, response);
    case kWriteMultipleRegisters:
      return WriteMultipleRegisters(map, request, response);
    default:
      return Exception(request, response, kExceptionIllegalFunction);
  }
}

bool IsRtuFrame(std::span<const uint8_t> frame) { return frame.size() <= kMaxRtuFrame && HasGoodCrc(frame); }

// The span needs room for two bytes beyond nLength. The byte order has to match Crc16Block, or
// HasGoodCrc would not get 0 over the finished frame.
size_t AppendCrc(std::span<uint8_t> frame, size_t nLength) {
  const uint16_t nCrc = Crc16Block(frame.data(), static_cast<uint16_t>(nLength));
  frame[nLength] = static_cast<uint8_t>(nCrc >> 8);
  frame[nLength + 1] = static_cast<uint8_t>(nCrc & 0xFF);
  return nLength + 2;
}

size_t HandleRtuRequest(CModbusMap& map, uint8_t nAddress, std::span<const uint8_t> frame,
                        std::span<uint8_t> response) {
  if (!IsRtuFrame(frame)) return 0;
  const uint8_t nTarget = frame[0];
  if (nTarget != nAddress && nTarget != kBroadcastAddress) return 0;
  // Cuts off the address in front and the two CRC bytes behind. A frame that passed IsRtuFrame has
  // at least 4 bytes, so the PDU is not empty. The reply PDU starts one byte in, leaving room for
  // the address.
  const size_t nPdu = HandleRequestPdu(map, frame.subspan(1, frame.size() - 3), response.subspan(1));
  // Must stay behind the call above, which applies the broadcast's writes; only the reply is
  // discarded.
  if (nTarget == kBroadcastAddress) return 0;
  response[0] = nTarget;
  return AppendCrc(response, 1 + nPdu);
}

size_t HandleTcpRequest(CModbusMap& map, uint8_t nAddress, std::span<const uint8_t> frame,
                        std::span<uint8_t> response) {
  // Seven header bytes and a function code are the least, so the PDU passed on below is not empty.
  // The length field is not compared with the frame size here; ScanTcpBuffer cuts by it.
  if (frame.size() < kTcpHeaderLength + 1 || frame.size() > kMaxTcpFrame || ReadWord(frame, 2) != 0) return 0;
  const uint8_t nTarget = frame[6];
  if (nTarget != nAddress && nTarget != kTcpDeviceUnit && nTarget != kTcpDefaultUnit) return 0;
  const size_t nPdu = HandleRequestPdu(map, frame.subspan(kTcpHeaderLength), response.subspan(kTcpHeaderLength));
  for (size_t i = 0; i < 4; ++i) response[i] = frame[i];
  // The length field counts the unit identifier and the PDU: an exception gives 1 + 2 = 3, in a
  // reply of 9 bytes.
  WriteWord(response, 4, static_cast<uint16_t>(1 + nPdu));
  response[6] = nTarget;
  return kTcpHeaderLength + nPdu;
}

CFrameScan ScanRtuBuffer(std::span<const uint8_t> buffer) {
  CFrameScan scan;
  const size_t nLength = RtuRequestLength(buffer);
  if (nLength == kUnknownLength) {
    // Tries prefixes from the shortest up. If none checks, control falls through to the tests
    // below, as later bytes may still complete the request.
    for (size_t n = kMinRtuFrame; n <= buffer.size() && n <= kMaxRtuFrame; ++n) {
      if (HasGoodCrc(buffer.first(n))) {
        scan.m_eKind = EFrameScan::kFrame;
        scan.m_nLength = n;
        return scan;
      }
    }
  } else if (nLength > kMaxRtuFrame) {
    // A byte count can announce up to 13 + 255 = 268 bytes. Waiting for them would be pointless,
    // since no frame may be that long.
    scan.m_eKind = EFrameScan::kGarbage;
    return scan;
  } else if (nLength != 0 && nLength <= buffer.size()) {
    // All the implied bytes are here, so a bad CRC is final and nothing more is waited for.
    scan.m_eKind = HasGoodCrc(buffer.first(nLength)) ? EFrameScan::kFrame : EFrameScan::kGarbage;
    scan.m_nLength = scan.m_eKind == EFrameScan::kFrame ? nLength : 0;
    return scan;
  }
  // Still incomplete. A master waits for the answer before it sends again, so a
  // whole request further on means the bytes in front of it are noise (or the
  // front is a request whose length byte was corrupted).
  if (buffer.size() >= kMaxRtuFrame) {
    // Only function codes of unknown layout get here with this many bytes, since a known length
    // within the limit was settled above. No allowed prefix had a good CRC, and more bytes cannot
    // change that.
    scan.m_eKind = EFrameScan::kGarbage;
    return scan;
  }
  // Looks only for known layouts, because trying every length at every offset would give chance
  // CRC matches far more room to discard a request still arriving.
  for (size_t nOffset = 1; nOffset + kMinRtuFrame <= buffer.size(); ++nOffset) {
    if (StartsWithKnownFrame(buffer.subspan(nOffset))) {
      scan.m_eKind = EFrameScan::kGarbage;
      return scan;
    }
  }
  return scan;
}

CFrameScan ScanTcpBuffer(std::span<const uint8_t> buffer) {
  CFrameScan scan;
  if (buffer.size() < 6) return scan;
  const size_t nFollowing = ReadWord(buffer, 4);  // unit identifier and PDU
  // The field may run from 2 (unit identifier and function code) to 254 (6 + 254 = 260). It is
  // judged as soon as it is in, so that an impossible length is not waited for.
  if (nFollowing < 2 || kTcpHeaderLength - 1 + nFollowing > kMaxTcpFrame) {
    scan.m_eKind = EFrameScan::kGarbage;
    return scan;
  }
  if (buffer.size() >= kTcpHeaderLength - 1 + nFollowing) {
    scan.m_eKind = EFrameScan::kFrame;
    scan.m_nLength = kTcpHeaderLength - 1 + nFollowing;
  }
  return scan;
}
