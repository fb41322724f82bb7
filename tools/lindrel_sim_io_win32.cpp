// lindrel-sim's channels on Windows: Modbus TCP (listening or dialing) over
// Windows Sockets and Modbus RTU on a COM port, in one thread that looks at
// its sockets with select and at the port's queue every millisecond. What the
// module makes of the bytes is the session's, as on Linux; here they are only
// read, stamped and written. Pseudo-terminals have no Windows counterpart:
// --pty is refused.
#include <algorithm>
#include <atomic>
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
constexpr uint64_t kSocketSliceUs = 10000;

std::atomic<bool> g_bStop{false};

void OnStop(int nSignal) {
  g_bStop.store(true);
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
  void StartDial();
  void FinishDial();
  bool OpenListener();
  void AcceptConnection();
  // As on POSIX: true when the connection has ended or failed.
  bool ServeConnection(CSimConnection& connection);
  bool Flush(CSimConnection& connection);
  void CloseConnection(size_t nIndex);

  CSimSession m_session;
  uint32_t m_dwHost = 0;  // --tcp-listen's and --tcp-connect's host
  bool m_bSockets = false;
  SOCKET m_listener = INVALID_SOCKET;
  SOCKET m_dial = INVALID_SOCKET;
  HANDLE m_hLine = INVALID_HANDLE_VALUE;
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
  if (m_hLine != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hLine);
    // Gives back the finer timer that OpenSerial asked for.
    timeEndPeriod(1);
  }
}

bool CSimulator::OpenSerial() {
  // "COMn" as the tester names it, or a device path as it stands.
  std::string strDevice = Options().m_strTarget;
  if (strDevice.rfind("COM", 0) == 0) strDevice = "\\\\.\\" + strDevice;
  // Exclusive (no sharing), as every program opens a COM port.
  m_hLine = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (m_hLine == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "lindrel-sim: cannot open %s (error %lu)\n", Options().m_strTarget.c_str(), GetLastError());
    return true;
  }
  // The loop looks at the port every millisecond: without a finer timer a
  // millisecond's sleep lasts a whole default tick.
  timeBeginPeriod(1);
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
  m_session.LineOpened(Options().m_strTarget);
  return false;
}

bool CSimulator::ServeLine() {
  m_session.TakeLineBytes({}, NowUs());
  for (;;) {
    uint8_t arrChunk[kReadChunk];
    DWORD nRead = 0;
    // Returns at once with what the port's queue holds (the time-outs above).
    if (!ReadFile(m_hLine, arrChunk, sizeof arrChunk, &nRead, nullptr)) return true;
    if (nRead == 0) break;
    m_session.TakeLineBytes(std::span(arrChunk, nRead), NowUs());
    if (nRead < sizeof arrChunk) break;
  }
  return SendDueBytes();
}

bool CSimulator::SendDueBytes() {
  const std::span<const uint8_t> due = m_session.DueLineBytes(NowUs());
  if (due.empty()) return false;
  DWORD nWritten = 0;
  // The driver queues the bytes and the port sends them at the line's rate.
  if (!WriteFile(m_hLine, due.data(), static_cast<DWORD>(due.size()), &nWritten, nullptr)) return true;
  m_session.LineWritten(nWritten, NowUs());
  return false;
}

bool CSimulator::OpenChannel() {
  const EChannel eChannel = Options().m_eChannel;
  if (eChannel == EChannel::kRtu) return OpenSerial();
  // A dialing module's host was never checked: one that is no address dials
  // 0.0.0.0.
  if (ParseIPv4(Options().m_strHost.c_str(), m_dwHost) && eChannel == EChannel::kTcpListen) {
    std::fprintf(stderr, "lindrel-sim: bad IPv4 address %s\n", Options().m_strHost.c_str());
    return true;
  }
  if (eChannel == EChannel::kTcpListen) return OpenListener();
  if (eChannel != EChannel::kTcpConnect) return true;
  StartDial();
  return false;
}

void CSimulator::StartDial() {
  m_session.DialStarted();
  const sockaddr_in address = Ipv4Address(m_dwHost, Options().m_nPort);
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
  sockaddr_in address = Ipv4Address(m_dwHost, Options().m_nPort);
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
  while (!g_bStop.load()) {
    if (m_session.DialDue(NowUs())) StartDial();
    if (bLine) {
      if (ServeLine()) {
        std::fprintf(stderr, "lindrel-sim: the line failed (error %lu)\n", GetLastError());
        return 1;
      }
      // The port gives no wake-up that select could wait for: look again soon.
      SleepEx(static_cast<DWORD>(kLineSliceUs / 1000u), FALSE);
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
