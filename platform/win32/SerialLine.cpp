// A serial line on the Windows communications calls: COMn is the system's
// own COMn, opened exclusively and synchronously, with the read time-outs the
// tester has always set. The link's read loop runs on top: bytes are taken
// only when the driver holds them (so no read ever waits inside the driver),
// and the wait for them looks at the driver's queue in short slices that the
// request to end cuts short.
#include "SerialLine.h"

#include <cstring>
#include <string>

#include "Clock.h"
#include "WinApi.h"

namespace {

constexpr DWORD kQueueBytes = 8192;
// A read ends when the buffer is full or 150 ms after it began; the gap
// between two bytes (1 s) never ends it sooner. Writes have no time-out.
constexpr COMMTIMEOUTS kTimeouts = {1000, 0, 150, 0, 0};
// How often a wait for input looks at the driver's queue.
constexpr uint32_t kPollSliceMs = 1;
// Beyond the time the bytes need on the wire, the wait for the driver's
// output queue to empty may take this long (flow control holding them back).
constexpr uint32_t kSendGraceMs = 1000;

// Handles fit in 32 bits (the system keeps them so for 32-bit programs), so the
// shared class's int holds one; INVALID_HANDLE_VALUE is -1, "not open".
HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int FromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// Bytes the driver has received and not yet handed out; false when the port
// reports a failure to query.
bool QueuedBytes(HANDLE h, DWORD& nIn, DWORD& nOut) {
  DWORD dwErrors = 0;
  COMSTAT status{};
  if (!ClearCommError(h, &dwErrors, &status)) return false;
  nIn = status.cbInQue;
  nOut = status.cbOutQue;
  return true;
}

// The line state to write: the port's own DCB with the settings applied.
// Pure. Fields the tester does not set stay as the port had them.
void ApplyToDcb(const SSerialLineSettings& settings, DCB& dcb) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = settings.nBaudRate;
  dcb.fBinary = 1;
  dcb.fParity = 1;  // whatever the parity: with none it checks nothing
  dcb.XonLim = 0;
  dcb.XoffLim = 0;
  dcb.ByteSize = settings.nDataBits == 7 ? 7 : 8;
  dcb.Parity = settings.parity == SerialParity::Odd    ? ODDPARITY
               : settings.parity == SerialParity::Even ? EVENPARITY
                                                       : NOPARITY;
  dcb.StopBits = settings.nStopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
}

}  // namespace

std::string SerialDeviceForPort(const char* pszName) {
  const int nPort = ComPortNumber(pszName);
  if (nPort == 0) return {};
  // The device namespace also reaches ports above COM9.
  return "\\\\.\\COM" + std::to_string(nPort);
}

bool CSerialLine::Open(const char* pszPortName) {
  Close();
  const std::string strDevice = SerialDeviceForPort(pszPortName);
  if (strDevice.empty()) return true;
  // No sharing: a port another program holds cannot be opened, and one we hold
  // keeps everyone else out. Not overlapped: the waits are our own (below).
  const HANDLE h = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  // Queues and time-outs are the port's own business, set once here; the line
  // state that the caller writes next leaves them alone.
  SetupComm(h, kQueueBytes, kQueueBytes);
  COMMTIMEOUTS timeouts = kTimeouts;
  SetCommTimeouts(h, &timeouts);
  // The waits look at the queue every millisecond; the system's timer must
  // be that fine while the port is open (released in Close).
  timeBeginPeriod(1);
  m_fd = FromHandle(h);
  return false;
}

bool CSerialLine::ApplySettings(const SSerialLineSettings& settings) {
  if (m_fd < 0 || settings.nBaudRate == 0) return true;
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(ToHandle(m_fd), &dcb)) return true;
  ApplyToDcb(settings, dcb);
  return !SetCommState(ToHandle(m_fd), &dcb);
}

