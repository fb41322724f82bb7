// The simulated I/O module's Modbus slave: its data map, the answer to one
// request, and how requests are cut out of an RTU byte stream or a Modbus TCP
// stream. Everything here works on byte spans and does no I/O, so the tests
// drive it directly and the program only moves bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint16_t kInputRegisterCount = 32;
constexpr uint16_t kHoldingRegisterCount = 8;
constexpr uint16_t kDiscreteInputCount = 8;
constexpr uint16_t kCoilCount = 8;

constexpr uint8_t kBroadcastAddress = 0;
// Over Modbus TCP units 0 and 0xFF address the device behind the connection
// itself; 0xFF is what a client that never chooses a unit sends.
constexpr uint8_t kTcpDeviceUnit = 0;
constexpr uint8_t kTcpDefaultUnit = 0xFF;
constexpr uint8_t kExceptionIllegalFunction = 0x01;
constexpr uint8_t kExceptionIllegalAddress = 0x02;
constexpr uint8_t kExceptionIllegalValue = 0x03;

// Serial line: address, PDU of at most 253 bytes, CRC.
constexpr size_t kMaxRtuFrame = 256;
// Modbus TCP: six header bytes, unit identifier, PDU of at most 253 bytes.
constexpr size_t kMaxTcpFrame = 260;
constexpr size_t kTcpHeaderLength = 7;

// Fixed contents when nothing animates them, so that tests can predict reads:
// input register i holds kInputRegisterBase + i, holding registers and coils
// start at 0, and the discrete inputs show kDiscreteInputPattern (bit i is
// input i: 1,0,1,0,0,1,0,1).
constexpr uint16_t kInputRegisterBase = 100;
constexpr uint8_t kDiscreteInputPattern = 0xA5;

class CModbusMap {
 public:
  CModbusMap();

  std::array<uint16_t, kInputRegisterCount> m_arrInputRegisters;
  std::array<uint16_t, kHoldingRegisterCount> m_arrHoldingRegisters;
  std::array<uint8_t, kDiscreteInputCount> m_arrDiscreteInputs;  // 0 or 1
  std::array<uint8_t, kCoilCount> m_arrCoils;                    // 0 or 1
};

// Answers one request PDU (function code onward) from the map, applying
// writes. Returns the length of the reply PDU written to `response`, which
// needs room for 253 bytes; exceptions are replies too (function code | 0x80
// and the exception code): 01 for a function not served, 03 for a quantity of
// 0 or above the function's maximum (2000 bits or 125 registers read, 1968
// coils or 123 registers written) or a malformed request, 02 for a range
// outside the map. An empty PDU gets no reply (0).
size_t HandleRequestPdu(CModbusMap& map, std::span<const uint8_t> request, std::span<uint8_t> response);

// One RTU frame as the line delivered it: answers it when it is at most
// kMaxRtuFrame bytes with a good CRC and addressed to nAddress. A broadcast
// applies its writes without an answer; a bad frame or another slave's
// request is left alone. Returns the reply length with CRC, 0 for no reply.
// `response` needs kMaxRtuFrame bytes.
size_t HandleRtuRequest(CModbusMap& map, uint8_t nAddress, std::span<const uint8_t> frame, std::span<uint8_t> response);

// One complete Modbus TCP request (header, unit identifier, PDU), as
// ScanTcpBuffer cut it. Answered when its unit identifier is nAddress or one
// that addresses a TCP device itself (0, 0xFF); there are no broadcasts over
// TCP. Other units, a protocol identifier other than 0 or a frame longer than
// kMaxTcpFrame get no answer. The reply echoes the transaction identifier and
// the unit identifier. Returns its length, 0 for none. `response` needs
// kMaxTcpFrame bytes.
size_t HandleTcpRequest(CModbusMap& map, uint8_t nAddress, std::span<const uint8_t> frame, std::span<uint8_t> response);

enum class EFrameScan {
  kIncomplete,  // wait for more bytes
  kFrame,       // the first m_nLength bytes are one request
  kGarbage,     // RTU: drop the first byte and scan again; TCP: the stream is lost
};

class CFrameScan {
 public:
  EFrameScan m_eKind = EFrameScan::kIncomplete;
  size_t m_nLength = 0;
};

// Finds the request at the start of an RTU byte stream by the length its
// function code implies and by its CRC, never by pauses on the line. The
// simulated module itself frames by silences (RtuLine.h), as a device does;
// this scan serves peers in tests that answer by length. When the bytes at the start cannot
// be a request (the CRC fails at the implied length, the frame would be too
// long, or a complete request already follows further on) the first byte is
// garbage. Function codes of unknown layout end at the shortest prefix of at
// least four bytes whose CRC checks.
CFrameScan ScanRtuBuffer(std::span<const uint8_t> buffer);

// Finds the request at the start of a Modbus TCP stream by its length field.
// A length field that no request can have makes the stream garbage: the
// connection cannot be resynchronised and should be closed.
CFrameScan ScanTcpBuffer(std::span<const uint8_t> buffer);

// 4 to kMaxRtuFrame bytes whose CRC checks.
bool IsRtuFrame(std::span<const uint8_t> frame);

// Appends the CRC (low byte first) behind nLength bytes; returns nLength + 2.
size_t AppendCrc(std::span<uint8_t> frame, size_t nLength);
