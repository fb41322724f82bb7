// TCP over IPv4 on Windows Sockets 2. Every socket is non-blocking and every
// wait is a select in short slices, so that the request to end the program
// cuts it short.
#include "TcpLink.h"

#include <atomic>
#include <cstring>

#include "Clock.h"
#include "Ipv4.h"
#include "WinApi.h"

namespace {

std::atomic<int> g_nSocketLibraryUsers{0};

// How often a wait looks at the request to end.
constexpr int64_t kWaitSliceMs = 10;

// Socket handles fit in 32 bits like every other handle, so the shared
// class's int holds one; INVALID_SOCKET becomes -1, "not open".
SOCKET ToSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s)); }

// A socket that is not inherited (a program started later must not hold the
// connection open or keep the port bound) and never blocks.
SOCKET PrepareSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return s;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nNonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nNonBlocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

SOCKET CreateStreamSocket() { return PrepareSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

void CloseSocket(int& fd) {
  if (fd < 0) return;
  closesocket(ToSocket(fd));
  fd = -1;
}

// Waits until the socket is readable (bWrite false) or writable, the deadline
// (MonotonicMs) passes or the end is requested. A failed connection counts as
// ready (select reports it among the exceptions). False unless ready.
bool WaitReady(int fd, bool bWrite, int64_t deadlineMs) {
  if (fd < 0) return false;
  const SOCKET s = ToSocket(fd);
  for (;;) {
    const int64_t remaining = deadlineMs - MonotonicMs();
    if (remaining <= 0 || IsShutdownRequested()) return false;
    const int64_t slice = remaining < kWaitSliceMs ? remaining : kWaitSliceMs;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_usec = static_cast<long>(slice * 1000);
    const int rc = select(0, bWrite ? nullptr : &ready, bWrite ? &ready : nullptr, &failed, &tv);
    if (rc < 0) return false;
    if (rc > 0) return true;
  }
}

}  // namespace

int SocketLibraryBalance() { return g_nSocketLibraryUsers.load(); }

bool CTcpLink::StartSocketLibrary() {
  if (m_bLibraryHeld) return false;
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return true;
  }
  g_nSocketLibraryUsers.fetch_add(1);
  m_bLibraryHeld = true;
  return false;
}

bool CTcpLink::Create() {
  CloseSocket(m_fd);
  m_held.Drop();
  m_fd = FromSocket(CreateStreamSocket());
  return m_fd < 0;
}

bool CTcpLink::SetTimeouts(uint32_t nMilliseconds) {
  if (m_fd < 0 && m_fdListen < 0) return true;
  // Kept by the link: the sockets never block, so the waits that honour the
  // time-outs are our own selects.
  m_nSendTimeoutMs = nMilliseconds;
  m_bTimeoutsSet = true;
  return false;
}

bool CTcpLink::Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  const SOCKET s = ToSocket(m_fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // The wait below, not the system's retries, decides how long an absent
  // module may take.
  const int rc = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) return true;
  if (rc != 0 && !WaitReady(m_fd, true, MonotonicMs() + nWaitMs)) return true;
  // Ready also means "failed"; only a connection without a pending error and
  // with a peer is established.
  int nError = 0;
  int nLen = sizeof nError;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLen) != 0 || nError != 0) return true;
  sockaddr_in peer{};
  int nPeerLen = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0;
}

bool CTcpLink::CreateListener() {
  CloseSocket(m_fdListen);
  m_fdListen = FromSocket(CreateStreamSocket());
  if (m_fdListen < 0) return true;
  // No SO_REUSEADDR: on Windows it would let a second program take a port
  // that another already listens on. SO_EXCLUSIVEADDRUSE keeps even a program
  // that asks for SO_REUSEADDR off our port while we listen. A failure leaves
  // the listener as every socket is by default, still usable.
  BOOL bExclusive = TRUE;
  setsockopt(ToSocket(m_fdListen), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive),
             sizeof bExclusive);
  return false;
}

