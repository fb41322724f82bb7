// A serial line on the Windows communications calls: COMn is the system's
// own COMn, opened exclusively for synchronous I/O, with the read time-outs
// the tester has always set. Every wait for input is a read that the driver
// ends (by its count or its time-outs), so a port that stays silent costs no
// processor time; a write that the line's flow control holds back is ended
// by another thread through the link's gate (Interrupt, or the request to
// end the program).
#include "SerialLine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Clock.h"
#include "WinApi.h"

namespace {

constexpr DWORD kQueueBytes = 8192;
// A read ends when the buffer is full or 150 ms after it began; the gap
// between two bytes (1 s) never ends it sooner. Writes have no time-out.
constexpr DWORD kReadIntervalMs = 1000;
constexpr COMMTIMEOUTS kTimeouts = {kReadIntervalMs, 0, 150, 0, 0};
// Beyond the time the bytes need on the wire, the wait for a driver's output
// queue that still holds them after the write may take this long.
constexpr uint32_t kSendGraceMs = 1000;
// The read-ahead of a wait: as much as one read of the tester takes.
constexpr size_t kLookaheadBytes = 1024;
// The longest one read of a wait lasts: where the system cannot end a
// synchronous read from another thread (CancelSynchronousIo), a stop or a
// closing program is seen within this, not only at the reply's time-out.
constexpr int64_t kWaitSliceMs = 250;

// Handles fit in 32 bits (the system keeps them so for 32-bit programs), so the
// shared class's int holds one; INVALID_HANDLE_VALUE is -1, "not open".
HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int FromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// The line state to write: the port's own DCB with the settings applied.
// Pure. The handshake lines and their flow control stay as the port had
// them (a converter or radio modem may need them); whatever rewrites or
// drops bytes of a binary frame goes: XON/XOFF (0x11 and 0x13 occur in
// values and CRCs), dropping 0x00 (fNull), replacing bytes received with a
// parity error (fErrorChar).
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
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fNull = 0;
  dcb.fErrorChar = 0;
}

std::string HandshakeOfDcb(const DCB& dcb) {
  std::string strName;
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) strName = "RTS/CTS";
  if (dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fDsrSensitivity) {
    if (!strName.empty()) strName += "\xA1\xA2";  // "、" in code page 936
    strName += "DTR/DSR";
  }
  return strName;
}

}  // namespace

struct CSerialLine::SSystemState {
  CBlockingCallGate gate;
  // What a wait read ahead, handed out by the reads that follow it.
  uint8_t lookahead[kLookaheadBytes];
  size_t nLookahead = 0;
  size_t nLookaheadAt = 0;
  // What the read loop last asked for (the reply's remaining bytes, or the
  // buffer's room): the count that ends the next wait's read in the driver.
  // 0 when a new exchange has begun and it has not asked yet.
  size_t nRoom = 0;
  COMMTIMEOUTS timeouts{};
  bool bTimeoutsKnown = false;

  size_t Ahead() const { return nLookahead - nLookaheadAt; }
  void DropAhead() { nLookahead = nLookaheadAt = 0; }
  // The read time-outs, set only when they change (writes keep none).
  bool SetReadTimeouts(HANDLE h, DWORD dwInterval, DWORD dwMultiplier, DWORD dwConstant) {
    const COMMTIMEOUTS wanted = {dwInterval, dwMultiplier, dwConstant, 0, 0};
    if (bTimeoutsKnown && std::memcmp(&wanted, &timeouts, sizeof wanted) == 0) return true;
    COMMTIMEOUTS set = wanted;
    bTimeoutsKnown = SetCommTimeouts(h, &set) != 0;
    if (bTimeoutsKnown) timeouts = wanted;
    return bTimeoutsKnown;
  }
};

CSerialLine::CSerialLine() : m_pSystem(std::make_unique<SSystemState>()) {}

CSerialLine::~CSerialLine() { Close(); }

