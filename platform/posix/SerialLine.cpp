#include "SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Clock.h"
#include "PosixApi.h"
#include "SerialLineState.h"

namespace {

// Beyond the time the bytes need on the wire, a write may wait this long for a
// port that holds them back (hardware flow control, a slow reader of a pty).
constexpr uint32_t kSendGraceMs = 1000;
constexpr uint32_t kBitsPerByteWorstCase = 12;  // start, 8 data, parity, 2 stop

struct SSpeed {
  uint32_t nBaud;
  speed_t speed;
};

constexpr SSpeed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

uint32_t BaudForSpeed(speed_t speed) {
  for (const SSpeed& s : kSpeeds)
    if (s.speed == speed) return s.nBaud;
  return 0;
}

}  // namespace

// Every call here ends by itself within a bounded time (poll with a
// deadline), so an interruption need only keep later calls from starting.
struct CSerialLine::SSystemState {
  std::atomic<bool> bInterrupted{false};
};

CSerialLine::CSerialLine() : m_pSystem(std::make_unique<SSystemState>()) {}

CSerialLine::~CSerialLine() { Close(); }

void CSerialLine::Interrupt() { m_pSystem->bInterrupted.store(true); }

std::string SerialDeviceForPort(const char* pszName) {
  const int nPort = ComPortNumber(pszName);
  if (nPort == 0) return {};
  const std::string strVariable = "LINDREL_COM" + std::to_string(nPort);
  if (const char* pszDevice = std::getenv(strVariable.c_str()); pszDevice && *pszDevice) return pszDevice;
  return "/dev/ttyS" + std::to_string(nPort - 1);
}

bool SerialSpeedForBaud(uint32_t nBaudRate, speed_t& speed) {
  for (const SSpeed& s : kSpeeds) {
    if (s.nBaud == nBaudRate) {
      speed = s.speed;
      return false;
    }
  }
  return true;
}

bool BuildLineState(const termios& oldState, const SSerialLineSettings& settings, termios& newState) {
  newState = oldState;
  speed_t speed;
  if (SerialSpeedForBaud(settings.nBaudRate, speed)) return true;
  termios state = oldState;
  // Raw: Modbus frames are binary, so no byte may be translated, dropped or
  // taken as a signal, an echo request or a pause (XON/XOFF would swallow 0x11
  // and 0x13, and Linux turns that on by default; an XOFF we send when our
  // input fills would reach the module as a byte of a frame). Hardware flow
  // control and modem-line handling stay as they were: a converter may need them.
  state.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF);
  state.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  state.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Input parity checking stays on whatever the parity: with none it checks nothing.
  state.c_iflag |= INPCK;
  state.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  state.c_cflag |= CREAD | (settings.nDataBits == 7 ? CS7 : CS8);
  if (settings.parity != SerialParity::None) state.c_cflag |= PARENB;
  if (settings.parity == SerialParity::Odd) state.c_cflag |= PARODD;
  if (settings.nStopBits == 2) state.c_cflag |= CSTOPB;
  // Reads poll a non-blocking descriptor, so the driver's own read timing is
  // only set to its raw-mode value.
  state.c_cc[VMIN] = 1;
  state.c_cc[VTIME] = 0;
  cfsetispeed(&state, speed);
  cfsetospeed(&state, speed);
  newState = state;
  return false;
}

bool CSerialLine::Open(const char* pszPortName) {
  Close();
  m_strOpenError.clear();
  m_pSystem->bInterrupted.store(false);
  const std::string strDevice = SerialDeviceForPort(pszPortName);
  if (strDevice.empty()) return true;
  // O_NOCTTY: a port must never become the controlling terminal, or a hang-up
  // on the line would signal the whole program. O_CLOEXEC: no program started
  // later may keep the port (and its lock). O_NONBLOCK: open must not wait for
  // a carrier, and every read and write below is bounded by poll instead.
  const int fd = open(strDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    m_strOpenError = std::strerror(errno);
    return true;
  }
  // Only a terminal is a serial port; anything else would read as an endless
  // end of file or swallow frames.
  if (!isatty(fd)) {
    m_strOpenError = std::strerror(ENOTTY);
    close(fd);
    return true;
  }
  // The exclusive flock keeps out every other Lindrel (and every program that
  // locks its ports the same way), for root too, which TIOCEXCL does not stop.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_strOpenError = std::strerror(errno);
    close(fd);
    return true;
  }
  // A program that holds the port with TIOCEXCL keeps ordinary users out at
  // open; root gets in, so look at the flag as well.
  int nExclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &nExclusive) == 0 && nExclusive) {
    m_strOpenError = std::strerror(EBUSY);
    close(fd);
    return true;
  }
  // TIOCEXCL: programs that do not lock keep out too while we hold the port.
  ioctl(fd, TIOCEXCL);
  m_fd = fd;
  return false;
}

