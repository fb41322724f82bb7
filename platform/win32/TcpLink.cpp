// The system half of the TCP link on Windows Sockets 2 (SocketSystem.h).
// Every socket is non-blocking and every wait is a select in short slices, so
// that the request to end the program cuts it short.
#include "Clock.h"
#include "SocketSystem.h"
#include "WinApi.h"

namespace {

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

bool StartSocketSystem() {
  WSADATA data{};
  // Windows Sockets must be started before any socket call, version 2.2.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return true;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return true;
  }
  return false;
}

// Each successful WSAStartup is matched by one WSACleanup.
void ReleaseSocketSystem() { WSACleanup(); }

int OpenStreamSocket() { return FromSocket(PrepareSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))); }

void CloseSocket(int fd) { closesocket(ToSocket(fd)); }

void SetListenerPortRules(int fdListen) {
  // No SO_REUSEADDR: on Windows it would let a second program take a port
  // that another already listens on. SO_EXCLUSIVEADDRUSE keeps even a program
  // that asks for SO_REUSEADDR off our port while we listen. A failure leaves
  // the listener as every socket is by default, still usable.
  BOOL bExclusive = TRUE;
  setsockopt(ToSocket(fdListen), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive),
             sizeof bExclusive);
}

bool BindAndListen(int fdListen, uint16_t nPort, int nBacklog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(nPort);
  // Binds the address and port; then listen lets connections queue on it.
  if (bind(ToSocket(fdListen), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return listen(ToSocket(fdListen), nBacklog) != 0;
}

uint16_t SocketLocalPort(int fd) {
  sockaddr_in addr{};
  int nLen = sizeof addr;
  // The address the system bound, with the port it chose for port 0.
  if (getsockname(ToSocket(fd), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) return 0;
  return ntohs(addr.sin_port);
}

ESocketIo BeginConnect(int fd, uint32_t dwAddress, uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(dwAddress);
  addr.sin_port = htons(nPort);
  // A non-blocking connect returns at once: WSAEWOULDBLOCK while it goes on.
  const int rc = connect(ToSocket(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return ESocketIo::kDone;
  return WSAGetLastError() == WSAEWOULDBLOCK ? ESocketIo::kWouldBlock : ESocketIo::kFailed;
}

bool ConnectionEstablished(int fd) {
  // Ready also means "failed": SO_ERROR holds the attempt's outcome, and only
  // a socket with a peer is connected.
  const SOCKET s = ToSocket(fd);
  int nError = 0;
  int nLen = sizeof nError;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLen) != 0 || nError != 0) return false;
  sockaddr_in peer{};
  int nPeerLen = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) == 0;
}

int AcceptConnection(int fdListen, uint32_t& dwPeer) {
  sockaddr_in peer{};
  int nLen = sizeof peer;
  // The accepted socket gets the listener's non-blocking mode but not our
  // inheritance rule: PrepareSocket sets both.
  const SOCKET s = PrepareSocket(accept(ToSocket(fdListen), reinterpret_cast<sockaddr*>(&peer), &nLen));
  if (s == INVALID_SOCKET) return -1;
  dwPeer = ntohl(peer.sin_addr.s_addr);
  return FromSocket(s);
}

ESocketIo SendSome(int fd, const uint8_t* pData, size_t nLength, size_t& nSent) {
  nSent = 0;
  // No signal on Windows for a connection the peer has closed: the send fails.
  const int n = send(ToSocket(fd), reinterpret_cast<const char*>(pData), static_cast<int>(nLength), 0);
  if (n > 0) {
    nSent = static_cast<size_t>(n);
    return ESocketIo::kDone;
  }
  return n < 0 && WSAGetLastError() != WSAEWOULDBLOCK ? ESocketIo::kFailed : ESocketIo::kWouldBlock;
}

ESocketIo ReceiveSome(int fd, uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  // The socket does not block: WSAEWOULDBLOCK when nothing is there.
  const int n = recv(ToSocket(fd), reinterpret_cast<char*>(pBuffer), static_cast<int>(nMax), 0);
  if (n > 0) {
    nRead = static_cast<size_t>(n);
    return ESocketIo::kDone;
  }
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return ESocketIo::kWouldBlock;
  // 0: the peer closed the connection; anything else: it is broken.
  return ESocketIo::kFailed;
}

size_t SocketBytesWaiting(int fd) {
  // FIONREAD: what the system has received and nobody has read yet.
  u_long nWaiting = 0;
  if (ioctlsocket(ToSocket(fd), FIONREAD, &nWaiting) != 0) return 0;
  return nWaiting;
}

bool WaitSocket(int fd, ESocketWait what, int64_t deadlineMs) {
  return WaitReady(fd, what == ESocketWait::kWritable, deadlineMs);
}
