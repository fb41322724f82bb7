// TCP over IPv4 on Windows Sockets 2. Every wait is a select in short slices,
// so that the request to end the program cuts it short.
#include "TcpLink.h"

#include <atomic>
#include <utility>

#include "Clock.h"
#include "WinApi.h"

namespace {

std::atomic<int> g_nSocketLibraryUsers{0};

// How often a wait looks at the request to end.
constexpr uint32_t kWaitSliceMs = 50;

// Socket handles fit in 32 bits like every other handle, so the shared
// class's int holds one; INVALID_SOCKET becomes -1, "not open".
SOCKET ToSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(s)); }

bool SetBlocking(SOCKET s, bool bBlocking) {
  u_long nNonBlocking = bBlocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nNonBlocking) != 0;
}

bool SetSocketTimeouts(int fd, uint32_t nMilliseconds) {
  if (fd < 0) return true;
  // A DWORD of milliseconds, as Windows takes them.
  const DWORD ms = nMilliseconds;
  const char* p = reinterpret_cast<const char*>(&ms);
  if (setsockopt(ToSocket(fd), SOL_SOCKET, SO_SNDTIMEO, p, sizeof ms) != 0) return true;
  return setsockopt(ToSocket(fd), SOL_SOCKET, SO_RCVTIMEO, p, sizeof ms) != 0;
}

SOCKET CreateStreamSocket() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Not inherited: a program started later must not hold the connection open.
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// Waits up to nWaitMs for the socket to become readable (bWrite false) or
// writable; a failed connection counts as ready (it shows in exceptfds).
// False when the time ran out, the end was requested or select failed.
bool WaitReady(SOCKET s, bool bWrite, uint32_t nWaitMs) {
  const int64_t deadline = MonotonicMs() + nWaitMs;
  for (;;) {
    const int64_t remaining = deadline - MonotonicMs();
    if (remaining <= 0 || IsShutdownRequested()) return false;
    const uint32_t slice = remaining < kWaitSliceMs ? static_cast<uint32_t>(remaining) : kWaitSliceMs;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(slice / 1000);
    tv.tv_usec = static_cast<long>((slice % 1000) * 1000);
    const int rc = select(0, bWrite ? nullptr : &ready, bWrite ? &ready : nullptr, &failed, &tv);
    if (rc < 0) return false;
    if (rc > 0) return true;
  }
}

}  // namespace

bool SocketLibraryStartup() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return true;
  }
  g_nSocketLibraryUsers.fetch_add(1);
  return false;
}

bool SocketLibraryCleanup() {
  int n = g_nSocketLibraryUsers.load();
  while (n > 0) {
    if (g_nSocketLibraryUsers.compare_exchange_weak(n, n - 1)) {
      WSACleanup();
      return false;
    }
  }
  return true;
}

int SocketLibraryBalance() { return g_nSocketLibraryUsers.load(); }

uint32_t Ipv4AddressFromText(const char* pszText) { return ntohl(inet_addr(pszText)); }

CTcpLink::CTcpLink(CTcpLink&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

CTcpLink& CTcpLink::operator=(CTcpLink&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

bool CTcpLink::Create() {
  Close();
  m_fd = FromSocket(CreateStreamSocket());
  return m_fd < 0;
}

bool CTcpLink::SetTimeouts(uint32_t nMilliseconds) { return SetSocketTimeouts(m_fd, nMilliseconds); }

bool CTcpLink::Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  const SOCKET s = ToSocket(m_fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // Non-blocking for the connect only, so that the wait below, not the
  // system's retries, decides how long an absent module may take.
  if (SetBlocking(s, false)) return true;
  const int rc = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int nError = rc == 0 ? 0 : WSAGetLastError();
  if (SetBlocking(s, true)) return true;
  if (rc != 0 && nError != WSAEWOULDBLOCK) return true;
  if (rc != 0 && !WaitReady(s, true, nWaitMs)) return true;
  // Ready also means "failed"; only a connection without a pending error and
  // with a peer is established.
  int nSocketError = 0;
  int nLen = sizeof nSocketError;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nSocketError), &nLen) != 0 || nSocketError != 0)
    return true;
  sockaddr_in peer{};
  int nPeerLen = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0;
}

size_t CTcpLink::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || nLength == 0) return 0;
  const int n = send(ToSocket(m_fd), reinterpret_cast<const char*>(pData), static_cast<int>(nLength), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t CTcpLink::Receive(uint8_t* pBuffer, size_t nCapacity) {
  if (m_fd < 0 || nCapacity == 0) return 0;
  const int n = recv(ToSocket(m_fd), reinterpret_cast<char*>(pBuffer), static_cast<int>(nCapacity), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void CTcpLink::Close() {
  if (m_fd < 0) return;
  closesocket(ToSocket(m_fd));
  m_fd = -1;
}

CTcpListener::CTcpListener(CTcpListener&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

CTcpListener& CTcpListener::operator=(CTcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

bool CTcpListener::Create() {
  Close();
  const SOCKET s = CreateStreamSocket();
  if (s == INVALID_SOCKET) return true;
  // Non-blocking, so that accepting a connection that went away after the
  // wait reported it fails instead of blocking until the next one comes.
  SetBlocking(s, false);
  m_fd = FromSocket(s);
  return false;
}

bool CTcpListener::Listen(uint16_t nPort, int nBacklog) {
  if (m_fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  if (bind(ToSocket(m_fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(ToSocket(m_fd), nBacklog) != 0;
}

bool CTcpListener::SetTimeouts(uint32_t nMilliseconds) { return SetSocketTimeouts(m_fd, nMilliseconds); }

bool CTcpListener::WaitForConnection(uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  return !WaitReady(ToSocket(m_fd), false, nWaitMs);
}

bool CTcpListener::Accept(CTcpLink& link, std::string& strPeer) {
  if (m_fd < 0) return true;
  sockaddr_in peer{};
  int nLen = sizeof peer;
  const SOCKET s = accept(ToSocket(m_fd), reinterpret_cast<sockaddr*>(&peer), &nLen);
  if (s == INVALID_SOCKET) return true;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // The accepted socket takes over the listener's non-blocking mode; its
  // sends and receives are to block, bounded by the time-outs.
  SetBlocking(s, true);
  strPeer = inet_ntoa(peer.sin_addr);
  link.Close();
  link.m_fd = FromSocket(s);
  return false;
}

void CTcpListener::Close() {
  if (m_fd < 0) return;
  closesocket(ToSocket(m_fd));
  m_fd = -1;
}
