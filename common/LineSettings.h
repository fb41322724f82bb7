// Serial line settings and the timing that follows from them: how long one
// character takes on the wire and how long a silence ends a Modbus RTU frame.
// Pure arithmetic, no system calls, so that both ends of a line (the tester
// and the simulated module) and their tests share one set of figures.
#pragma once

#include <cstdint>

enum class SerialParity { None, Odd, Even };

struct SSerialLineSettings {
  uint32_t nBaudRate = 0;
  SerialParity parity = SerialParity::None;
  uint8_t nDataBits = 8;  // 7 or 8
  uint8_t nStopBits = 1;  // 1 or 2
};

// Reads "BAUD" or "BAUD,DPS" such as "9600,8E1": D is 7 or 8, P one of N, O,
// E (either letter case), S is 1 or 2; the baud rate is 1 to 4000000. BAUD
// alone means 8N1. Nothing else is accepted, blanks included. True on failure;
// `settings` is then unchanged.
bool ParseLineSettings(const char* pszText, SSerialLineSettings& settings);

// Start bit, data bits, parity bit if any, stop bits.
uint32_t BitsPerCharacter(const SSerialLineSettings& settings);

// The time nCharacters back to back take on the wire, in microseconds rounded
// up. Computed over the whole run rather than summed per character, so that a
// schedule built from it does not drift. 0 for a baud rate of 0.
uint64_t WireTimeUs(const SSerialLineSettings& settings, uint64_t nCharacters);

// One character's time on the wire, rounded up to a whole microsecond.
uint32_t CharacterTimeUs(const SSerialLineSettings& settings);

// The silence that ends an RTU frame: 3.5 character times, rounded up, and a
// fixed 1750 us above 19200 baud, where Modbus stops scaling it with the
// character time (interrupt load would make shorter silences unworkable).
constexpr uint32_t kFixedFrameSilenceUs = 1750;
uint32_t FrameSilenceUs(const SSerialLineSettings& settings);
