// What the simulated module does with one request beyond plain Modbus: the
// faults a tester can ask for, and values that move over time so that a
// person watching the tester sees live data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ModbusSlave.h"

enum class ETransport { kRtu, kTcp };

// Every count is "each Nth answered request", 0 for never. The Nth request is
// counted among the requests the module would answer (its own address, not
// broadcasts). A dropped answer wins over the others; an exception answer can
// still be corrupted.
class CFaultSettings {
 public:
  uint32_t m_nDelayMs = 0;
  uint32_t m_nDropEvery = 0;
  uint32_t m_nExceptionEvery = 0;     // answered with exception m_nExceptionCode instead
  uint8_t m_nExceptionCode = 0x04;    // server device failure
  uint32_t m_nBadCrcEvery = 0;        // RTU: the CRC is wrong; TCP: the last byte is inverted
  uint32_t m_nWrongAddressEvery = 0;  // the reply carries address (unit identifier) + 1
};

class CSimEngine {
 public:
  CSimEngine(uint8_t nAddress, bool bAnimate, const CFaultSettings& faults);

  // Answers one complete request (an RTU frame with good CRC, or a Modbus TCP
  // frame) into `response` (kMaxTcpFrame bytes); returns the length to send, 0
  // for no answer. nElapsedMs is the time since start, for the animation.
  size_t HandleRequest(ETransport eTransport, std::span<const uint8_t> frame, std::span<uint8_t> response,
                       uint32_t nElapsedMs);

  CModbusMap m_map;
  uint8_t m_nAddress;
  bool m_bAnimate;
  CFaultSettings m_faults;
  uint32_t m_nAnswerCount = 0;  // requests answered or deliberately not, faults included
};

// The next request in the byte stream of a TCP connection. kTcp: a Modbus TCP
// frame by its length field; kGarbage means the stream cannot be followed.
// kRtu (RTU frames carried as they stand, as behind a serial device server):
// an RTU frame by its length and CRC, as a stream has no silences to go by;
// leading bytes that cannot begin a request are skipped (counted in nSkip,
// also when no frame follows yet), and kGarbage never comes back. The frame
// is the nLength bytes after the skipped ones.
struct SStreamRequest {
  EFrameScan eKind = EFrameScan::kIncomplete;
  size_t nSkip = 0;
  size_t nLength = 0;
};
SStreamRequest NextStreamRequest(ETransport eTransport, std::span<const uint8_t> input);

// Sets the moving values from the time since start:
//   input register 0: tenths of seconds, 1: seconds, 2: a sine wave 0..1000
//   with a 20 s period, 3: a ramp 0..4095 over 10 s, 4: the answer count,
//   8..15: the holding registers 0..7 read back; the others stay fixed;
//   discrete inputs 0..6 follow coils 0..6, input 7 blinks once a second.
void AnimateMap(CModbusMap& map, uint32_t nElapsedMs, uint32_t nAnswerCount);
