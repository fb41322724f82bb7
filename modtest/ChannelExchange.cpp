#include <cstring>
#include <utility>

#include "Channel.h"
#include "ChannelLink.h"
#include "Codec.h"
#include "DropRecorder.h"
#include "Link.h"
#include "ReplyFraming.h"

namespace {

// The transaction identifier of the last Modbus TCP request sent: its reply
// must carry it.
uint16_t g_nSentTransactionId = 0;
// What the reply to the last RTU request sent looks like.
SRtuReplyShape g_sentReplyShape;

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
size_t ReceiveRtuFrame(CLink& link, uint8_t* pBuffer, size_t nCapacity) {
  const bool bSerial = g_channelMode == ChannelMode::Serial;
  const SRtuFrameTiming timing = bSerial ? SRtuFrameTiming{g_nResponseTimeoutMs.load(), g_nRtuFrameGapMs}
                                         : SRtuFrameTiming{kTcpReplyWindowMs, kTcpReplyWindowMs};
  CRtuFrameRule rule(g_sentReplyShape, timing);
  CWithinRule within(rule, kTcpReplyWindowMs);
  const size_t nReceived = link.Receive(pBuffer, nCapacity, bSerial ? static_cast<CReceiveRule&>(rule) : within);
  // After a bad read with the frame-end rule, resynchronise: here and only here.
  if (RtuReadOutOfStep({pBuffer, nReceived}, rule.Complete(), g_sentReplyShape)) {
    ResynchroniseAfterBadFrame(link, timing);
  }
  return nReceived;
}

}  // namespace

void SendFrame(const uint8_t* pFrame, uint16_t nLength) {
  CLink* pLink = ChannelLink();
  if (!pFrame || !pLink) return;
  // What waits now answers an earlier request (the serial line's late end of
  // a reply, a TCP reply that missed its window) and must not pass for the
  // answer to this one.
  // A Modbus TCP reply names its request, so a late one is told apart by the
  // read; RTU frames name none, and what waits must go before every request.
  const size_t nWaiting =
      ChannelFraming() == Framing::Tcp ? pLink->DiscardInputBeforeTaggedReply() : pLink->DiscardInput();
  const uint32_t nDropped = std::exchange(g_nResyncDropped, 0u) + static_cast<uint32_t>(nWaiting);
  g_channelTraffic.nDiscardedBytes.fetch_add(nDropped);
  if (ChannelFraming() == Framing::Tcp) {
    if (nLength >= 2) g_nSentTransactionId = TransactionIdOf(pFrame);
  } else {
    g_sentReplyShape = ExpectedRtuReplyShape({pFrame, nLength});
  }
  pLink->Send(pFrame, nLength);
}

uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity) {
  if (!pBuffer) return 0;
  std::memset(pBuffer, 0, nCapacity);
  ForgetDroppedReplies();
  CLink* pLink = ChannelLink();
  if (!pLink) return 0;
  size_t nReceived;
  if (ChannelFraming() == Framing::Rtu &&
      (g_channelMode != ChannelMode::Serial || g_serialReadMode.load() == SerialReadMode::FrameEnd)) {
    nReceived = ReceiveRtuFrame(*pLink, pBuffer, nCapacity);
  } else if (g_channelMode == ChannelMode::Serial) {
    CWindowRule rule(kSerialReadWindowMs);
    nReceived = pLink->Receive(pBuffer, nCapacity, rule);
  } else {
    CTcpFrameRule rule(g_nSentTransactionId, kTcpReplyWindowMs);
    CDropRecorder recorder(rule);
    nReceived = pLink->Receive(pBuffer, nCapacity, recorder);
    g_channelTraffic.nStaleReplies.fetch_add(rule.StaleFrames());
    if (rule.Bad()) g_channelTraffic.nBadFrames.fetch_add(1);
  }
  return static_cast<uint16_t>(nReceived < nCapacity ? nReceived : nCapacity);
}
