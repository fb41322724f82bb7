#include "TcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "Clock.h"

namespace {

std::atomic<int> g_nSocketLibraryUsers{0};

bool SetBlocking(int fd, bool bBlocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return true;
  return fcntl(fd, F_SETFL, bBlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != 0;
}

bool SetSocketTimeouts(int fd, uint32_t nMilliseconds) {
  if (fd < 0) return true;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(nMilliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((nMilliseconds % 1000) * 1000);
  // SO_SNDTIMEO / SO_RCVTIMEO bound every blocking send and receive, which is
  // what makes a silent module cost one window per request instead of a hang.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return true;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0;
}

int CreateStreamSocket() {
  // SOCK_CLOEXEC: a program started later must not hold the connection open
  // (the module would never see it close) or keep the port bound.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

bool SocketLibraryStartup() {
  g_nSocketLibraryUsers.fetch_add(1);
  return false;
}

bool SocketLibraryCleanup() {
  int n = g_nSocketLibraryUsers.load();
  while (n > 0) {
    if (g_nSocketLibraryUsers.compare_exchange_weak(n, n - 1)) return false;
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
  m_fd = CreateStreamSocket();
  return m_fd < 0;
}

bool CTcpLink::SetTimeouts(uint32_t nMilliseconds) { return SetSocketTimeouts(m_fd, nMilliseconds); }

bool CTcpLink::Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // Non-blocking, so that the wait below, not the kernel's minutes of SYN
  // retries, decides how long an absent module may take.
  if (SetBlocking(m_fd, false)) return true;
  const int rc = connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int nConnectErrno = errno;
  if (SetBlocking(m_fd, true)) return true;
  if (rc != 0 && nConnectErrno != EINPROGRESS) {
    // Refused or unreachable at once: the error is already consumed, so
    // SO_ERROR would read 0 below and pass it off as a connection.
    return true;
  }
  if (rc != 0 && !(PollUntil(m_fd, POLLOUT, MonotonicMs() + nWaitMs) & (POLLOUT | POLLERR | POLLHUP))) return true;
  // Writable also means "failed"; only a connection with no pending error and
  // a peer is established.
  int nError = 0;
  socklen_t nLen = sizeof nError;
  if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0) return true;
  sockaddr_in peer{};
  socklen_t nPeerLen = sizeof peer;
  return getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0;
}

size_t CTcpLink::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || nLength == 0) return 0;
  // MSG_NOSIGNAL: a module that has closed the connection must cost a failed
  // send, not a SIGPIPE that ends the program.
  const ssize_t n = send(m_fd, pData, nLength, MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t CTcpLink::Receive(uint8_t* pBuffer, size_t nCapacity) {
  if (m_fd < 0 || nCapacity == 0) return 0;
  const ssize_t n = recv(m_fd, pBuffer, nCapacity, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void CTcpLink::Close() {
  if (m_fd < 0) return;
  close(m_fd);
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
  m_fd = CreateStreamSocket();
  if (m_fd < 0) return true;
  // SO_REUSEADDR: the connections of the last run linger in TIME_WAIT on this
  // port after a stop; without it the next start could not bind for a minute.
  // It does not let us bind a port another program listens on.
  const int nOn = 1;
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  // Non-blocking, so that accepting a connection that went away after the wait
  // reported it fails instead of blocking until the next one comes.
  SetBlocking(m_fd, false);
  return false;
}

bool CTcpListener::Listen(uint16_t nPort, int nBacklog) {
  if (m_fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(m_fd, nBacklog) != 0;
}

bool CTcpListener::SetTimeouts(uint32_t nMilliseconds) { return SetSocketTimeouts(m_fd, nMilliseconds); }

bool CTcpListener::WaitForConnection(uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  // A socket that does not listen reports POLLHUP at once, not POLLIN.
  return !(PollUntil(m_fd, POLLIN, MonotonicMs() + nWaitMs) & POLLIN);
}

bool CTcpListener::Accept(CTcpLink& link, std::string& strPeer) {
  if (m_fd < 0) return true;
  sockaddr_in peer{};
  socklen_t nLen = sizeof peer;
  int fd;
  do {
    // The accepted socket blocks (its sends and receives are bounded by the
    // time-outs), and like every other socket it is not inherited.
    fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  char szPeer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, szPeer, sizeof szPeer);
  strPeer = szPeer;
  link.Close();
  link.m_fd = fd;
  return false;
}

void CTcpListener::Close() {
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
}