size_t CSerialLine::DiscardInput() {
  if (m_fd < 0) return 0;
  // Counted first, so that what an exchange lost can be shown; a byte arriving
  // between the count and the purge goes uncounted.
  DWORD nIn = 0;
  DWORD nOut = 0;
  if (!QueuedBytes(ToHandle(m_fd), nIn, nOut)) nIn = 0;
  PurgeComm(ToHandle(m_fd), PURGE_RXCLEAR);
  return nIn;
}

void CSerialLine::DiscardBoth() {
  if (m_fd >= 0) PurgeComm(ToHandle(m_fd), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

size_t CSerialLine::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || !pData || nLength == 0) return 0;
  const HANDLE h = ToHandle(m_fd);
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  const bool bHaveState = GetCommState(h, &dcb) != 0;
  const uint32_t nBaud = bHaveState && dcb.BaudRate > 0 ? dcb.BaudRate : 50;
  uint32_t nBitsPerByte = 10;  // start, eight data bits, one stop bit
  if (bHaveState) {
    nBitsPerByte = 2 + (dcb.ByteSize == 7 ? 7 : 8);
    if (dcb.Parity != NOPARITY) ++nBitsPerByte;
    if (dcb.StopBits == TWOSTOPBITS) ++nBitsPerByte;
  }
  const int64_t start = MonotonicMs();
  // One blocking write: the port's write time-outs are 0, so it returns once
  // the driver has taken every byte.
  DWORD nWritten = 0;
  if (!WriteFile(h, pData, static_cast<DWORD>(nLength), &nWritten, nullptr)) return nWritten;
  // The reply's window must start when the request has left the line. A driver
  // may complete the write once the bytes are queued: wait for its output
  // queue to empty (bounded, as flow control may hold it), and give the frame
  // its own time on the wire at the line's speed and framing, which also
  // covers the UART's FIFO and the drivers that report the queue empty at once.
  const int64_t nWireMs =
      static_cast<int64_t>((static_cast<uint64_t>(nLength) * nBitsPerByte * 1000u + nBaud - 1) / nBaud);
  const int64_t deadline = start + nWireMs + kSendGraceMs;
  DWORD nIn = 0;
  DWORD nOut = 0;
  while (QueuedBytes(h, nIn, nOut) && nOut > 0) {
    if (WaitShutdownUntil(MonotonicMs() + kPollSliceMs) || MonotonicMs() >= deadline) return nWritten;
  }
  WaitShutdownUntil(start + nWireMs);
  return nWritten;
}

CLink::ERead CSerialLine::ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0) return ERead::kEnd;
  const HANDLE h = ToHandle(m_fd);
  DWORD nIn = 0;
  DWORD nOut = 0;
  if (!QueuedBytes(h, nIn, nOut)) return ERead::kEnd;
  if (nIn == 0) return ERead::kNothingYet;
  // No more than the driver holds, so the read returns at once whatever the
  // time-outs say.
  const DWORD nWant = nIn < nMax ? nIn : static_cast<DWORD>(nMax);
  DWORD nGot = 0;
  if (!ReadFile(h, pBuffer, nWant, &nGot, nullptr)) return ERead::kEnd;
  if (nGot == 0) return ERead::kNothingYet;
  nRead = nGot;
  return ERead::kBytes;
}

bool CSerialLine::WaitReadable(int64_t deadlineMs) {
  if (m_fd < 0) return false;
  const HANDLE h = ToHandle(m_fd);
  for (;;) {
    DWORD nIn = 0;
    DWORD nOut = 0;
    if (!QueuedBytes(h, nIn, nOut)) return false;
    if (nIn > 0) return true;
    const int64_t now = MonotonicMs();
    if (now >= deadlineMs) return false;
    const int64_t slice = deadlineMs - now < kPollSliceMs ? deadlineMs - now : kPollSliceMs;
    if (WaitShutdownUntil(now + slice)) return false;
  }
}

void CSerialLine::Close() {
  if (m_fd < 0) return;
  CloseHandle(ToHandle(m_fd));
  timeEndPeriod(1);
  m_fd = -1;
}