bool CSerialLine::ApplySettings(const SSerialLineSettings& settings) {
  termios oldState{};
  termios newState{};
  if (m_fd < 0 || tcgetattr(m_fd, &oldState) != 0) return true;
  return BuildLineState(oldState, settings, newState) || tcsetattr(m_fd, TCSANOW, &newState) != 0;
}

std::string CSerialLine::HardwareHandshake() const {
  termios state{};
  if (m_fd < 0 || tcgetattr(m_fd, &state) != 0) return {};
  return (state.c_cflag & CRTSCTS) ? "RTS/CTS" : "";
}

size_t CSerialLine::DiscardInput() {
  if (m_fd < 0) return 0;
  // Counted first, so that what an exchange lost can be shown; the count and
  // the flush are not one step, so a byte arriving between them goes uncounted.
  int nWaiting = 0;
  if (ioctl(m_fd, FIONREAD, &nWaiting) != 0 || nWaiting < 0) nWaiting = 0;
  tcflush(m_fd, TCIFLUSH);
  return static_cast<size_t>(nWaiting);
}

void CSerialLine::DiscardBoth() {
  if (m_fd >= 0) tcflush(m_fd, TCIOFLUSH);
}

size_t CSerialLine::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || nLength == 0 || m_pSystem->bInterrupted.load()) return 0;
  termios state{};
  const bool bHaveState = tcgetattr(m_fd, &state) == 0;
  uint32_t nBaud = bHaveState ? BaudForSpeed(cfgetospeed(&state)) : 0;
  if (nBaud == 0) nBaud = kSpeeds[0].nBaud;
  const int64_t start = MonotonicMs();
  const uint64_t nWorstWireMs = static_cast<uint64_t>(nLength) * kBitsPerByteWorstCase * 1000u / nBaud + 1;
  const int64_t deadline = start + kSendGraceMs + static_cast<int64_t>(nWorstWireMs);
  size_t nSent = 0;
  while (nSent < nLength) {
    const ssize_t n = write(m_fd, pData + nSent, nLength - nSent);
    if (n > 0) {
      nSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return nSent;
    if (!PollUntil(m_fd, POLLOUT, deadline)) return nSent;
  }
  // The reply's window must start when the request has left the line, as a
  // synchronous write on Windows returns: at a low rate a long request alone
  // outlasts the window. First the driver's queue must empty (TIOCOUTQ; no
  // tcdrain, which could block past any bound while flow control holds the
  // line). The queue reads empty while the UART still holds its FIFO, and
  // many USB adapters and every pty report it empty at once, so the frame is
  // also given its own time on the wire at the line's speed and framing.
  int nQueued = 0;
  while (ioctl(m_fd, TIOCOUTQ, &nQueued) == 0 && nQueued > 0) {
    // The driver gives no wake-up for an empty queue: look again every millisecond.
    PollUntil(-1, 0, MonotonicMs() + 1);
    if (IsShutdownRequested() || MonotonicMs() >= deadline) return nSent;
  }
  uint32_t nBitsPerByte = 10;  // start, eight data bits, one stop bit
  if (bHaveState) {
    nBitsPerByte = 2 + ((state.c_cflag & CSIZE) == CS7 ? 7 : 8);
    if (state.c_cflag & PARENB) ++nBitsPerByte;
    if (state.c_cflag & CSTOPB) ++nBitsPerByte;
  }
  const int64_t nWireMs =
      static_cast<int64_t>((static_cast<uint64_t>(nLength) * nBitsPerByte * 1000u + nBaud - 1) / nBaud);
  PollUntil(-1, 0, start + nWireMs);
  return nSent;
}

CLink::ERead CSerialLine::ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0 || m_pSystem->bInterrupted.load()) return ERead::kEnd;
  for (;;) {
    const ssize_t n = read(m_fd, pBuffer, nMax);
    if (n > 0) {
      nRead = static_cast<size_t>(n);
      return ERead::kBytes;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file (the line hung up) or a failed read ends the read at once;
    // only "nothing yet" waits.
    if (n < 0 && errno == EAGAIN) return ERead::kNothingYet;
    return ERead::kEnd;
  }
}

bool CSerialLine::WaitReadable(int64_t deadlineMs) { return PollUntil(m_fd, POLLIN, deadlineMs) != 0; }

void CSerialLine::Close() {
  if (m_fd < 0) return;
  // Withdraw TIOCEXCL: on a device that outlives our descriptor (a pty whose
  // other side stays open) the flag would otherwise keep the port barred.
  ioctl(m_fd, TIOCNXCL);
  close(m_fd);  // releases the flock with the last reference
  m_fd = -1;
}
