// A serial line (termios on POSIX, a COM port on Windows), in the shape the
// tester uses it: open one port exclusively, give it a line state, then use
// it as a link (Link.h).
//
// Contract:
// - Ports are named "COM1" to "COM15". COMn opens the device named by the
//   environment variable LINDREL_COMn when it is set, else /dev/ttyS<n-1>.
//   Any other name maps to no device and fails to open.
// - Open fails when the device is absent, not a terminal, not ours to open, or
//   held by another program (an exclusive flock, or TIOCEXCL).
// - Every operation returns within a bounded time and at once when the
//   process is asked to end (RequestShutdown). Nothing raises a signal.
// - One thread uses a line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "LineSettings.h"
#include "Link.h"

// The device a port name stands for, or "" when the name is not COM1..COM15.
std::string SerialDeviceForPort(const char* pszName);
// The n of a port name "COMn", exactly as the port list offers them (COM1 to
// COM15: no sign, no leading zero, nothing after); 0 for any other name.
// Both systems' SerialDeviceForPort start from it.
int ComPortNumber(const char* pszName);

// A serial port as a link (Link.h). Send returns once the frame has left
// the line.
class CSerialLine : public CLink {
 public:
  CSerialLine();
  ~CSerialLine() override;

  // Opens the port by its name (see SerialDeviceForPort) for reading and
  // writing, exclusively. True on failure; nothing is then open, and
  // OpenError says why.
  bool Open(const char* pszPortName);
  bool IsOpen() const override { return m_fd >= 0; }
  // The system's own words for the last failed Open (code page 936, for the
  // log), or "" when it gave none.
  const std::string& OpenError() const { return m_strOpenError; }

  // Reads the line state, applies the settings (on POSIX BuildLineState in
  // posix/SerialLineState.h) and writes it back; true when the rate is one
  // the line cannot run at or the port refuses the state. The port then
  // keeps what it had.
  bool ApplySettings(const SSerialLineSettings& settings);
  // The hardware handshake the port runs with now, "" when none: flow
  // control that only the module's handshake lines let through, kept as the
  // port had it ("RTS/CTS", "DTR/DSR", both joined by "、").
  std::string HardwareHandshake() const;
  // Discards what was received but not read; returns how many bytes that was.
  size_t DiscardInput() override;
  // Discards that and what waits to be sent.
  void DiscardBoth();

  // Writes all nLength bytes and waits until they have left the line, unless
  // the port fails, the program is asked to end, or the bytes cannot leave
  // within the time they need at the line's speed plus a second. Returns the
  // bytes written.
  size_t Send(const uint8_t* pData, size_t nLength) override;

  void Close() override;
  void Interrupt() override;

 protected:
  ERead ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) override;
  bool WaitReadable(int64_t deadlineMs) override;

 private:
  int m_fd = -1;
  std::string m_strOpenError;
  // What one system's line keeps beside the descriptor (its read-ahead, its
  // time-outs, the call another thread may have to end).
  struct SSystemState;
  std::unique_ptr<SSystemState> m_pSystem;
};
