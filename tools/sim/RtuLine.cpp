/*
 * Turns byte arrival times into request frames, and replies into due times for each byte. Arrivals
 * go through FeedRtuBytes until a silence ends the frame; ReplyStartUs and ScheduleReply then time
 * the answer, and CLineReply holds it while the caller writes what is due and reports it with
 * NoteWritten. The caller supplies the times, in microseconds; no clock is read here.
 */
#include "RtuLine.h"

#include <algorithm>
#include <cstring>

bool FeedRtuBytes(CRtuFramer& framer, std::span<const uint8_t> bytes, uint64_t nNowUs, CRtuFrame& ended) {
  CRtuFrame& frame = framer.m_frame;
  bool bEnded = false;
  // The order test keeps the unsigned subtraction from wrapping when the time steps back.
  if (frame.m_nReceived != 0 && nNowUs > frame.m_nLastUs && nNowUs - frame.m_nLastUs > framer.m_nSilenceUs) {
    ended = frame;
    frame.m_nLength = 0;
    frame.m_nReceived = 0;
    bEnded = true;
  }
  if (bytes.empty()) return bEnded;
  if (frame.m_nReceived == 0) {
    frame.m_nFirstUs = nNowUs;
    // Replaces the previous frame's time, which the max below could otherwise keep.
    frame.m_nLastUs = nNowUs;
  }
  frame.m_nLastUs = std::max(frame.m_nLastUs, nNowUs);
  // Bytes beyond the buffer are cut here but still counted in m_nReceived, which makes IsValid
  // fail.
  const size_t nKept = std::min(bytes.size(), frame.m_arrBytes.size() - frame.m_nLength);
  if (nKept != 0) std::memcpy(frame.m_arrBytes.data() + frame.m_nLength, bytes.data(), nKept);
  frame.m_nLength += nKept;
  frame.m_nReceived += bytes.size();
  return bEnded;
}

uint64_t RtuFrameDeadlineUs(const CRtuFramer& framer) {
  if (framer.m_frame.m_nReceived == 0) return UINT64_MAX;
  // One more, because a gap equal to the silence does not end a frame.
  return framer.m_frame.m_nLastUs + framer.m_nSilenceUs + 1;
}

uint64_t RequestEndUs(const CLinePacing& pacing, const CRtuFrame& request) {
  if (!pacing.m_bPaced) return request.m_nLastUs;
  return std::max(request.m_nLastUs, request.m_nFirstUs + WireTimeUs(pacing.m_line, request.m_nReceived));
}

uint64_t ReplyStartUs(const CLinePacing& pacing, const CRtuFrame& request, uint64_t nReadyUs, uint64_t nDelayUs) {
  return std::max(nReadyUs, RequestEndUs(pacing, request) + pacing.m_nTurnaroundUs + nDelayUs);
}

void ScheduleReply(const CLinePacing& pacing, uint64_t nStartUs, uint32_t nReplyNumber, std::span<uint64_t> arrDueUs) {
  const bool bGap =
      pacing.m_nGapAfter != 0 && (pacing.m_nGapEvery == 0 ? nReplyNumber == 1 : nReplyNumber % pacing.m_nGapEvery == 0);
  for (size_t i = 0; i < arrDueUs.size(); ++i) {
    uint64_t nOffset = pacing.m_bPaced ? WireTimeUs(pacing.m_line, i + 1) : 0;
    // With m_nGapAfter 3, bytes 0 to 2 keep their time and byte 3 onward is delayed.
    if (bGap && i >= pacing.m_nGapAfter) nOffset += pacing.m_nGapUs;
    // Rounds up: with bursts of 1000, 2500 becomes 3000 and 2000 stays.
    if (pacing.m_nBurstUs != 0) nOffset = (nOffset + pacing.m_nBurstUs - 1) / pacing.m_nBurstUs * pacing.m_nBurstUs;
    arrDueUs[i] = nStartUs + nOffset;
  }
}

void CLineReply::Queue(std::span<const uint8_t> bytes, std::span<const uint64_t> arrDueUs) {
  // Both vectors are cut alike, since m_nSent indexes the two.
  m_vecBytes.erase(m_vecBytes.begin(), m_vecBytes.begin() + static_cast<std::ptrdiff_t>(m_nSent));
  m_vecDueUs.erase(m_vecDueUs.begin(), m_vecDueUs.begin() + static_cast<std::ptrdiff_t>(m_nSent));
  m_nSent = 0;
  m_vecBytes.insert(m_vecBytes.end(), bytes.begin(), bytes.end());
  m_vecDueUs.insert(m_vecDueUs.end(), arrDueUs.begin(), arrDueUs.end());
}

size_t CLineReply::DueCount(uint64_t nNowUs) const {
  // The count stops at the first byte not yet due, so due times must not decrease from one queued
  // answer to the next.
  size_t nDue = m_nSent;
  while (nDue < m_vecBytes.size() && m_vecDueUs[nDue] <= nNowUs) ++nDue;
  return nDue - m_nSent;
}

void CLineReply::NoteWritten(size_t nWritten, uint64_t nNowUs) {
  for (size_t i = 0; i < nWritten && m_nSent < m_vecBytes.size(); ++i, ++m_nSent) {
    const uint64_t nDueUs = m_vecDueUs[m_nSent];
    const uint64_t nLateUs = nNowUs > nDueUs ? nNowUs - nDueUs : 0;
    if (nLateUs > kLateToleranceUs) ++m_nLateBytes;
    m_nWorstLateUs = std::max(m_nWorstLateUs, nLateUs);
  }
}
