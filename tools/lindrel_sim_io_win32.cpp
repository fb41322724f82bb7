// lindrel-sim's channels on Windows: Modbus TCP (listening or dialing) over
// Windows Sockets and Modbus RTU on a COM port, in one thread that looks at
// its sockets with select and at the port's queue every millisecond. The
// Modbus logic, the framing by silences and the pacing of answers are the
// same pure functions as on Linux. Pseudo-terminals have no Windows
// counterpart: --pty is refused.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "lindrel_sim_io.h"

namespace {

constexpr size_t kMaxConnections = 8;
constexpr uint64_t kRedialMs = 200;
constexpr size_t kReadChunk = 512;
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr uint64_t kLineSliceUs = 1000;
constexpr uint64_t kSocketSliceUs = 10000;

std::atomic<bool> g_bStop{false};

void OnStop(int nSignal) {
  g_bStop.store(true);
  std::signal(nSignal, OnStop);  // Windows forgets the handler once it ran
}

uint64_t NowUs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency);
}

uint64_t NowMs() { return NowUs() / 1000u; }

class CDelayedReply {
 public:
  uint64_t m_nDueMs = 0;
  std::vector<uint8_t> m_vecBytes;
};

class CConnection {
 public:
  SOCKET m_socket = INVALID_SOCKET;
  std::vector<uint8_t> m_vecInput;
  std::vector<uint8_t> m_vecOutput;
  std::deque<CDelayedReply> m_queDelayed;
  std::string m_strPeer;
};

SOCKET NonBlockingSocket() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  u_long nOn = 1;
  ioctlsocket(s, FIONBIO, &nOn);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

void NoDelay(SOCKET s) {
  const BOOL bOn = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn), sizeof bOn);
}

class CSimulator {
 public:
  explicit CSimulator(const CSimOptions& options)
      : m_options(options),
        m_engine(options.m_nAddress, options.m_bAnimate, options.m_faults),
        m_framer(FrameSilenceUs(options.m_serial)) {
    m_options.m_pacing.m_line = options.m_serial;
  }
  ~CSimulator();

  int Run();

 private:
  bool OpenSerial();
  bool OpenListener();
  void StartDial();
  void FinishDial();
  void AcceptConnection();
  bool ServeConnection(CConnection& connection);
  bool Flush(CConnection& connection);
  void Reply(CConnection& connection, const uint8_t* pReply, size_t nLength);
  void ReleaseDue(CConnection& connection, uint64_t nNowMs);
  void CloseConnection(size_t nIndex);
  bool ServeLine(uint64_t nNowUs);
  void TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs);
  bool SendDueBytes(uint64_t nNowUs);
  void Notice(const char* pszFormat, const char* pszText) const;
  void DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const;

  CSimOptions m_options;
  CSimEngine m_engine;
  uint64_t m_nStartMs = NowMs();
  bool m_bSockets = false;
  SOCKET m_listener = INVALID_SOCKET;
  SOCKET m_dial = INVALID_SOCKET;
  uint64_t m_nRedialAtMs = 0;
  std::vector<CConnection> m_vecConnections;
  HANDLE m_hLine = INVALID_HANDLE_VALUE;
  CRtuFramer m_framer;
  CLineReply m_lineReply;
  uint32_t m_nLineReplies = 0;
};

CSimulator::~CSimulator() {
  for (CConnection& connection : m_vecConnections) closesocket(connection.m_socket);
  if (m_listener != INVALID_SOCKET) closesocket(m_listener);
  if (m_dial != INVALID_SOCKET) closesocket(m_dial);
  if (m_bSockets) WSACleanup();
  if (m_hLine != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hLine);
    timeEndPeriod(1);
  }
}

void CSimulator::Notice(const char* pszFormat, const char* pszText) const {
  if (m_options.m_nVerbosity < 1) return;
  std::fputs("lindrel-sim: ", stderr);
  std::fprintf(stderr, pszFormat, pszText);
  std::fputc('\n', stderr);
}

void CSimulator::DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const {
  if (m_options.m_nVerbosity < 2) return;
  std::fprintf(stderr, "%s", pszDirection);
  for (size_t i = 0; i < nLength; ++i) std::fprintf(stderr, " %02X", pBytes[i]);
  std::fputc('\n', stderr);
}

