#include <cstring>
#include <utility>

#include "Channel.h"
#include "ChannelLink.h"
#include "Codec.h"
#include "DropRecorder.h"
#include "Link.h"
#include "ReplyFraming.h"

namespace {

// The expectation of the last request that SendFrame sent, for the
// ReceiveFrame that follows it; the scan's own exchanges keep theirs.
SReplyExpectation g_sentExpectation;

// After a frame-end read that lost step with the module's frames (a reply cut
// by a pause, or one that began inside an earlier reply and ended at the
// expected length from the wrong start), the rest is still on its way. On a
// line that carries both directions at once, the next request would go out
// while the module is still answering, and every read after it would start
// inside a reply again. So the line is let fall silent for a frame gap first,
// within the response time-out, as after any frame error; what it drops is
// counted with the discard before the next request.
void ResynchroniseAfterBadFrame(CLink& link, const SRtuFrameTiming& timing) {
  uint8_t scratch[256];
  CQuietLineRule quiet(timing.nFrameGapMs, timing.nResponseTimeoutMs);
  link.Receive(scratch, sizeof scratch, quiet);
  g_nResyncDropped += static_cast<uint32_t>(quiet.Dropped());
}

// One RTU reply read to the end of its frame (CRtuFrameRule): on the serial
// line when frame-end reads are on, and always on a TCP channel that carries
// RTU frames. There the reply has the TCP reply window to begin and to be
// whole in, and no silence short of the window ends it: the network, not a
// line, spaces its bytes. A reply that a serial server or a DTU sends in two
// segments has its second one held back until our acknowledgement of the
// first when the sender waits for it (Nagle), and we delay that
// acknowledgement by 40 ms here and up to 200 ms on Windows; a cellular link
// adds its own jitter. Any frame gap shorter than the window would cut such
// replies, which Modbus TCP framing reads whole.
size_t ReceiveRtuFrame(CLink& link, const SRtuReplyShape& shape, uint8_t* pBuffer, size_t nCapacity) {
  const bool bSerial = g_channelMode == ChannelMode::Serial;
  const SRtuFrameTiming timing = bSerial ? SRtuFrameTiming{g_nResponseTimeoutMs.load(), g_nRtuFrameGapMs}
                                         : SRtuFrameTiming{kTcpReplyWindowMs, kTcpReplyWindowMs};
  CRtuFrameRule rule(shape, timing);
  CWithinRule within(rule, kTcpReplyWindowMs);
  const size_t nReceived = link.Receive(pBuffer, nCapacity, bSerial ? static_cast<CReceiveRule&>(rule) : within);
  // After a bad read with the frame-end rule, resynchronise: here and only here.
  if (RtuReadOutOfStep({pBuffer, nReceived}, rule.Complete(), shape)) {
    ResynchroniseAfterBadFrame(link, timing);
  }
  return nReceived;
}

// Sends a request after dropping what waits; returns what its reply must be
// and puts the bytes dropped into result.
SReplyExpectation SendOnLink(CLink& link, const uint8_t* pFrame, uint16_t nLength, SExchangeResult& result) {
  // What waits now answers an earlier request (the serial line's late end of
  // a reply, a TCP reply that missed its window) and must not pass for the
  // answer to this one.
  // A Modbus TCP reply names its request, so a late one is told apart by the
  // read; RTU frames name none, and what waits must go before every request.
  const bool bTagged = ChannelFraming() == Framing::Tcp;
  const size_t nWaiting = bTagged ? link.DiscardInputBeforeTaggedReply() : link.DiscardInput();
  result.nDiscardedBytes = std::exchange(g_nResyncDropped, 0u) + static_cast<uint32_t>(nWaiting);
  g_channelTraffic.nDiscardedBytes.fetch_add(result.nDiscardedBytes);
  SReplyExpectation expectation;
  if (bTagged) {
    if (nLength >= 2) expectation.nTransactionId = TransactionIdOf(pFrame);
  } else {
    expectation.rtuShape = ExpectedRtuReplyShape({pFrame, nLength});
  }
  link.Send(pFrame, nLength);
  return expectation;
}

// Reads the reply to the request of that expectation into pBuffer (zeroed
// first) and puts what the read saw into result.
void ReceiveOnLink(CLink& link, const SReplyExpectation& expectation, uint8_t* pBuffer, uint16_t nCapacity,
                   SExchangeResult& result) {
  std::memset(pBuffer, 0, nCapacity);
  ForgetDroppedReplies();
  size_t nReceived;
  if (ChannelFraming() == Framing::Rtu &&
      (g_channelMode != ChannelMode::Serial || g_serialReadMode.load() == SerialReadMode::FrameEnd)) {
    nReceived = ReceiveRtuFrame(link, expectation.rtuShape, pBuffer, nCapacity);
  } else if (g_channelMode == ChannelMode::Serial) {
    CWindowRule rule(kSerialReadWindowMs);
    nReceived = link.Receive(pBuffer, nCapacity, rule);
  } else {
    CTcpFrameRule rule(expectation.nTransactionId, kTcpReplyWindowMs);
    CDropRecorder recorder(rule);
    nReceived = link.Receive(pBuffer, nCapacity, recorder);
    result.nStaleReplies = static_cast<uint32_t>(rule.StaleFrames());
    result.bBadFrame = rule.Bad();
    g_channelTraffic.nStaleReplies.fetch_add(result.nStaleReplies);
    if (result.bBadFrame) g_channelTraffic.nBadFrames.fetch_add(1);
  }
  result.nReceived = static_cast<uint16_t>(nReceived < nCapacity ? nReceived : nCapacity);
  result.droppedReplies = LastDroppedReplies();
}

}  // namespace

SReplyExpectation SendRequest(const uint8_t* pFrame, uint16_t nLength, SExchangeResult& result) {
  CLink* pLink = ChannelLink();
  if (!pFrame || !pLink) return {};
  return SendOnLink(*pLink, pFrame, nLength, result);
}

void ReceiveReply(const SReplyExpectation& expectation, uint8_t* pBuffer, uint16_t nCapacity, SExchangeResult& result) {
  if (!pBuffer) return;
  CLink* pLink = ChannelLink();
  if (!pLink) {
    std::memset(pBuffer, 0, nCapacity);
    ForgetDroppedReplies();
    result.nReceived = 0;
    return;
  }
  ReceiveOnLink(*pLink, expectation, pBuffer, nCapacity, result);
}

void SendFrame(const uint8_t* pFrame, uint16_t nLength) {
  CLink* pLink = ChannelLink();
  if (!pFrame || !pLink) return;
  SExchangeResult result;
  g_sentExpectation = SendOnLink(*pLink, pFrame, nLength, result);
}

uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity) {
  SExchangeResult result;
  ReceiveReply(g_sentExpectation, pBuffer, nCapacity, result);
  return result.nReceived;
}
