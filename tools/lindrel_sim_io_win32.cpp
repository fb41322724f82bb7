// lindrel-sim's channels on Windows: Modbus TCP (listening or dialing) over
// Windows Sockets and Modbus RTU on a COM port, in one thread that looks at
// its sockets with select and, on the port, waits for an arriving byte, its
// timer or the request to end. What the module makes of the bytes is the
// session's, as on Linux; here they are only read, stamped and written.
// Pseudo-terminals have no Windows counterpart: --pty is refused.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Ipv4.h"
#include "WinApi.h"  // the system headers, with our clock's names kept apart
#include "lindrel_sim_io.h"

namespace {

constexpr size_t kReadChunk = 512;
constexpr uint64_t kLineSliceUs = 1000;
// Not in every MinGW's headers: a waitable timer that keeps to the
// microseconds asked for without raising the whole system's tick (Windows 10,
// version 1803 on).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
constexpr uint64_t kSocketSliceUs = 10000;

void OnStop(int nSignal) {
  // The platform's request to end: its event wakes the line's wait at once.
  RequestShutdown();
  std::signal(nSignal, OnStop);  // Windows forgets the handler once it ran
}

uint64_t NowUs() { return static_cast<uint64_t>(MonotonicUs()); }

SOCKET SocketOf(const CSimConnection& connection) { return static_cast<SOCKET>(connection.m_nHandle); }

sockaddr_in Ipv4Address(uint32_t dwHost, uint16_t nPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  address.sin_addr.S_un.S_addr = htonl(dwHost);
  return address;
}

SOCKET NonBlockingSocket() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  u_long nOn = 1;
  // Non-blocking: select does the waiting, a call never holds the loop.
  ioctlsocket(s, FIONBIO, &nOn);
  // Not inherited by programs started later.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

void NoDelay(SOCKET s) {
  const BOOL bOn = TRUE;
  // Answers are small and go out at once, not held back to be joined.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn), sizeof bOn);
}

class CSimulator {
 public:
  // Ctrl+C and the like are taken from the start; the loop looks at the flag.
  explicit CSimulator(const CSimOptions& options);
  ~CSimulator();

  int Run();

 private:
  const CSimOptions& Options() const { return m_session.Options(); }
  // The channel of the options; true when it cannot be opened (said why).
  bool OpenChannel();
  bool OpenSerial();
  // Reads what the port's queue holds, stamped with its arrival time, and
  // writes the answer bytes that are due; true when the line failed.
  bool ServeLine();
  bool SendDueBytes();
  // Waits until a byte arrives, the session's next moment comes or the end
  // is requested; true when the port failed.
  bool WaitOnLine();
  void StartDial();
  void FinishDial();
  bool OpenListener();
  void AcceptConnection();
  // As on POSIX: true when the connection has ended or failed.
  bool ServeConnection(CSimConnection& connection);
  bool Flush(CSimConnection& connection);
  void CloseConnection(size_t nIndex);