std::string SerialDeviceForPort(const char* pszName) {
  const int nPort = ComPortNumber(pszName);
  if (nPort == 0) return {};
  // The device namespace also reaches ports above COM9.
  return "\\\\.\\COM" + std::to_string(nPort);
}

bool CSerialLine::Open(const char* pszPortName) {
  Close();
  m_strOpenError.clear();
  m_pSystem->gate.Reopen();
  m_pSystem->bTimeoutsKnown = false;
  const std::string strDevice = SerialDeviceForPort(pszPortName);
  if (strDevice.empty()) return true;
  // No sharing: a port another program holds cannot be opened, and one we hold
  // keeps everyone else out. Not overlapped: every read and write is one
  // synchronous call that the port's time-outs end (or, for a write, the gate).
  const HANDLE h = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    m_strOpenError = SystemErrorText(GetLastError());
    return true;
  }
  // The driver's queue sizes are a wish: a driver that keeps its own sizes
  // refuses it, and the port works as well.
  SetupComm(h, kQueueBytes, kQueueBytes);
  // Without read time-outs a read could wait for ever: such a port is not one
  // to scan.
  if (!m_pSystem->SetReadTimeouts(h, kTimeouts.ReadIntervalTimeout, kTimeouts.ReadTotalTimeoutMultiplier,
                                  kTimeouts.ReadTotalTimeoutConstant)) {
    m_strOpenError = SystemErrorText(GetLastError());
    CloseHandle(h);
    return true;
  }
  m_fd = FromHandle(h);
  return false;
}

bool CSerialLine::ApplySettings(const SSerialLineSettings& settings) {
  if (m_fd < 0 || settings.nBaudRate == 0) return true;
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  // The port's own state, so that what the tester does not set stays.
  if (!GetCommState(ToHandle(m_fd), &dcb)) return true;
  ApplyToDcb(settings, dcb);
  return !SetCommState(ToHandle(m_fd), &dcb);
}

std::string CSerialLine::HardwareHandshake() const {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  // The state in force now: the one written, or the port's own if refused.
  if (m_fd < 0 || !GetCommState(ToHandle(m_fd), &dcb)) return {};
  return HandshakeOfDcb(dcb);
}

size_t CSerialLine::DiscardInput() {
  if (m_fd < 0) return 0;
  const HANDLE h = ToHandle(m_fd);
  m_pSystem->nRoom = 0;
  size_t nDropped = m_pSystem->Ahead();
  m_pSystem->DropAhead();
  // Counted first, so that what an exchange lost can be shown; a byte arriving
  // between the count and the purge goes uncounted. Asking also lifts the
  // halt that a line error puts on a port set to abort on errors.
  DWORD dwErrors = 0;
  COMSTAT status{};
  if (ClearCommError(h, &dwErrors, &status)) nDropped += status.cbInQue;
  PurgeComm(h, PURGE_RXCLEAR);
  return nDropped;
}

void CSerialLine::DiscardBoth() {
  if (m_fd < 0) return;
  m_pSystem->DropAhead();
  PurgeComm(ToHandle(m_fd), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

size_t CSerialLine::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || !pData || nLength == 0) return 0;
  const HANDLE h = ToHandle(m_fd);
  m_pSystem->nRoom = 0;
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
  const auto wireMs = [&](uint64_t nBytes) {
    return static_cast<int64_t>((nBytes * nBitsPerByte * 1000u + nBaud - 1) / nBaud);
  };
  const int64_t start = MonotonicMs();
  // One blocking write: the port's write time-outs are 0, so it returns once
  // the driver has taken every byte, or when the gate ends it.
  if (!m_pSystem->gate.Enter()) return 0;
  DWORD nWritten = 0;
  const BOOL bWritten = WriteFile(h, pData, static_cast<DWORD>(nLength), &nWritten, nullptr);
  m_pSystem->gate.Leave();
  if (!bWritten) return nWritten;
  // The reply's window must start when the request has left the line: give
  // the frame its own time on the wire at the line's speed and framing (the
  // UART's FIFO, and drivers that complete a write once the bytes are queued).
  if (WaitShutdownUntil(start + wireMs(nLength))) return nWritten;
  // A driver that still holds bytes by then gets their time on the wire once
  // more, within a bound: one look, no polling.
  DWORD dwErrors = 0;
  COMSTAT status{};
  if (ClearCommError(h, &dwErrors, &status) && status.cbOutQue > 0)
    WaitShutdownUntil(MonotonicMs() + std::min<int64_t>(wireMs(status.cbOutQue), kSendGraceMs));
  return nWritten;
}

