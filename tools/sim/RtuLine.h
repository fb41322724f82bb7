// The simulated module's serial side, behaving as a device on a real line:
// where a request ends (at a silence, measured between the arrival times of
// the bytes) and when each byte of the answer reaches the master (at the
// line's character time, after the module's turnaround). Pure functions of
// bytes and times, so that tests and fuzzers drive them with a fake clock and
// the program only reads, stamps and writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "LineSettings.h"
#include "ModbusSlave.h"

// The bytes between two silences, as the line delivered them.
class CRtuFrame {
 public:
  std::span<const uint8_t> Bytes() const { return {m_arrBytes.data(), m_nLength}; }
  // A request the module may act on: nothing lost to overflow, 4 to
  // kMaxRtuFrame bytes, CRC good. Whether it is addressed to the module is
  // HandleRtuRequest's to judge.
  bool IsValid() const { return m_nReceived == m_nLength && IsRtuFrame(Bytes()); }

  std::array<uint8_t, kMaxRtuFrame> m_arrBytes{};
  size_t m_nLength = 0;     // bytes kept, at most kMaxRtuFrame
  size_t m_nReceived = 0;   // bytes that arrived, those beyond kMaxRtuFrame too
  uint64_t m_nFirstUs = 0;  // arrival of the first byte
  uint64_t m_nLastUs = 0;   // arrival of the last byte
};

// The receiving side's state: the bytes since the last silence.
class CRtuFramer {
 public:
  explicit CRtuFramer(uint32_t nSilenceUs) : m_nSilenceUs(nSilenceUs) {}

  uint32_t m_nSilenceUs;  // a longer silence ends a frame (FrameSilenceUs)
  CRtuFrame m_frame;      // m_nReceived == 0: no frame under way
};

// Feeds bytes that arrived at nNowUs; an empty span only tells the time. A
// frame ends at a silence longer than m_nSilenceUs after its last byte, which
// shows either as time passing or as bytes arriving after such a gap (they
// then begin the next frame and are never joined to the one before). Returns
// true when a frame ended, copied to `ended` whatever its bytes: the caller
// acts on it only when IsValid(), so that bytes which did not form a frame by
// the silence are dropped. At most one frame ends per call. A time earlier
// than the last arrival counts as no gap.
bool FeedRtuBytes(CRtuFramer& framer, std::span<const uint8_t> bytes, uint64_t nNowUs, CRtuFrame& ended);

// When the frame under way ends if nothing more arrives (UINT64_MAX for none):
// feed the time again then.
uint64_t RtuFrameDeadlineUs(const CRtuFramer& framer);

// How the module's answers go out on the line.
class CLinePacing {
 public:
  bool m_bPaced = false;  // each byte at the character time of m_line
  SSerialLineSettings m_line;
  uint32_t m_nTurnaroundUs = 0;  // from the end of the request to the first reply byte
  uint32_t m_nBurstUs = 0;       // bytes delivered in bursts this far apart; 0 for as they come
  uint32_t m_nGapAfter = 0;      // pause after this byte (from 1) of a reply; 0 for never
  uint32_t m_nGapUs = 0;
  uint32_t m_nGapEvery = 0;  // the pause in every Kth reply; 0 for in the first reply only
  // Listens while it answers, as a device with a receiver of its own and a
  // send queue does on RS-232 or four-wire RS-422/485: a request heard while
  // an answer is still going out is answered after it. Half duplex (two-wire
  // RS-485) drops such a request instead.
  bool m_bFullDuplex = false;
};

// How far bytes may go out behind their due time before they count as late:
// the scheduler's own wake-up, well below any gap that ends a frame.
constexpr uint64_t kLateToleranceUs = 1000;

// The answers going out on the line, byte by byte at their due times, and how
// far the writes fell behind those times: a stalled simulator puts a pause
// into an answer that its schedule did not promise.
class CLineReply {
 public:
  bool IsPending() const { return m_nSent < m_vecBytes.size(); }
  // When the line is free for another answer: the due time of the last byte
  // queued, or 0 with none pending.
  uint64_t FreeAtUs() const { return IsPending() ? m_vecDueUs.back() : 0; }
  // Puts an answer behind the ones pending (dropping those gone out).
  void Queue(std::span<const uint8_t> bytes, std::span<const uint64_t> arrDueUs);
  // How many of the pending bytes are due at nNowUs.
  size_t DueCount(uint64_t nNowUs) const;
  // Records that the next nWritten pending bytes went out at nNowUs.
  void NoteWritten(size_t nWritten, uint64_t nNowUs);

  std::vector<uint8_t> m_vecBytes;
  std::vector<uint64_t> m_vecDueUs;
  size_t m_nSent = 0;
  uint64_t m_nLateBytes = 0;    // written more than kLateToleranceUs after their due time
  uint64_t m_nWorstLateUs = 0;  // the most any byte was behind
};

// When the request could have ended on a real line: at its last byte's
// arrival, and, when paced, no earlier than its first byte's arrival plus the
// wire time of all its bytes, since a pseudo-terminal delivers them at once.
uint64_t RequestEndUs(const CLinePacing& pacing, const CRtuFrame& request);

// When the first reply byte starts on the line: the turnaround (plus nDelayUs,
// a fault's lateness) after the request's end, but never before nReadyUs, the
// moment the module saw the request end.
uint64_t ReplyStartUs(const CLinePacing& pacing, const CRtuFrame& request, uint64_t nReadyUs, uint64_t nDelayUs);

// Fills arrDueUs[i] with the moment byte i of the reply reaches the master:
// its last bit's end when paced (nStartUs when not), the pause added to the
// bytes after the gap byte of a reply that has it, then held back to the next
// burst boundary (nStartUs plus a whole number of bursts). nReplyNumber counts
// the replies sent on the line, from 1. Never decreasing.
void ScheduleReply(const CLinePacing& pacing, uint64_t nStartUs, uint32_t nReplyNumber, std::span<uint64_t> arrDueUs);
