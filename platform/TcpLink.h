// TCP over IPv4 in the shape the tester uses it: a link that connects to a
// module or is accepted from one, and a listener that the module dials into.
//
// Contract:
// - Descriptors are never inherited by programs started later.
// - Sending never raises a signal, also on a connection the peer has closed.
// - Waits (connecting, waiting for a connection) are bounded by their time-out
//   and end at once when the process is asked to end (ShutdownFd).
// - Receive never returns more than asked, never a negative count; once the
//   peer has closed, it returns 0 at once.
// - One thread uses a link or listener at a time.
// - The socket library is counted: an opening starts it once and its closing
//   releases it once, so that a test can see that both stay balanced. POSIX
//   needs no start-up, so the count is all there is to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the socket library for one user; true on failure.
bool SocketLibraryStartup();
// Releases it for one user; true when it was not started.
bool SocketLibraryCleanup();
// Starts minus releases so far.
int SocketLibraryBalance();

// The IPv4 address of a dotted-decimal text, first byte highest, as inet_addr
// converts it (INADDR_NONE, all ones, for a text it cannot read).
uint32_t Ipv4AddressFromText(const char* pszText);

class CTcpLink {
 public:
  CTcpLink() = default;
  ~CTcpLink() { Close(); }
  CTcpLink(const CTcpLink&) = delete;
  CTcpLink& operator=(const CTcpLink&) = delete;
  CTcpLink(CTcpLink&& other) noexcept;
  CTcpLink& operator=(CTcpLink&& other) noexcept;

  // Creates an IPv4 stream socket; true on failure.
  bool Create();
  bool IsOpen() const { return m_fd >= 0; }
  // Send and receive time-outs; true on failure (also without a socket).
  bool SetTimeouts(uint32_t nMilliseconds);
  // Connects to dwAddress:nPort (host byte order) and waits at most nWaitMs for
  // the connection to be established. True unless it really completed.
  bool Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs);
  // One send of the whole frame; the bytes taken, 0 on failure.
  size_t Send(const uint8_t* pData, size_t nLength);
  // One receive of at most nCapacity bytes within the receive time-out; the
  // bytes received, 0 on failure, time-out or a closed connection.
  size_t Receive(uint8_t* pBuffer, size_t nCapacity);
  void Close();

 private:
  friend class CTcpListener;
  int m_fd = -1;
};

class CTcpListener {
 public:
  CTcpListener() = default;
  ~CTcpListener() { Close(); }
  CTcpListener(const CTcpListener&) = delete;
  CTcpListener& operator=(const CTcpListener&) = delete;
  CTcpListener(CTcpListener&& other) noexcept;
  CTcpListener& operator=(CTcpListener&& other) noexcept;

  // Creates an IPv4 stream socket; true on failure.
  bool Create();
  bool IsOpen() const { return m_fd >= 0; }
  // Binds every local IPv4 address and nPort, and listens; true on failure.
  bool Listen(uint16_t nPort, int nBacklog);
  bool SetTimeouts(uint32_t nMilliseconds);
  // Waits at most nWaitMs for a connection to be waiting; true when none came,
  // the socket does not listen, or the wait failed.
  bool WaitForConnection(uint32_t nWaitMs);
  // Takes the waiting connection without blocking; true on failure. On success
  // strPeer is the peer's IPv4 address in dotted decimal.
  bool Accept(CTcpLink& link, std::string& strPeer);
  void Close();

 private:
  int m_fd = -1;
};
