// One contract for every link to a module: a serial line, a TCP connection,
// or a scripted link in a test. One backend per transport implements it; the
// tester holds one open link while a scan runs and never asks which kind.
//
// Contract:
// - Send writes the whole frame or fails, within a bounded time. A serial line
//   returns only once the frame has left the line (drained), as a synchronous
//   write on Windows does, so that the wait for the reply starts after it.
//   Returns the bytes written; a short count means the link failed.
// - DiscardInput drops what was received but not read (an earlier exchange's
//   late end) and returns how many bytes it dropped, where the link can tell.
//   DiscardInputBeforeTaggedReply does the same before a request whose reply
//   carries the request's identity (a Modbus TCP transaction identifier), so
//   that a late frame is the read's to drop: a link may then skip asking the
//   system after a read that ended on a whole frame.
// - Receive reads into pBuffer until the caller's rule says the frame is
//   complete or bad, the rule's deadline passes, the peer ends the link or a
//   read fails, or at once when the program is asked to end. It never writes
//   past nCapacity and returns the bytes kept (those the rule did not discard),
//   0 on nothing. Every wait also watches the request to end (Clock.h), so
//   every link wakes on it. A wait that finds its deadline already passed
//   (a reader held up) is followed by one read without waiting, so bytes that
//   came in time are not lost.
// - Close closes the link and everything it holds (a listener, the socket
//   library); closing twice is harmless. IsOpen is false after it.
// - Interrupt may be called from any other thread while the link is in use:
//   a call under way that could block without end (a write held back by
//   hardware flow control) ends at once, and every later Send and Receive
//   fails at once, until the link is closed.
// - One thread uses a link at a time (Interrupt aside). Nothing raises a
//   signal or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class EReceiveVerdict : uint8_t {
  kWait,      // not yet a frame: keep reading until the deadline
  kComplete,  // the kept bytes are the frame
  kBad,       // the bytes can never become a frame (an absurd length): stop now
};

// A rule's answer after each arrival of bytes.
struct SReceiveStep {
  EReceiveVerdict verdict = EReceiveVerdict::kWait;
  // Leading bytes to drop before going on (a stale frame); they are not
  // returned and the rule sees the bytes after them from then on.
  size_t nDiscard = 0;
  // Read no more than this many further bytes before asking again (0: as many
  // as the buffer holds), so a frame's end is not read into the next one.
  size_t nMaxRead = 0;
  // While waiting: give up at this time (MonotonicMs, or the link's clock).
  int64_t deadlineMs = 0;
};

// Decides when a read is over. Consulted once when the read begins (with no
// bytes) and after every arrival, with the bytes kept so far and the time of
// the arrival; those two are all it sees, so a rule can be run on recorded
// bytes and a made-up clock. A rule serves one read: make a new one per read.
class CReceiveRule {
 public:
  virtual ~CReceiveRule() = default;
  virtual SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) = 0;
};

// Reads until the buffer is full or nWindowMs after the read began: the serial
// line's read, which the line's time-outs end 150 ms after it starts.
class CWindowRule : public CReceiveRule {
 public:
  explicit CWindowRule(uint32_t nWindowMs) : m_nWindowMs(nWindowMs) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

 private:
  const uint32_t m_nWindowMs;
  int64_t m_startMs = -1;
};

// Another rule held to a deadline nWithinMs after the read began: whatever
// that rule still waits for must have come by then. The rule is the caller's
// and outlives the read.
class CWithinRule : public CReceiveRule {
 public:
  CWithinRule(CReceiveRule& rule, uint32_t nWithinMs) : m_rule(rule), m_nWithinMs(nWithinMs) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

 private:
  CReceiveRule& m_rule;
  const uint32_t m_nWithinMs;
  int64_t m_startMs = -1;
};

// Drops whatever arrives until the line has been silent for nQuietMs, or
// until nLimitMs after the read began, whichever comes first; keeps nothing.
// After a frame that ended wrong, the rest of it (or of what overlapped it)
// may still be on its way: waiting for the silence that separates frames puts
// the master back in step before it sends again, and the limit keeps a line
// that never falls silent from holding up the scan.
class CQuietLineRule : public CReceiveRule {
 public:
  CQuietLineRule(uint32_t nQuietMs, uint32_t nLimitMs) : m_nQuietMs(nQuietMs), m_nLimitMs(nLimitMs) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override;

  // Bytes dropped so far.
  size_t Dropped() const { return m_nDropped; }
  // Whether the silence came before the limit.
  bool Quiet() const { return m_lastArrivalMs + m_nQuietMs <= m_startMs + m_nLimitMs; }

 private:
  const uint32_t m_nQuietMs;
  const uint32_t m_nLimitMs;
  int64_t m_startMs = -1;
  int64_t m_lastArrivalMs = -1;
  size_t m_nDropped = 0;
};

class CLink {
 public:
  virtual ~CLink() = default;
  CLink() = default;
  CLink(const CLink&) = delete;
  CLink& operator=(const CLink&) = delete;

  virtual size_t Send(const uint8_t* pData, size_t nLength) = 0;
  virtual size_t DiscardInput() = 0;
  virtual size_t DiscardInputBeforeTaggedReply() { return DiscardInput(); }
  // The one read loop of every link, in terms of the three steps below.
  size_t Receive(uint8_t* pBuffer, size_t nCapacity, CReceiveRule& rule);
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Any thread. Links whose every call ends by itself within a bounded time
  // need not do anything.
  virtual void Interrupt() {}

 protected:
  enum class ERead : uint8_t { kBytes, kNothingYet, kEnd };
  // Takes what is there without waiting, at most nMax bytes.
  virtual ERead ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) = 0;
  // Waits until bytes may be there; false when the deadline passed, the
  // program is asked to end or the wait failed.
  virtual bool WaitReadable(int64_t deadlineMs) = 0;
  // The clock of the rule's deadlines.
  virtual int64_t NowMs();
  // Whether the last Receive ended on a rule's whole frame (kComplete); false
  // before the first one.
  bool LastReceiveComplete() const { return m_bLastReceiveComplete; }

 private:
  bool m_bLastReceiveComplete = false;
};
