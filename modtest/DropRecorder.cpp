/*
 * Wraps a receive rule and copies the bytes it discards into one fixed buffer, which holds the
 * drops of a single read at a time.
 */
#include "DropRecorder.h"

#include <algorithm>
#include <cstring>

#include "Channel.h"

namespace {

// What the last read dropped as stale, for a traffic view.
uint8_t g_droppedReplies[kDroppedReplyCapture];
size_t g_nDroppedReplyBytes = 0;

}  // namespace

SReceiveStep CDropRecorder::Step(std::span<const uint8_t> received, int64_t nowMs) {
  const SReceiveStep step = m_rule.Step(received, nowMs);
  // The count stays within the capacity, so the subtraction cannot wrap; once the buffer is full,
  // nCopy is 0 and further drops go unrecorded.
  const size_t nCopy = std::min(step.nDiscard, kDroppedReplyCapture - g_nDroppedReplyBytes);
  std::memcpy(g_droppedReplies + g_nDroppedReplyBytes, received.data(), nCopy);
  g_nDroppedReplyBytes += nCopy;
  return step;
}

void ForgetDroppedReplies() { g_nDroppedReplyBytes = 0; }

std::span<const uint8_t> LastDroppedReplies() { return {g_droppedReplies, g_nDroppedReplyBytes}; }
