// A serial line on the Windows communications calls: COMn is the system's
// own COMn, opened exclusively; reads end by the port's time-outs.
#include "SerialLine.h"

#include <cstring>
#include <utility>

#include "WinApi.h"

static_assert(sizeof(DCB) == sizeof(termios::abDcb), "termios holds exactly one DCB");

namespace {

constexpr int kFirstPort = 1;
constexpr int kLastPort = 15;
constexpr DWORD kQueueBytes = 8192;

// A read ends when the buffer is full or 150 ms after it began; the gap
// between two bytes (1 s) never ends it sooner. Writes have no time-out.
constexpr COMMTIMEOUTS kTimeouts = {1000, 0, 150, 0, 0};

// Handles fit in 32 bits (the system keeps them so for 32-bit programs), so the
// shared class's int holds one; INVALID_HANDLE_VALUE is -1, "not open".
HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int FromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

std::string SerialDeviceForPort(const char* pszName) {
  if (!pszName || std::strncmp(pszName, "COM", 3) != 0) return {};
  const char* pDigits = pszName + 3;
  if (*pDigits < '1' || *pDigits > '9') return {};
  int nPort = 0;
  for (const char* p = pDigits; *p; ++p) {
    if (*p < '0' || *p > '9' || p - pDigits >= 2) return {};
    nPort = nPort * 10 + (*p - '0');
  }
  if (nPort < kFirstPort || nPort > kLastPort) return {};
  // The device namespace also reaches ports above COM9.
  return "\\\\.\\COM" + std::to_string(nPort);
}

bool SerialSpeedForBaud(uint32_t nBaudRate, speed_t& speed) {
  // The driver takes any rate or refuses it when the state is written.
  if (nBaudRate == 0) return true;
  speed = nBaudRate;
  return false;
}

bool BuildLineState(const termios& oldState, const SSerialLineSettings& settings, termios& newState) {
  newState = oldState;
  speed_t speed;
  if (SerialSpeedForBaud(settings.nBaudRate, speed)) return true;
  DCB dcb;
  std::memcpy(&dcb, oldState.abDcb, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = speed;
  dcb.fBinary = 1;
  dcb.fParity = 1;  // whatever the parity: with none it checks nothing
  dcb.XonLim = 0;
  dcb.XoffLim = 0;
  dcb.ByteSize = settings.nDataBits == 7 ? 7 : 8;
  dcb.Parity = settings.parity == SerialParity::Odd    ? ODDPARITY
               : settings.parity == SerialParity::Even ? EVENPARITY
                                                       : NOPARITY;
  dcb.StopBits = settings.nStopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  std::memcpy(newState.abDcb, &dcb, sizeof dcb);
  return false;
}

CSerialLine::CSerialLine(CSerialLine&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

CSerialLine& CSerialLine::operator=(CSerialLine&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

bool CSerialLine::Open(const char* pszPortName) {
  Close();
  const std::string strDevice = SerialDeviceForPort(pszPortName);
  if (strDevice.empty()) return true;
  // No sharing: a port another program holds cannot be opened, and one we hold
  // keeps everyone else out. Not overlapped: reads and writes block, bounded
  // by the port's time-outs.
  const HANDLE h = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  // Queues and time-outs are the port's own business, set once here; the line
  // state that the caller writes next leaves them alone.
  SetupComm(h, kQueueBytes, kQueueBytes);
  COMMTIMEOUTS timeouts = kTimeouts;
  SetCommTimeouts(h, &timeouts);
  m_fd = FromHandle(h);
  return false;
}

bool CSerialLine::GetLineState(termios& state) const {
  if (m_fd < 0) return true;
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(ToHandle(m_fd), &dcb)) return true;
  std::memcpy(state.abDcb, &dcb, sizeof dcb);
  return false;
}

bool CSerialLine::SetLineState(const termios& state) {
  if (m_fd < 0) return true;
  DCB dcb;
  std::memcpy(&dcb, state.abDcb, sizeof dcb);
  return !SetCommState(ToHandle(m_fd), &dcb);
}

void CSerialLine::DiscardInput() {
  if (m_fd >= 0) PurgeComm(ToHandle(m_fd), PURGE_RXCLEAR);
}

void CSerialLine::DiscardBoth() {
  if (m_fd >= 0) PurgeComm(ToHandle(m_fd), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

size_t CSerialLine::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || nLength == 0) return 0;
  DWORD nWritten = 0;
  if (!WriteFile(ToHandle(m_fd), pData, static_cast<DWORD>(nLength), &nWritten, nullptr)) return 0;
  return nWritten;
}

size_t CSerialLine::Receive(uint8_t* pBuffer, size_t nCapacity, uint32_t /*nWindowMs*/) {
  // One read, ended by the time-outs set at opening (the same window).
  if (m_fd < 0 || nCapacity == 0) return 0;
  DWORD nRead = 0;
  if (!ReadFile(ToHandle(m_fd), pBuffer, static_cast<DWORD>(nCapacity), &nRead, nullptr)) return 0;
  return nRead;
}

void CSerialLine::Close() {
  if (m_fd < 0) return;
  CloseHandle(ToHandle(m_fd));
  m_fd = -1;
}