bool CSimulator::OpenSerial() {
  // "COMn" as the tester names it, or a device path as it stands.
  std::string strDevice = m_options.m_strTarget;
  if (strDevice.rfind("COM", 0) == 0) strDevice = "\\\\.\\" + strDevice;
  m_hLine = CreateFileA(strDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (m_hLine == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "lindrel-sim: cannot open %s (error %lu)\n", m_options.m_strTarget.c_str(), GetLastError());
    return true;
  }
  timeBeginPeriod(1);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(m_hLine, &dcb);
  const SSerialLineSettings& line = m_options.m_serial;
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
    std::fprintf(stderr, "lindrel-sim: cannot set up %s\n", m_options.m_strTarget.c_str());
    return true;
  }
  // Reads return at once with what has arrived: the loop stamps the bytes.
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
  SetCommTimeouts(m_hLine, &timeouts);
  PurgeComm(m_hLine, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  return false;
}

bool CSimulator::OpenListener() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_options.m_nPort);
  if (inet_pton(AF_INET, m_options.m_strHost.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "lindrel-sim: bad IPv4 address %s\n", m_options.m_strHost.c_str());
    return true;
  }
  m_listener = NonBlockingSocket();
  if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, 5) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot listen on %s:%u (error %d)\n", m_options.m_strHost.c_str(),
                 static_cast<unsigned>(m_options.m_nPort), WSAGetLastError());
    return true;
  }
  int nSize = sizeof address;
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nSize);
  m_options.m_nPort = ntohs(address.sin_port);
  return false;
}

void CSimulator::StartDial() {
  m_nRedialAtMs = 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_options.m_nPort);
  inet_pton(AF_INET, m_options.m_strHost.c_str(), &address.sin_addr);
  m_dial = NonBlockingSocket();
  if (m_dial != INVALID_SOCKET && (connect(m_dial, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                                   WSAGetLastError() == WSAEWOULDBLOCK)) {
    return;  // FinishDial when the socket turns writable or fails
  }
  if (m_dial != INVALID_SOCKET) closesocket(m_dial);
  m_dial = INVALID_SOCKET;
  m_nRedialAtMs = NowMs() + kRedialMs;
}

void CSimulator::FinishDial() {
  int nError = 0;
  int nSize = sizeof nError;
  if (getsockopt(m_dial, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nSize) != 0 || nError != 0) {
    closesocket(m_dial);
    m_dial = INVALID_SOCKET;
    m_nRedialAtMs = NowMs() + kRedialMs;
    return;
  }
  NoDelay(m_dial);
  CConnection connection;
  connection.m_socket = m_dial;
  connection.m_strPeer = m_options.m_strTarget;
  m_dial = INVALID_SOCKET;
  m_vecConnections.push_back(std::move(connection));
  Notice("connected to %s", m_options.m_strTarget.c_str());
}

void CSimulator::AcceptConnection() {
  sockaddr_in peer{};
  int nSize = sizeof peer;
  const SOCKET s = accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &nSize);
  if (s == INVALID_SOCKET) return;
  u_long nOn = 1;
  ioctlsocket(s, FIONBIO, &nOn);
  NoDelay(s);
  char szPeer[64] = {};
  inet_ntop(AF_INET, &peer.sin_addr, szPeer, sizeof szPeer);
  CConnection connection;
  connection.m_socket = s;
  connection.m_strPeer = std::string(szPeer) + ":" + std::to_string(ntohs(peer.sin_port));
  Notice("connection from %s", connection.m_strPeer.c_str());
  m_vecConnections.push_back(std::move(connection));
}

void CSimulator::CloseConnection(size_t nIndex) {
  Notice("connection to %s closed", m_vecConnections[nIndex].m_strPeer.c_str());
  closesocket(m_vecConnections[nIndex].m_socket);
  m_vecConnections.erase(m_vecConnections.begin() + static_cast<std::ptrdiff_t>(nIndex));
  if (m_options.m_eChannel == EChannel::kTcpConnect) m_nRedialAtMs = NowMs() + kRedialMs;
}

void CSimulator::Reply(CConnection& connection, const uint8_t* pReply, size_t nLength) {
  if (connection.m_vecOutput.size() + connection.m_queDelayed.size() * kMaxTcpFrame > kMaxPendingOutput) {
    Notice("%s does not read; answer dropped", connection.m_strPeer.c_str());
    return;
  }
  if (m_options.m_faults.m_nDelayMs == 0) {
    DumpFrame("<-", pReply, nLength);
    connection.m_vecOutput.insert(connection.m_vecOutput.end(), pReply, pReply + nLength);
    return;
  }
  CDelayedReply delayed;
  delayed.m_nDueMs = NowMs() + m_options.m_faults.m_nDelayMs;
  delayed.m_vecBytes.assign(pReply, pReply + nLength);
  connection.m_queDelayed.push_back(std::move(delayed));
}

