#include "Link.h"

#include <cstring>

#include "Clock.h"

SReceiveStep CWindowRule::Step(std::span<const uint8_t> /*received*/, int64_t nowMs) {
  if (m_startMs < 0) m_startMs = nowMs;
  SReceiveStep step;
  step.deadlineMs = m_startMs + m_nWindowMs;
  return step;
}

SReceiveStep CWithinRule::Step(std::span<const uint8_t> received, int64_t nowMs) {
  if (m_startMs < 0) m_startMs = nowMs;
  SReceiveStep step = m_rule.Step(received, nowMs);
  const int64_t limitMs = m_startMs + m_nWithinMs;
  if (step.deadlineMs > limitMs) step.deadlineMs = limitMs;
  return step;
}

SReceiveStep CQuietLineRule::Step(std::span<const uint8_t> received, int64_t nowMs) {
  if (m_startMs < 0) m_startMs = m_lastArrivalMs = nowMs;
  SReceiveStep step;
  if (!received.empty()) {
    m_nDropped += received.size();
    m_lastArrivalMs = nowMs;
    step.nDiscard = received.size();
  }
  const int64_t limitMs = m_startMs + m_nLimitMs;
  const int64_t quietAtMs = m_lastArrivalMs + m_nQuietMs;
  step.deadlineMs = quietAtMs < limitMs ? quietAtMs : limitMs;
  // A line that keeps sending would keep every read busy and never let the
  // deadline pass: the limit ends it here.
  if (nowMs >= limitMs) step.verdict = EReceiveVerdict::kBad;
  return step;
}

int64_t CLink::NowMs() { return MonotonicMs(); }

size_t CLink::Receive(uint8_t* pBuffer, size_t nCapacity, CReceiveRule& rule) {
  m_bLastReceiveComplete = false;
  if (!pBuffer || !IsOpen()) return 0;
  size_t nKept = 0;
  SReceiveStep step = rule.Step(std::span<const uint8_t>(pBuffer, 0), NowMs());
  // A read is called for right after a request, when the reply has not come
  // yet: wait before the first read rather than spend a read that finds
  // nothing. The read still follows a wait that ran out, for bytes that came
  // at the last moment.
  bool bWaitFirst = true;
  // A wait whose deadline has already passed when it starts (the thread was
  // held up) returns without looking at the line, so bytes that came in time
  // may be waiting: one read without waiting takes them before the read
  // ends, and the rule judges them with the time they were taken.
  bool bLastReadDone = false;
  for (;;) {
    if (step.nDiscard > 0) {
      const size_t nDrop = step.nDiscard < nKept ? step.nDiscard : nKept;
      std::memmove(pBuffer, pBuffer + nDrop, nKept - nDrop);
      nKept -= nDrop;
      // What moved down must not be left behind twice in the caller's buffer.
      std::memset(pBuffer + nKept, 0, nDrop);
    }
    if (step.verdict != EReceiveVerdict::kWait || nKept >= nCapacity || IsShutdownRequested()) break;
    if (bWaitFirst) {
      bWaitFirst = false;
      WaitReadable(step.deadlineMs);
      if (IsShutdownRequested()) break;
    }
    size_t nMax = nCapacity - nKept;
    if (step.nMaxRead > 0 && step.nMaxRead < nMax) nMax = step.nMaxRead;
    size_t nRead = 0;
    const ERead read = ReadSome(pBuffer + nKept, nMax, nRead);
    if (read == ERead::kEnd) break;
    if (read == ERead::kBytes) {
      bLastReadDone = false;
      nKept += nRead;
      step = rule.Step(std::span<const uint8_t>(pBuffer, nKept), NowMs());
      continue;
    }
    // The deadline passed, the program is ending, or the wait failed.
    if (!WaitReadable(step.deadlineMs)) {
      if (bLastReadDone || IsShutdownRequested()) break;
      bLastReadDone = true;
    }
  }
  m_bLastReceiveComplete = step.verdict == EReceiveVerdict::kComplete;
  return nKept;
}
