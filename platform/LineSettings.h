// The settings of a serial line, as the tester's dialog chooses them.
#pragma once

#include <cstdint>

enum class SerialParity { None, Odd, Even };

struct SSerialLineSettings {
  uint32_t nBaudRate = 0;
  SerialParity parity = SerialParity::None;
  uint8_t nDataBits = 8;  // 7 or 8
  uint8_t nStopBits = 1;  // 1 or 2
};
