#include "Channel.h"

#include <memory>
#include <mutex>
#include <utility>

#include "ChannelLink.h"
#include "Link.h"
#include "ReplyFraming.h"

ChannelMode g_channelMode = ChannelMode::Serial;
uint8_t g_moduleAddress = 0;
SChannelTraffic g_channelTraffic;
std::atomic<SerialReadMode> g_serialReadMode{SerialReadMode::Window};
std::atomic<uint32_t> g_nResponseTimeoutMs{kDefaultResponseTimeoutMs};
std::atomic<TcpFraming> g_tcpFraming{TcpFraming::Mbap};
TcpFraming g_channelTcpFraming = TcpFraming::Mbap;
uint32_t g_nRtuFrameGapMs = kMinRtuFrameGapMs;
uint32_t g_nResyncDropped = 0;

namespace {

// The open channel's link; null while the channel is closed. Only the worker
// sets and uses it; another thread reaches it only through InterruptChannel,
// under g_linkMutex, which the worker also holds to publish and withdraw it:
// a withdrawal waits for an interruption under way.
std::unique_ptr<CLink> g_pLink;
std::mutex g_linkMutex;
std::atomic<uint16_t> g_nListeningPort{0};

}  // namespace

CLink* ChannelLink() { return g_pLink.get(); }

void PublishLink(std::unique_ptr<CLink> pLink) {
  std::lock_guard lock(g_linkMutex);
  g_pLink = std::move(pLink);
}

void SetChannelListeningPort(uint16_t nPort) { g_nListeningPort.store(nPort); }

uint16_t ChannelListeningPort() { return g_nListeningPort.load(); }

void CloseChannel() {
  std::unique_ptr<CLink> pLink;
  {
    std::lock_guard lock(g_linkMutex);
    pLink = std::move(g_pLink);
  }
  // The link closes what it holds: a TCP server's connection, then its
  // listener, then the socket library.
  pLink.reset();
  g_nListeningPort.store(0);
  g_nResyncDropped = 0;
}

void InterruptChannel() {
  std::lock_guard lock(g_linkMutex);
  if (g_pLink) g_pLink->Interrupt();
}