  CSimSession m_session;
  bool m_bSockets = false;
  SOCKET m_listener = INVALID_SOCKET;
  SOCKET m_dial = INVALID_SOCKET;
  HANDLE m_hLine = INVALID_HANDLE_VALUE;
  // The line's waits: a byte arriving (the port's EV_RXCHAR, overlapped), the
  // next moment the session named, and the request to end.
  OVERLAPPED m_rxWait{};
  DWORD m_dwRxEvents = 0;
  bool m_bRxWaitPending = false;
  OVERLAPPED m_io{};  // the reads and writes, each waited for at once
  HANDLE m_hTimer = nullptr;
  bool m_bCoarseTimer = false;  // no high-resolution timer: the tick raised instead
};

CSimulator::CSimulator(const CSimOptions& options) : m_session(options, NowUs()) {
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
}

CSimulator::~CSimulator() {
  for (const CSimConnection& connection : m_session.Connections()) closesocket(SocketOf(connection));
  if (m_listener != INVALID_SOCKET) closesocket(m_listener);
  if (m_dial != INVALID_SOCKET) closesocket(m_dial);
  // Released once, after the last socket, as it was started once.
  if (m_bSockets) WSACleanup();
  if (m_hLine != INVALID_HANDLE_VALUE) CloseHandle(m_hLine);  // also ends the overlapped wait
  if (m_rxWait.hEvent) CloseHandle(m_rxWait.hEvent);
  if (m_io.hEvent) CloseHandle(m_io.hEvent);
  if (m_hTimer) CloseHandle(m_hTimer);
  // Gives back the finer tick that OpenSerial asked for.
  if (m_bCoarseTimer) timeEndPeriod(1);
}

bool CSimulator::OpenSerial() {
  // "COMn" as the tester names it, or a device path as it stands.
  std::string strDevice = Options().m_strTarget;
  if (strDevice.rfind("COM", 0) == 0) strDevice = "\\\\.\\" + strDevice;
  // Exclusive (no sharing), as every program opens a COM port.
  // Overlapped, so that the loop waits for an arriving byte, its timer and
  // the request to end at once.
  m_hLine = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (m_hLine == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "lindrel-sim: cannot open %s (error %lu)\n", Options().m_strTarget.c_str(), GetLastError());
    return true;
  }
  // Manual-reset events, as overlapped I/O wants them.
  m_rxWait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Frames end at silences of a few milliseconds and paced bytes are due a
  // character time apart: the wake-ups need a timer finer than the default
  // tick of 15.6 ms. Where the system has no high-resolution timer, the tick
  // itself is raised to 1 ms while the line is open.
  m_hTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (!m_hTimer) {
    m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    m_bCoarseTimer = true;
    timeBeginPeriod(1);
  }
  if (!m_rxWait.hEvent || !m_io.hEvent || !m_hTimer) {
    std::fprintf(stderr, "lindrel-sim: cannot wait on %s (error %lu)\n", Options().m_strTarget.c_str(), GetLastError());
    return true;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The port's state as it is, so that fields we do not set keep their values.
  GetCommState(m_hLine, &dcb);
  const SSerialLineSettings& line = Options().m_serial;
  dcb.BaudRate = line.nBaudRate;
  dcb.fBinary = 1;
  dcb.fParity = line.parity != SerialParity::None;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = static_cast<BYTE>(line.nDataBits);
  dcb.Parity = line.parity == SerialParity::Odd ? ODDPARITY : line.parity == SerialParity::Even ? EVENPARITY : NOPARITY;
  dcb.StopBits = line.nStopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  if (!SetCommState(m_hLine, &dcb)) {
    std::fprintf(stderr, "lindrel-sim: cannot set up %s\n", Options().m_strTarget.c_str());
    return true;
  }
  // Reads return at once with what has arrived: the loop stamps the bytes.
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
  SetCommTimeouts(m_hLine, &timeouts);
  // Whatever the port held from before is not a request to us.
  PurgeComm(m_hLine, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  // The one event the loop waits for on the port: a byte has arrived.
  SetCommMask(m_hLine, EV_RXCHAR);
  m_session.LineOpened(Options().m_strTarget);
  return false;
}

bool CSimulator::ServeLine() {
  m_session.TakeLineBytes({}, NowUs());
  for (;;) {
    COMSTAT status{};
    DWORD dwErrors = 0;
    // Only what the port's queue holds is asked for, so that the read ends at
    // once whatever a driver makes of the time-outs of an overlapped read.
    if (!ClearCommError(m_hLine, &dwErrors, &status)) return true;
    if (status.cbInQue == 0) break;
    uint8_t arrChunk[kReadChunk];
    const DWORD nWant = std::min<DWORD>(status.cbInQue, sizeof arrChunk);
    DWORD nRead = 0;
    if (!ReadFile(m_hLine, arrChunk, nWant, nullptr, &m_io) && GetLastError() != ERROR_IO_PENDING) return true;
    if (!GetOverlappedResult(m_hLine, &m_io, &nRead, TRUE)) return true;
    if (nRead == 0) break;
    m_session.TakeLineBytes(std::span(arrChunk, nRead), NowUs());
  }
  return SendDueBytes();
}

bool CSimulator::SendDueBytes() {
  const std::span<const uint8_t> due = m_session.DueLineBytes(NowUs());
  if (due.empty()) return false;
  DWORD nWritten = 0;
  // The driver queues the bytes and the port sends them at the line's rate.
  if (!WriteFile(m_hLine, due.data(), static_cast<DWORD>(due.size()), nullptr, &m_io) &&
      GetLastError() != ERROR_IO_PENDING) {
    return true;
  }
  if (!GetOverlappedResult(m_hLine, &m_io, &nWritten, TRUE)) return true;
  m_session.LineWritten(nWritten, NowUs());
  return false;
}

bool CSimulator::WaitOnLine() {
  if (!m_bRxWaitPending) {
    // Completes at once when bytes came meanwhile: serve them first.
    if (WaitCommEvent(m_hLine, &m_dwRxEvents, &m_rxWait)) return false;
    if (GetLastError() != ERROR_IO_PENDING) return true;
    m_bRxWaitPending = true;
  }
  COMSTAT status{};
  DWORD dwErrors = 0;
  // A byte that came between the last read and the wait may not count as an
  // event on every driver: what the queue holds is served without waiting.
  if (ClearCommError(m_hLine, &dwErrors, &status) && status.cbInQue > 0) return false;
  // Not every driver reports the arrival of a byte at once (Wine's ports on
  // a pseudo-terminal take tens of milliseconds): the queue is looked at
  // every millisecond too, as it always was.
  const uint64_t nNowUs = NowUs();
  const uint64_t nWakeUs = std::min(m_session.NextWakeUs(), nNowUs + kLineSliceUs);
  // Relative, in 100 ns units; the deadline itself is absolute, so a wake-up
  // early or late does not shift what follows.
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(nWakeUs > nNowUs ? (nWakeUs - nNowUs) * 10u : 0u) - 1;
  SetWaitableTimer(m_hTimer, &due, 0, nullptr, nullptr, FALSE);
  const HANDLE handles[] = {ShutdownEvent(), m_rxWait.hEvent, m_hTimer};
  const DWORD dwWoken = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
  if (dwWoken == WAIT_OBJECT_0 + 1) {
    DWORD dwIgnored = 0;
    m_bRxWaitPending = false;
    // A wait that the driver gave up (as Wine does when the port is read)
    // is simply made again.
    if (!GetOverlappedResult(m_hLine, &m_rxWait, &dwIgnored, FALSE) && GetLastError() != ERROR_OPERATION_ABORTED) {
      return true;
    }
  }
  return dwWoken == WAIT_FAILED;
}

bool CSimulator::OpenChannel() {
  const EChannel eChannel = Options().m_eChannel;
  if (eChannel == EChannel::kRtu) return OpenSerial();
  if (eChannel == EChannel::kTcpListen) return OpenListener();
  if (eChannel != EChannel::kTcpConnect) return true;
  StartDial();
  return false;
}

void CSimulator::StartDial() {
  m_session.DialStarted();
  const sockaddr_in address = Ipv4Address(Options().m_dwHost, Options().m_nPort);
  m_dial = NonBlockingSocket();
  // A connect in progress shows as the socket turning writable (or failed) in
  // select.
  if (m_dial != INVALID_SOCKET && (connect(m_dial, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                                   WSAGetLastError() == WSAEWOULDBLOCK)) {
    return;  // FinishDial when the socket turns writable or fails
  }
  if (m_dial != INVALID_SOCKET) closesocket(m_dial);
  m_dial = INVALID_SOCKET;
  m_session.DialFailed(NowUs());
}

void CSimulator::FinishDial() {
  int nError = 0;
  int nSize = sizeof nError;
  // How the attempt ended: refused or timed out shows here, not in connect.
  if (getsockopt(m_dial, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nSize) != 0 || nError != 0) {
    closesocket(m_dial);
    m_dial = INVALID_SOCKET;
    m_session.DialFailed(NowUs());
    return;
  }
  NoDelay(m_dial);
  m_session.Dialed(static_cast<intptr_t>(std::exchange(m_dial, INVALID_SOCKET)));
}

bool CSimulator::OpenListener() {
  sockaddr_in address = Ipv4Address(Options().m_dwHost, Options().m_nPort);
  m_listener = NonBlockingSocket();
  if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, 5) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot listen on %s:%u (error %d)\n", Options().m_strHost.c_str(),
                 static_cast<unsigned>(Options().m_nPort), WSAGetLastError());
    return true;
  }
  // The port the system picked for port 0, for the ready line.
  int nSize = sizeof address;
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nSize);
  m_session.SetPort(ntohs(address.sin_port));
  return false;
}

