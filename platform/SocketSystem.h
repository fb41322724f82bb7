// The half of the TCP link that each system gives (posix/TcpLink.cpp,
// win32/TcpLink.cpp): plain calls on one socket, named by the int that
// CTcpLink keeps (-1: none). TcpLink.cpp builds the link on them the same way
// everywhere. No call blocks; the only wait is WaitSocket.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ESocketIo : uint8_t {
  kDone,        // bytes moved, or the connection is made
  kWouldBlock,  // nothing now: wait and try again
  kFailed,      // refused, broken, or (a read) the peer has closed
};

enum class ESocketWait : uint8_t {
  kReadable,  // bytes, an end or an error to read
  kWritable,  // room to send, or a connection attempt that has ended
  kIncoming,  // a listener with a connection waiting
};

// Starts the system's socket library for one user; true on failure.
bool StartSocketSystem();
void ReleaseSocketSystem();

// A TCP socket over IPv4 that a program started later does not inherit and
// that never blocks; -1 on failure.
int OpenStreamSocket();
void CloseSocket(int fd);
// Sets a listener's port rules before it binds (each system has its own).
void SetListenerPortRules(int fdListen);
// Binds every local IPv4 address and nPort, and listens; true on failure.
bool BindAndListen(int fdListen, uint16_t nPort, int nBacklog);
// The port the socket is bound to; 0 when it cannot be told.
uint16_t SocketLocalPort(int fd);

// Starts connecting to dwAddress:nPort (host byte order): kDone when it is
// made at once, kWouldBlock when it goes on (WaitSocket kWritable ends with
// it), kFailed when it was refused at once.
ESocketIo BeginConnect(int fd, uint32_t dwAddress, uint16_t nPort);
// Whether a connection attempt that has ended left an established connection.
bool ConnectionEstablished(int fd);
// Takes a waiting connection as a socket like OpenStreamSocket's; -1 when
// none could be taken. dwPeer is the peer's address in host byte order.
int AcceptConnection(int fdListen, uint32_t& dwPeer);

ESocketIo SendSome(int fd, const uint8_t* pData, size_t nLength, size_t& nSent);
ESocketIo ReceiveSome(int fd, uint8_t* pBuffer, size_t nMax, size_t& nRead);
// What the system holds for the connection now, unread.
size_t SocketBytesWaiting(int fd);

// Waits until the socket is ready as asked, the deadline (MonotonicMs) passes
// or the process is asked to end; true when ready.
bool WaitSocket(int fd, ESocketWait what, int64_t deadlineMs);