CLink::ERead CSerialLine::ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0) return ERead::kEnd;
  SSystemState& s = *m_pSystem;
  s.nRoom = nMax;
  if (s.Ahead() > 0) {
    nRead = std::min(nMax, s.Ahead());
    std::memcpy(pBuffer, s.lookahead + s.nLookaheadAt, nRead);
    s.nLookaheadAt += nRead;
    return ERead::kBytes;
  }
  if (s.gate.IsShut()) return ERead::kEnd;
  // What the driver holds, at once: an interval of MAXDWORD with no total
  // time-out is the driver's "return immediately".
  const HANDLE h = ToHandle(m_fd);
  if (!s.SetReadTimeouts(h, MAXDWORD, 0, 0)) return ERead::kEnd;
  DWORD nGot = 0;
  if (!ReadFile(h, pBuffer, static_cast<DWORD>(std::min<size_t>(nMax, MAXDWORD)), &nGot, nullptr)) return ERead::kEnd;
  if (nGot == 0) return ERead::kNothingYet;
  nRead = nGot;
  return ERead::kBytes;
}

bool CSerialLine::WaitReadable(int64_t deadlineMs) {
  if (m_fd < 0) return false;
  SSystemState& s = *m_pSystem;
  if (s.Ahead() > 0) return true;
  const HANDLE h = ToHandle(m_fd);
  // The wait is a read that the driver ends: at its count, or at the total
  // time-out with what came. Before the read loop has said how much it
  // wants, the count is one byte, so the wait ends with the first byte;
  // after, it is what the loop asked for: with the window's room that is the
  // tester's one read of 150 ms, and with a reply's remaining bytes the
  // reply's end. (Not the interval MAXDWORD, multiplier MAXDWORD form of
  // "return with the first bytes": not every driver, nor Wine, ends the read
  // early with it.)
  for (;;) {
    const int64_t remaining = deadlineMs - MonotonicMs();
    if (remaining <= 0) return false;
    const DWORD dwWait = static_cast<DWORD>(std::min(remaining, kWaitSliceMs));
    const DWORD nWant = s.nRoom == 0 ? 1 : static_cast<DWORD>(std::min(s.nRoom, kLookaheadBytes));
    const bool bTimeoutsSet = s.SetReadTimeouts(h, kReadIntervalMs, 0, dwWait);
    if (!bTimeoutsSet || !s.gate.Enter()) return false;
    DWORD nGot = 0;
    const BOOL bRead = ReadFile(h, s.lookahead, nWant, &nGot, nullptr);
    s.gate.Leave();
    if (!bRead) return false;
    s.nLookahead = nGot;
    s.nLookaheadAt = 0;
    if (nGot > 0) return true;
  }
}

void CSerialLine::Interrupt() { m_pSystem->gate.Shut(); }

void CSerialLine::Close() {
  if (m_fd < 0) return;
  // Whatever flow control still holds in the driver goes, so that closing
  // does not wait for a line that never lets it out.
  PurgeComm(ToHandle(m_fd), PURGE_TXABORT | PURGE_TXCLEAR);
  CloseHandle(ToHandle(m_fd));
  m_pSystem->DropAhead();
  m_pSystem->bTimeoutsKnown = false;
  m_fd = -1;
}
