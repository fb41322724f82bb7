// Line settings of the simulated module's serial side, and the termios they
// make. Kept apart from the device so that tests can check what is asked of a
// real port: a pseudo-terminal accepts and forgets parity and character size.
#pragma once

#include <termios.h>

#include <cstdint>

enum class EParity { kNone, kOdd, kEven };

class CSerialSettings {
 public:
  uint32_t m_nBaud = 9600;
  EParity m_eParity = EParity::kNone;
  int m_nDataBits = 8;  // 7 or 8
  int m_nStopBits = 1;  // 1 or 2
};

// "ODD", "EVEN" or "NONE", in any letter case; true on failure.
bool ParseParity(const char* pszText, EParity& eParity);

// Fills `attributes` with a raw line (no echo, no line editing, no character
// translation, no flow control, receiver on, modem lines ignored) in the given
// settings; reads return whatever has arrived. True on failure: a baud rate
// the system has no constant for, or a character size or stop bit count
// outside 7/8 and 1/2.
bool BuildTermios(const CSerialSettings& settings, termios& attributes);