void CSimulator::ReleaseDue(CConnection& connection, uint64_t nNowMs) {
  while (!connection.m_queDelayed.empty() && connection.m_queDelayed.front().m_nDueMs <= nNowMs) {
    const std::vector<uint8_t>& bytes = connection.m_queDelayed.front().m_vecBytes;
    DumpFrame("<-", bytes.data(), bytes.size());
    connection.m_vecOutput.insert(connection.m_vecOutput.end(), bytes.begin(), bytes.end());
    connection.m_queDelayed.pop_front();
  }
}

bool CSimulator::Flush(CConnection& connection) {
  while (!connection.m_vecOutput.empty()) {
    const int n = send(connection.m_socket, reinterpret_cast<const char*>(connection.m_vecOutput.data()),
                       static_cast<int>(connection.m_vecOutput.size()), 0);
    if (n < 0) return WSAGetLastError() != WSAEWOULDBLOCK;
    connection.m_vecOutput.erase(connection.m_vecOutput.begin(), connection.m_vecOutput.begin() + n);
  }
  return false;
}

bool CSimulator::ServeConnection(CConnection& connection) {
  char arrChunk[kReadChunk];
  const int nRead = recv(connection.m_socket, arrChunk, sizeof arrChunk, 0);
  if (nRead == 0) return true;
  if (nRead < 0) return WSAGetLastError() != WSAEWOULDBLOCK;
  connection.m_vecInput.insert(connection.m_vecInput.end(), arrChunk, arrChunk + nRead);
  uint8_t arrReply[kMaxTcpFrame];
  const ETransport eTransport = m_options.m_eTcpTransport;
  for (;;) {
    const SStreamRequest next = NextStreamRequest(eTransport, connection.m_vecInput);
    if (next.nSkip > 0) {
      DumpFrame("?? dropped", connection.m_vecInput.data(), next.nSkip);
      connection.m_vecInput.erase(connection.m_vecInput.begin(),
                                  connection.m_vecInput.begin() + static_cast<std::ptrdiff_t>(next.nSkip));
    }
    if (next.eKind == EFrameScan::kIncomplete) break;
    if (next.eKind == EFrameScan::kGarbage) {
      Notice("%s sent a malformed header", connection.m_strPeer.c_str());
      return true;
    }
    const std::span<const uint8_t> input(connection.m_vecInput);
    DumpFrame("->", connection.m_vecInput.data(), next.nLength);
    const uint32_t nElapsedMs = static_cast<uint32_t>(NowMs() - m_nStartMs);
    const size_t nReply = m_engine.HandleRequest(eTransport, input.first(next.nLength), arrReply, nElapsedMs);
    connection.m_vecInput.erase(connection.m_vecInput.begin(),
                                connection.m_vecInput.begin() + static_cast<std::ptrdiff_t>(next.nLength));
    if (nReply != 0) {
      Reply(connection, arrReply, nReply);
    } else {
      DumpFrame("<- (no answer)", nullptr, 0);
    }
  }
  return Flush(connection);
}

bool CSimulator::ServeLine(uint64_t nNowUs) {
  CRtuFrame ended;
  if (FeedRtuBytes(m_framer, {}, nNowUs, ended)) TakeLineFrame(ended, nNowUs);
  for (;;) {
    uint8_t arrChunk[kReadChunk];
    DWORD nRead = 0;
    if (!ReadFile(m_hLine, arrChunk, sizeof arrChunk, &nRead, nullptr)) return true;
    if (nRead == 0) break;
    const uint64_t nArrivedUs = NowUs();
    if (FeedRtuBytes(m_framer, std::span(arrChunk, nRead), nArrivedUs, ended)) TakeLineFrame(ended, nArrivedUs);
    if (nRead < sizeof arrChunk) break;
  }
  return SendDueBytes(NowUs());
}

void CSimulator::TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs) {
  if (!frame.IsValid()) {
    DumpFrame("?? dropped", frame.m_arrBytes.data(), frame.m_nLength);
    return;
  }
  DumpFrame("->", frame.m_arrBytes.data(), frame.m_nLength);
  // Half duplex: while the module is answering it is not listening.
  if (m_lineReply.IsPending() && !m_options.m_pacing.m_bFullDuplex) {
    DumpFrame("?? busy answering, dropped", nullptr, 0);
    return;
  }
  uint8_t arrReply[kMaxTcpFrame];
  const uint32_t nElapsedMs = static_cast<uint32_t>(NowMs() - m_nStartMs);
  const size_t nReply = m_engine.HandleRequest(ETransport::kRtu, frame.Bytes(), arrReply, nElapsedMs);
  if (nReply == 0) {
    DumpFrame("<- (no answer)", nullptr, 0);
    return;
  }
  DumpFrame("<-", arrReply, nReply);
  // Full duplex: an answer still going out is finished first, the way a
  // device's send queue empties.
  const uint64_t nStartUs =
      std::max(ReplyStartUs(m_options.m_pacing, frame, nNowUs, uint64_t{m_options.m_faults.m_nDelayMs} * 1000u),
               m_lineReply.FreeAtUs());
  uint64_t arrDueUs[kMaxTcpFrame];
  const std::span<uint64_t> dueUs(arrDueUs, nReply);
  ScheduleReply(m_options.m_pacing, nStartUs, ++m_nLineReplies, dueUs);
  m_lineReply.Queue({arrReply, nReply}, dueUs);
}