bool CTcpLink::Listen(uint16_t nPort, int nBacklog) {
  if (m_fdListen < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  if (bind(ToSocket(m_fdListen), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(ToSocket(m_fdListen), nBacklog) != 0;
}

uint16_t CTcpLink::ListeningPort() const {
  if (m_fdListen < 0) return 0;
  sockaddr_in addr{};
  int nLen = sizeof addr;
  if (getsockname(ToSocket(m_fdListen), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool CTcpLink::WaitForConnection(uint32_t nWaitMs) {
  if (m_fdListen < 0) return true;
  return !WaitReady(m_fdListen, false, MonotonicMs() + nWaitMs);
}

bool CTcpLink::Accept(std::string& strPeer) {
  if (m_fdListen < 0) return true;
  sockaddr_in peer{};
  int nLen = sizeof peer;
  // The listener does not block, so a connection that went away after the
  // wait reported it fails here instead of blocking until the next one.
  const SOCKET s = PrepareSocket(accept(ToSocket(m_fdListen), reinterpret_cast<sockaddr*>(&peer), &nLen));
  if (s == INVALID_SOCKET) return true;
  strPeer = FormatIPv4(ntohl(peer.sin_addr.s_addr));
  CloseSocket(m_fd);
  m_held.Drop();
  m_fd = FromSocket(s);
  return false;
}

size_t CTcpLink::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || !pData || nLength == 0) return 0;
  const int64_t deadline = MonotonicMs() + (m_bTimeoutsSet ? m_nSendTimeoutMs : 0);
  size_t nSent = 0;
  while (nSent < nLength) {
    // No signal on Windows for a connection the peer has closed: the send fails.
    const int n =
        send(ToSocket(m_fd), reinterpret_cast<const char*>(pData + nSent), static_cast<int>(nLength - nSent), 0);
    if (n > 0) {
      nSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) break;
    if (!WaitReady(m_fd, true, deadline)) break;
  }
  return nSent;
}

size_t CTcpLink::DrainSystemInput() {
  // Only what is there now: a module that sends without pause must not keep
  // us here.
  u_long nWaiting = 0;
  if (ioctlsocket(ToSocket(m_fd), FIONREAD, &nWaiting) != 0 || nWaiting == 0) return 0;
  size_t nDropped = 0;
  char scratch[4096];
  while (nDropped < nWaiting) {
    size_t nWant = nWaiting - nDropped;
    if (nWant > sizeof scratch) nWant = sizeof scratch;
    const int n = recv(ToSocket(m_fd), scratch, static_cast<int>(nWant), 0);
    if (n <= 0) break;
    nDropped += static_cast<size_t>(n);
  }
  return nDropped;
}

CLink::ERead CTcpLink::ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0) return ERead::kEnd;
  if (m_held.Any()) {
    nRead = m_held.Take(pBuffer, nMax);
    return ERead::kBytes;
  }
  // As much as is there, whatever the rule asked for: the rest is handed out
  // from the link's buffer without another call.
  const int n =
      recv(ToSocket(m_fd), reinterpret_cast<char*>(m_held.Room()), static_cast<int>(CHeldInput::Capacity()), 0);
  if (n > 0) {
    m_held.Filled(static_cast<size_t>(n));
    nRead = m_held.Take(pBuffer, nMax);
    return ERead::kBytes;
  }
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return ERead::kNothingYet;
  // 0: the module closed the connection; anything else: it is broken.
  return ERead::kEnd;
}

bool CTcpLink::WaitReadable(int64_t deadlineMs) {
  // Bytes the link holds are there already, and must not wait for more.
  if (m_held.Any()) return true;
  return WaitReady(m_fd, false, deadlineMs);
}

void CTcpLink::Close() {
  // The connection goes before its listener, so a module waiting in the
  // listen queue never gets taken by a close in between.
  CloseSocket(m_fd);
  CloseSocket(m_fdListen);
  m_held.Drop();
  m_bTimeoutsSet = false;
  if (m_bLibraryHeld) {
    m_bLibraryHeld = false;
    g_nSocketLibraryUsers.fetch_sub(1);
    WSACleanup();
  }
}
