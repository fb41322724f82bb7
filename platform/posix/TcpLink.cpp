// The system half of the TCP link on POSIX sockets (SocketSystem.h). Every
// wait is a poll that also watches the request to end.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "PosixApi.h"
#include "SocketSystem.h"

// POSIX needs no start-up: the link's count is all there is to it.
bool StartSocketSystem() { return false; }
void ReleaseSocketSystem() {}

int OpenStreamSocket() {
  // SOCK_CLOEXEC: a program started later must not hold the connection open
  // (the module would never see it close) or keep the port bound.
  // SOCK_NONBLOCK: every wait is a poll that also watches the request to end.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void CloseSocket(int fd) { close(fd); }

void SetListenerPortRules(int fdListen) {
  // SO_REUSEADDR: the connections of the last run linger in TIME_WAIT on this
  // port after a stop; without it the next start could not bind for a minute.
  // It does not let us bind a port another program listens on.
  const int nOn = 1;
  setsockopt(fdListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
}

bool BindAndListen(int fdListen, uint16_t nPort, int nBacklog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  // Binds the address and port; then listen lets connections queue on it.
  if (bind(fdListen, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(fdListen, nBacklog) != 0;
}

uint16_t SocketLocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t nLen = sizeof addr;
  // The address the system bound, with the port it chose for port 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) return 0;
  return ntohs(addr.sin_port);
}

ESocketIo BeginConnect(int fd, uint32_t dwAddress, uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // A non-blocking connect returns at once: EINPROGRESS while it goes on.
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return ESocketIo::kDone;
  // Refused or unreachable at once: the error is already consumed, so
  // SO_ERROR would read 0 later and pass it off as a connection.
  return errno == EINPROGRESS ? ESocketIo::kWouldBlock : ESocketIo::kFailed;
}

bool ConnectionEstablished(int fd) {
  // Writable also means "failed": SO_ERROR holds the attempt's outcome, and
  // only a socket with a peer is connected.
  int nError = 0;
  socklen_t nLen = sizeof nError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0) return false;
  sockaddr_in peer{};
  socklen_t nPeerLen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) == 0;
}

int AcceptConnection(int fdListen, uint32_t& dwPeer) {
  sockaddr_in peer{};
  socklen_t nLen = sizeof peer;
  int fd;
  do {
    // accept4 gives the connection the flags of OpenStreamSocket's in one call.
    fd = accept4(fdListen, reinterpret_cast<sockaddr*>(&peer), &nLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) dwPeer = ntohl(peer.sin_addr.s_addr);
  return fd;
}

ESocketIo SendSome(int fd, const uint8_t* pData, size_t nLength, size_t& nSent) {
  nSent = 0;
  for (;;) {
    // MSG_NOSIGNAL: a module that has closed the connection must cost a failed
    // send, not a SIGPIPE that ends the program.
    const ssize_t n = send(fd, pData, nLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      nSent = static_cast<size_t>(n);
      return ESocketIo::kDone;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno != EAGAIN ? ESocketIo::kFailed : ESocketIo::kWouldBlock;
  }
}

ESocketIo ReceiveSome(int fd, uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  for (;;) {
    // MSG_DONTWAIT: only what is there; the waits are WaitSocket's.
    const ssize_t n = recv(fd, pBuffer, nMax, MSG_DONTWAIT);
    if (n > 0) {
      nRead = static_cast<size_t>(n);
      return ESocketIo::kDone;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ESocketIo::kWouldBlock;
    // 0: the peer closed the connection; anything else: it is broken.
    return ESocketIo::kFailed;
  }
}

size_t SocketBytesWaiting(int fd) {
  // FIONREAD: what the system has received and nobody has read yet.
  int nWaiting = 0;
  if (ioctl(fd, FIONREAD, &nWaiting) != 0 || nWaiting <= 0) return 0;
  return static_cast<size_t>(nWaiting);
}

bool WaitSocket(int fd, ESocketWait what, int64_t deadlineMs) {
  switch (what) {
    case ESocketWait::kReadable:
      return PollUntil(fd, POLLIN, deadlineMs) != 0;
    case ESocketWait::kWritable:
      return (PollUntil(fd, POLLOUT, deadlineMs) & (POLLOUT | POLLERR | POLLHUP)) != 0;
    case ESocketWait::kIncoming:
      // A socket that does not listen reports POLLHUP at once, not POLLIN.
      return (PollUntil(fd, POLLIN, deadlineMs) & POLLIN) != 0;
  }
  return false;
}
