// What the channel's own files share and nothing outside them needs: the open
// link, the silence that ends a reply on the line as it was opened, and what
// the last resynchronisation dropped.
#pragma once

#include <cstdint>
#include <memory>

class CLink;

// The open channel's link; null while the channel is closed. The worker's.
CLink* ChannelLink();
// Puts pLink in place as the open channel's link, under the lock that
// InterruptChannel takes: an interruption under way is waited for.
void PublishLink(std::unique_ptr<CLink> pLink);
// The port a TCP server channel listens on; 0 while it listens on none.
void SetChannelListeningPort(uint16_t nPort);

// The silence that ends a reply on the serial line as it was opened.
extern uint32_t g_nRtuFrameGapMs;
// Bytes dropped while waiting for the line to fall silent after a frame-end
// read that lost step; counted with the discard before the next request.
extern uint32_t g_nResyncDropped;