void CSimulator::AcceptConnection() {
  sockaddr_in peer{};
  int nSize = sizeof peer;
  const SOCKET s = accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &nSize);
  if (s == INVALID_SOCKET) return;
  u_long nOn = 1;
  // An accepted socket does not take the listener's mode on every Windows.
  ioctlsocket(s, FIONBIO, &nOn);
  NoDelay(s);
  const std::string strPeer = FormatIPv4(ntohl(peer.sin_addr.S_un.S_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
  m_session.Accepted(static_cast<intptr_t>(s), strPeer);
}

bool CSimulator::ServeConnection(CSimConnection& connection) {
  char arrChunk[kReadChunk];
  // Whatever the connection holds, up to a chunk; select said it is there.
  const int nRead = recv(SocketOf(connection), arrChunk, sizeof arrChunk, 0);
  if (nRead == 0 || (nRead < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return true;
  const auto* pBytes = reinterpret_cast<const uint8_t*>(arrChunk);
  if (nRead > 0 && m_session.TakeTcpBytes(connection, std::span(pBytes, static_cast<size_t>(nRead)), NowUs())) {
    return true;
  }
  return Flush(connection);
}

bool CSimulator::Flush(CSimConnection& connection) {
  while (!connection.m_vecOutput.empty()) {
    // Non-blocking: what the socket cannot take now waits for select.
    const int n = send(SocketOf(connection), reinterpret_cast<const char*>(connection.m_vecOutput.data()),
                       static_cast<int>(connection.m_vecOutput.size()), 0);
    if (n < 0) return WSAGetLastError() != WSAEWOULDBLOCK;
    connection.Sent(static_cast<size_t>(n));
  }
  return false;
}

void CSimulator::CloseConnection(size_t nIndex) {
  closesocket(SocketOf(m_session.Connections()[nIndex]));
  m_session.Closed(nIndex, NowUs());
}

int CSimulator::Run() {
  if (Options().m_eChannel == EChannel::kPty) {
    std::fprintf(stderr, "lindrel-sim: --pty needs pseudo-terminals, which Windows lacks; use --rtu COMn\n");
    return 1;
  }
  if (Options().m_eChannel == EChannel::kTcpListen || Options().m_eChannel == EChannel::kTcpConnect) {
    WSADATA data{};
    // Windows Sockets must be started before the first socket.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      std::fprintf(stderr, "lindrel-sim: cannot start Windows Sockets\n");
      return 1;
    }
    m_bSockets = true;
  }
  if (OpenChannel()) return 1;
  m_session.AnnounceReady();

  const bool bLine = m_hLine != INVALID_HANDLE_VALUE;
  std::vector<CSimConnection>& vecConnections = m_session.Connections();
  while (!IsShutdownRequested()) {
    if (m_session.DialDue(NowUs())) StartDial();
    if (bLine) {
      if (ServeLine()) {
        std::fprintf(stderr, "lindrel-sim: the line failed (error %lu)\n", GetLastError());
        return 1;
      }
      if (WaitOnLine()) {
        std::fprintf(stderr, "lindrel-sim: the line failed (error %lu)\n", GetLastError());
        return 1;
      }
      continue;
    }

    m_session.ReleaseDue(NowUs());
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const CSimConnection& connection : vecConnections) {
      FD_SET(SocketOf(connection), &readable);
      if (!connection.m_vecOutput.empty()) FD_SET(SocketOf(connection), &writable);
    }
    if (m_listener != INVALID_SOCKET && m_session.CanAccept()) FD_SET(m_listener, &readable);
    if (m_dial != INVALID_SOCKET) {
      FD_SET(m_dial, &writable);
      FD_SET(m_dial, &failed);
    }
    // Short slices: the request to stop and the delayed answers are looked
    // at between them.
    timeval wait{0, static_cast<long>(kSocketSliceUs)};
    if (readable.fd_count + writable.fd_count + failed.fd_count == 0) {
      SleepEx(static_cast<DWORD>(kSocketSliceUs / 1000u), FALSE);
      continue;
    }
    if (select(0, &readable, &writable, &failed, &wait) < 0) {
      std::fprintf(stderr, "lindrel-sim: select failed (error %d)\n", WSAGetLastError());
      return 1;
    }
    // Backwards, so that closing one does not shift the ones still to visit.
    for (size_t i = vecConnections.size(); i-- > 0;) {
      CSimConnection& connection = vecConnections[i];
      if (FD_ISSET(SocketOf(connection), &readable) ? ServeConnection(connection) : Flush(connection)) {
        CloseConnection(i);
      }
    }
    if (m_listener != INVALID_SOCKET && FD_ISSET(m_listener, &readable)) AcceptConnection();
    if (m_dial != INVALID_SOCKET && (FD_ISSET(m_dial, &writable) || FD_ISSET(m_dial, &failed))) FinishDial();
  }
  m_session.Notice("%s, stopping", "interrupted");
  m_session.ReportLateness();
  return 0;
}

}  // namespace

// A COM port's driver judges the rate itself when the line is set up.
bool RefusesLineSettings(const SSerialLineSettings&) { return false; }

int RunSimulator(const CSimOptions& options) {
  CSimulator simulator(options);
  return simulator.Run();
}
