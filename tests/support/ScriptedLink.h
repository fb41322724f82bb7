// A link to a module that exists only as a script, for scan tests that need
// no real port or socket: each request sent is handed to the script, which
// answers with pieces of bytes, each due a number of milliseconds after the
// request on a fake clock. Waiting for bytes moves that clock to the next
// piece that is due (or to the deadline), so a test never sleeps and times
// come out exact. The link records every request. It touches nothing of the
// operating system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "Link.h"

struct SReplyPiece {
  uint32_t nDelayMs = 0;       // after the request was sent
  std::vector<uint8_t> bytes;  // may be empty, e.g. for a hang-up alone
  bool bHangUp = false;        // the module ends the link after these bytes
};

using FnScript = std::function<std::vector<SReplyPiece>(std::span<const uint8_t> request)>;

class CScriptedLink : public CLink {
 public:
  CScriptedLink(CFakeClock& clock, FnScript fnScript)
      : m_clock(clock), m_fnScript(std::move(fnScript)), m_nLastTick(clock.GetTickCount()) {}
  ~CScriptedLink() override { Close(); }

  size_t Send(const uint8_t* pData, size_t nLength) override {
    if (!m_bOpen || m_bHungUp || !pData) return 0;
    const std::vector<uint8_t> request(pData, pData + nLength);
    m_sent.push_back(request);
    const int64_t sentAt = NowMs();
    for (SReplyPiece& piece : m_fnScript(request)) m_pending.push_back({sentAt + piece.nDelayMs, std::move(piece)});
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const SDue& a, const SDue& b) { return a.dueMs < b.dueMs; });
    return nLength;
  }
  size_t DiscardInput() override {
    size_t nDropped = 0;
    const int64_t now = NowMs();
    // Nothing comes after the module has hung up, not even to be dropped.
    while (!m_bHungUp && !m_pending.empty() && m_pending.front().dueMs <= now) {
      nDropped += m_pending.front().piece.bytes.size();
      if (m_pending.front().piece.bHangUp) m_bHungUp = true;
      m_pending.pop_front();
    }
    return nDropped;
  }
  void Close() override { m_bOpen = false; }
  bool IsOpen() const override { return m_bOpen; }

  const std::vector<std::vector<uint8_t>>& Sent() const { return m_sent; }
  // The next read that finds nothing holds the reading thread up for nMs
  // afterwards, as a loaded machine does.
  void StallAfterNextEmptyRead(uint32_t nMs) { m_nStallMs = nMs; }

 protected:
  ERead ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) override {
    nRead = 0;
    if (m_bHungUp) return ERead::kEnd;
    const int64_t now = NowMs();
    while (nRead < nMax && !m_pending.empty() && m_pending.front().dueMs <= now) {
      SReplyPiece& piece = m_pending.front().piece;
      const size_t nTake = std::min(nMax - nRead, piece.bytes.size());
      // An empty piece (a hang-up alone) has no bytes to copy, nor a pointer to them.
      if (nTake > 0) std::memcpy(pBuffer + nRead, piece.bytes.data(), nTake);
      nRead += nTake;
      piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + static_cast<long>(nTake));
      if (!piece.bytes.empty()) break;
      if (piece.bHangUp) m_bHungUp = true;
      m_pending.pop_front();
      if (m_bHungUp) break;
    }
    if (nRead > 0) return ERead::kBytes;
    if (m_bHungUp) return ERead::kEnd;
    if (m_nStallMs > 0) m_clock.Advance(std::exchange(m_nStallMs, 0));
    return ERead::kNothingYet;
  }
  bool WaitReadable(int64_t deadlineMs) override {
    const int64_t now = NowMs();
    // As a real wait: one whose deadline has passed does not look.
    if (deadlineMs <= now) return false;
    if (!m_pending.empty() && m_pending.front().dueMs <= deadlineMs) {
      if (m_pending.front().dueMs > now) m_clock.Advance(static_cast<uint32_t>(m_pending.front().dueMs - now));
      return true;
    }
    if (deadlineMs > now) m_clock.Advance(static_cast<uint32_t>(deadlineMs - now));
    return false;
  }
  // The fake tick wraps at 32 bits; the link's time runs on past it.
  int64_t NowMs() override {
    const uint32_t nTick = m_clock.GetTickCount();
    m_nowMs += static_cast<uint32_t>(nTick - m_nLastTick);
    m_nLastTick = nTick;
    return m_nowMs;
  }

 private:
  struct SDue {
    int64_t dueMs;
    SReplyPiece piece;
  };
  CFakeClock& m_clock;
  FnScript m_fnScript;
  uint32_t m_nLastTick;
  int64_t m_nowMs = 0;
  bool m_bOpen = true;
  bool m_bHungUp = false;
  uint32_t m_nStallMs = 0;
  std::deque<SDue> m_pending;
  std::vector<std::vector<uint8_t>> m_sent;
};