bool CSimulator::SendDueBytes(uint64_t nNowUs) {
  CLineReply& reply = m_lineReply;
  const size_t nDue = reply.DueCount(nNowUs);
  if (nDue == 0) return false;
  DWORD nWritten = 0;
  if (!WriteFile(m_hLine, reply.m_vecBytes.data() + reply.m_nSent, static_cast<DWORD>(nDue), &nWritten, nullptr))
    return true;
  reply.NoteWritten(nWritten, NowUs());
  return false;
}

int CSimulator::Run() {
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  if (m_options.m_eChannel == EChannel::kPty) {
    std::fprintf(stderr, "lindrel-sim: --pty needs pseudo-terminals, which Windows lacks; use --rtu COMn\n");
    return 1;
  }
  if (m_options.m_eChannel == EChannel::kTcpListen || m_options.m_eChannel == EChannel::kTcpConnect) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      std::fprintf(stderr, "lindrel-sim: cannot start Windows Sockets\n");
      return 1;
    }
    m_bSockets = true;
  }
  switch (m_options.m_eChannel) {
    case EChannel::kRtu:
      if (OpenSerial()) return 1;
      std::printf("lindrel-sim: serial line %s ready\n", m_options.m_strTarget.c_str());
      break;
    case EChannel::kTcpListen:
      if (OpenListener()) return 1;
      std::printf("lindrel-sim: listening on %s:%u\n", m_options.m_strHost.c_str(),
                  static_cast<unsigned>(m_options.m_nPort));
      break;
    case EChannel::kTcpConnect:
      std::printf("lindrel-sim: dialing %s\n", m_options.m_strTarget.c_str());
      StartDial();
      break;
    default:
      return 1;
  }
  std::fflush(stdout);

  const bool bLine = m_hLine != INVALID_HANDLE_VALUE;
  while (!g_bStop.load()) {
    const uint64_t nNowMs = NowMs();
    if (m_options.m_eChannel == EChannel::kTcpConnect && m_dial == INVALID_SOCKET && m_vecConnections.empty() &&
        nNowMs >= m_nRedialAtMs) {
      StartDial();
    }
    if (bLine) {
      if (ServeLine(NowUs())) {
        std::fprintf(stderr, "lindrel-sim: the line failed (error %lu)\n", GetLastError());
        return 1;
      }
      // The port gives no wake-up that select could wait for: look again soon.
      SleepEx(static_cast<DWORD>(kLineSliceUs / 1000u), FALSE);
      continue;
    }

    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (CConnection& connection : m_vecConnections) {
      ReleaseDue(connection, nNowMs);
      FD_SET(connection.m_socket, &readable);
      if (!connection.m_vecOutput.empty()) FD_SET(connection.m_socket, &writable);
    }
    if (m_listener != INVALID_SOCKET && m_vecConnections.size() < kMaxConnections) FD_SET(m_listener, &readable);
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
    for (size_t i = m_vecConnections.size(); i-- > 0;) {
      CConnection& connection = m_vecConnections[i];
      bool bClosed = false;
      if (FD_ISSET(connection.m_socket, &readable)) bClosed = ServeConnection(connection);
      if (!bClosed && !connection.m_vecOutput.empty()) bClosed = Flush(connection);
      if (bClosed) CloseConnection(i);
    }
    if (m_listener != INVALID_SOCKET && FD_ISSET(m_listener, &readable)) AcceptConnection();
    if (m_dial != INVALID_SOCKET && (FD_ISSET(m_dial, &writable) || FD_ISSET(m_dial, &failed))) FinishDial();
  }
  Notice("%s, stopping", "interrupted");
  if (m_hLine != INVALID_HANDLE_VALUE) {
    std::printf("lindrel-sim: answers %u, bytes late %llu, latest by %llu us\n", m_nLineReplies,
                static_cast<unsigned long long>(m_lineReply.m_nLateBytes),
                static_cast<unsigned long long>(m_lineReply.m_nWorstLateUs));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int RunSimulator(const CSimOptions& options) {
  CSimulator simulator(options);
  return simulator.Run();
}
