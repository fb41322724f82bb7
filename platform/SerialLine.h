// A serial line on termios, in the shape the tester uses it: open one port
// exclusively, give it a line state, send a frame, read what arrives within a
// time window, close.
//
// Contract:
// - Ports are named "COM1" to "COM15". COMn opens the device named by the
//   environment variable LINDREL_COMn when it is set, else /dev/ttyS<n-1>.
//   Any other name maps to no device and fails to open.
// - Open fails when the device is absent, not a terminal, not ours to open, or
//   held by another program (an exclusive flock, or TIOCEXCL).
// - Every operation returns within a bounded time and at once when the
//   process is asked to end (ShutdownFd). Nothing raises a signal.
// - One thread uses a line at a time.
#pragma once

#ifdef _WIN32
#include "win32/LineState.h"  // termios and speed_t stand for a port's DCB and its rate
#else
#include <termios.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

// The device a port name stands for, or "" when the name is not COM1..COM15.
std::string SerialDeviceForPort(const char* pszName);

enum class SerialParity { None, Odd, Even };

struct SSerialLineSettings {
  uint32_t nBaudRate = 0;
  SerialParity parity = SerialParity::None;
  uint8_t nDataBits = 8;  // 7 or 8
  uint8_t nStopBits = 1;  // 1 or 2
};

// The termios speed constant for a baud rate; true on failure (a rate the
// line discipline has no constant for, 0 included).
bool SerialSpeedForBaud(uint32_t nBaudRate, speed_t& speed);

// The line state to write: oldState in raw mode with the settings applied and
// parity checking on input; flow control, modem-line handling and special
// characters stay as oldState had them. Pure. True on failure (a baud rate the
// line cannot run at); newState is then oldState.
bool BuildLineState(const termios& oldState, const SSerialLineSettings& settings, termios& newState);

class CSerialLine {
 public:
  CSerialLine() = default;
  ~CSerialLine() { Close(); }
  CSerialLine(const CSerialLine&) = delete;
  CSerialLine& operator=(const CSerialLine&) = delete;
  CSerialLine(CSerialLine&& other) noexcept;
  CSerialLine& operator=(CSerialLine&& other) noexcept;

  // Opens the port by its name (see SerialDeviceForPort) for reading and
  // writing, exclusively. True on failure; nothing is then open.
  bool Open(const char* pszPortName);
  bool IsOpen() const { return m_fd >= 0; }

  // The current line state; true on failure.
  bool GetLineState(termios& state) const;
  // Writes a line state; true when the port refuses it (it then keeps the old one).
  bool SetLineState(const termios& state);
  // Discards what was received but not read, and what waits to be sent.
  void DiscardInput();
  void DiscardBoth();

  // Writes all nLength bytes, unless the port fails, the process is asked to
  // end, or the bytes cannot leave within the time they need at the line's
  // speed plus a second. Returns the bytes written.
  size_t Send(const uint8_t* pData, size_t nLength);
  // Reads until nCapacity bytes have arrived or nWindowMs have passed since the
  // call began; returns the bytes that arrived (0 on a failed read).
  size_t Receive(uint8_t* pBuffer, size_t nCapacity, uint32_t nWindowMs);

  void Close();

 private:
  int m_fd = -1;
};
