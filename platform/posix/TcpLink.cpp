#include "TcpLink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "Ipv4.h"

namespace {

std::atomic<int> g_nSocketLibraryUsers{0};

int CreateStreamSocket() {
  // SOCK_CLOEXEC: a program started later must not hold the connection open
  // (the module would never see it close) or keep the port bound.
  // SOCK_NONBLOCK: every wait is a poll that also watches the request to end.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void CloseFd(int& fd) {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

}  // namespace

int SocketLibraryBalance() { return g_nSocketLibraryUsers.load(); }

bool CTcpLink::StartSocketLibrary() {
  if (!m_bLibraryHeld) {
    g_nSocketLibraryUsers.fetch_add(1);
    m_bLibraryHeld = true;
  }
  return false;
}

bool CTcpLink::Create() {
  CloseFd(m_fd);
  m_held.Drop();
  m_fd = CreateStreamSocket();
  return m_fd < 0;
}

bool CTcpLink::SetTimeouts(uint32_t nMilliseconds) {
  if (m_fd < 0 && m_fdListen < 0) return true;
  // Kept by the link rather than set as SO_SNDTIMEO/SO_RCVTIMEO: the sockets
  // never block, so the waits that honour the time-outs are our own polls.
  m_nSendTimeoutMs = nMilliseconds;
  m_bTimeoutsSet = true;
  return false;
}

bool CTcpLink::Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // Non-blocking, so that the wait below, not the kernel's minutes of SYN
  // retries, decides how long an absent module may take.
  const int rc = connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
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

bool CTcpLink::CreateListener() {
  CloseFd(m_fdListen);
  m_fdListen = CreateStreamSocket();
  if (m_fdListen < 0) return true;
  // SO_REUSEADDR: the connections of the last run linger in TIME_WAIT on this
  // port after a stop; without it the next start could not bind for a minute.
  // It does not let us bind a port another program listens on.
  const int nOn = 1;
  setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  return false;
}

bool CTcpLink::Listen(uint16_t nPort, int nBacklog) {
  if (m_fdListen < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  if (bind(m_fdListen, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(m_fdListen, nBacklog) != 0;
}

uint16_t CTcpLink::ListeningPort() const {
  if (m_fdListen < 0) return 0;
  sockaddr_in addr{};
  socklen_t nLen = sizeof addr;
  if (getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool CTcpLink::WaitForConnection(uint32_t nWaitMs) {
  if (m_fdListen < 0) return true;
  // A socket that does not listen reports POLLHUP at once, not POLLIN.
  return !(PollUntil(m_fdListen, POLLIN, MonotonicMs() + nWaitMs) & POLLIN);
}

bool CTcpLink::Accept(std::string& strPeer) {
  if (m_fdListen < 0) return true;
  sockaddr_in peer{};
  socklen_t nLen = sizeof peer;
  int fd;
  do {
    // The listener does not block, so a connection that went away after the
    // wait reported it fails here instead of blocking until the next one.
    fd = accept4(m_fdListen, reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  strPeer = FormatIPv4(ntohl(peer.sin_addr.s_addr));
  CloseFd(m_fd);
  m_held.Drop();
  m_fd = fd;
  return false;
}

size_t CTcpLink::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || !pData || nLength == 0) return 0;
  const int64_t deadline = MonotonicMs() + (m_bTimeoutsSet ? m_nSendTimeoutMs : 0);
  size_t nSent = 0;
  while (nSent < nLength) {
    // MSG_NOSIGNAL: a module that has closed the connection must cost a failed
    // send, not a SIGPIPE that ends the program.
    const ssize_t n = send(m_fd, pData + nSent, nLength - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      nSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    if (!PollUntil(m_fd, POLLOUT, deadline)) break;
  }
  return nSent;
}

size_t CTcpLink::DrainSystemInput() {
  // Only what is there now: a module that sends without pause must not keep
  // us here.
  int nWaiting = 0;
  if (ioctl(m_fd, FIONREAD, &nWaiting) != 0 || nWaiting <= 0) return 0;
  size_t nDropped = 0;
  uint8_t scratch[4096];
  while (nDropped < static_cast<size_t>(nWaiting)) {
    size_t nWant = static_cast<size_t>(nWaiting) - nDropped;
    if (nWant > sizeof scratch) nWant = sizeof scratch;
    const ssize_t n = recv(m_fd, scratch, nWant, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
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
  for (;;) {
    // As much as is there, whatever the rule asked for: the rest is handed out
    // from the link's buffer without another call.
    const ssize_t n = recv(m_fd, m_held.Room(), CHeldInput::Capacity(), MSG_DONTWAIT);
    if (n > 0) {
      m_held.Filled(static_cast<size_t>(n));
      nRead = m_held.Take(pBuffer, nMax);
      return ERead::kBytes;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERead::kNothingYet;
    // 0: the module closed the connection; anything else: it is broken.
    return ERead::kEnd;
  }
}

bool CTcpLink::WaitReadable(int64_t deadlineMs) {
  // Bytes the link holds are there already, and must not wait for more.
  if (m_held.Any()) return true;
  return PollUntil(m_fd, POLLIN, deadlineMs) != 0;
}

void CTcpLink::Close() {
  // The connection goes before its listener, so a module waiting in the
  // listen queue never gets taken by a close in between.
  CloseFd(m_fd);
  CloseFd(m_fdListen);
  m_held.Drop();
  m_bTimeoutsSet = false;
  if (m_bLibraryHeld) {
    m_bLibraryHeld = false;
    g_nSocketLibraryUsers.fetch_sub(1);
  }
}
