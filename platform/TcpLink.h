// TCP over IPv4 as a link (Link.h): a connection the tester makes to a module,
// or one it accepts from a module on a listener that the link itself owns.
//
// Contract:
// - Descriptors are never inherited by programs started later; every socket
//   is non-blocking and every wait also watches the request to end, so
//   nothing blocks in the kernel past a deadline or past the request to end.
// - Sending never raises a signal, also on a connection the peer has closed.
// - Once the peer has closed, Receive returns at once with what it kept.
// - The socket library is held by the link: StartSocketLibrary starts it once
//   and Close (or the destructor) releases it once, after the connection and
//   then the listener are closed. POSIX needs no start-up, so a count that a
//   test can read is all there is to it.
// - A read takes whatever the connection holds in one system call and hands
//   it out as the rule asks for it, so a reply costs one read, not one for
//   its header and one for its body. What is left over after the frame (a
//   copy, the rest of a bad frame) stays with the link until DiscardInput.
// - DiscardInput drops what the link holds and what the system holds.
//   DiscardInputBeforeTaggedReply (Modbus TCP) asks the system only when the
//   last read did not end on a whole frame: after a good reply there is
//   nothing a module could have left, so a scan in step pays no call for it.
//   A reply that comes later than its window arrives as a whole frame of an
//   earlier transaction and is the frame rule's to drop. RTU frames carry no
//   such identity, and take DiscardInput before every request.
// - One thread uses a link at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Link.h"

// Starts minus releases of the socket library so far.
int SocketLibraryBalance();

class CTcpLink : public CLink {
 public:
  CTcpLink() = default;
  ~CTcpLink() override { Close(); }

  // Starts the socket library for this link; true on failure.
  bool StartSocketLibrary();

  // Client: creates the socket; true on failure.
  bool Create();
  // Bounds each send (the time a full send buffer may hold a frame back);
  // true on failure, also when there is no socket yet.
  bool SetTimeouts(uint32_t nMilliseconds);
  // Connects to dwAddress:nPort (host byte order) and waits at most nWaitMs for
  // the connection to be established. True unless it really completed.
  bool Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs);

  // Server: creates the listening socket; true on failure.
  bool CreateListener();
  // Binds every local IPv4 address and nPort, and listens; true on failure.
  bool Listen(uint16_t nPort, int nBacklog);
  // The port the listener is bound to (the system's choice for port 0); 0
  // when nothing listens.
  uint16_t ListeningPort() const;
  // Waits at most nWaitMs for a connection to be waiting; true when none came,
  // the socket does not listen, or the wait failed.
  bool WaitForConnection(uint32_t nWaitMs);
  // Takes the waiting connection as this link's; true on failure. On success
  // strPeer is the peer's IPv4 address in dotted decimal. The listener stays.
  bool Accept(std::string& strPeer);

  bool IsOpen() const override { return m_fd >= 0; }
  size_t Send(const uint8_t* pData, size_t nLength) override;
  // Reads and drops what the peer has sent so far; returns its size.
  size_t DiscardInput() override {
    if (m_fd < 0) return 0;
    return m_held.Drop() + DrainSystemInput();
  }
  size_t DiscardInputBeforeTaggedReply() override {
    if (m_fd < 0) return 0;
    return LastReceiveComplete() ? m_held.Drop() : DiscardInput();
  }
  void Close() override;

 protected:
  ERead ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) override;
  bool WaitReadable(int64_t deadlineMs) override;

 private:
  int m_fd = -1;
  int m_fdListen = -1;
  bool m_bLibraryHeld = false;
  bool m_bTimeoutsSet = false;
  uint32_t m_nSendTimeoutMs = 0;
  // What the last system read took and the rule has not asked for yet.
  // Room for several of the largest frames (260 bytes), so a reply and what
  // came with it are taken at once.
  class CHeldInput {
   public:
    bool Any() const { return m_nEnd > m_nStart; }
    uint8_t* Room() { return m_bytes; }
    static constexpr size_t Capacity() { return sizeof m_bytes; }
    // The system read nRead bytes into Room().
    void Filled(size_t nRead) {
      m_nStart = 0;
      m_nEnd = nRead;
    }
    size_t Take(uint8_t* pBuffer, size_t nMax) {
      const size_t nTake = std::min(nMax, m_nEnd - m_nStart);
      std::memcpy(pBuffer, m_bytes + m_nStart, nTake);
      m_nStart += nTake;
      return nTake;
    }
    size_t Drop() { return std::exchange(m_nEnd, 0) - std::exchange(m_nStart, 0); }

   private:
    uint8_t m_bytes[1024] = {};
    size_t m_nStart = 0;
    size_t m_nEnd = 0;
  };
  CHeldInput m_held;
  // Drops what the system holds for the connection now; returns its size.
  size_t DrainSystemInput();
};
