#include "Channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Codec.h"
#include "Cp936.h"
#include "Dialog.h"
#include "DialogInt.h"
#include "Environment.h"
#include "Ipv4.h"
#include "Link.h"
#include "ModTestDlg.h"
#include "ReplyFraming.h"
#include "SerialChannel.h"
#include "SerialLine.h"
#include "TcpLink.h"
#include "crc16.h"

ChannelMode g_channelMode = ChannelMode::Serial;
uint8_t g_moduleAddress = 0;
SChannelTraffic g_channelTraffic;
std::atomic<SerialReadMode> g_serialReadMode{SerialReadMode::Window};
std::atomic<uint32_t> g_nResponseTimeoutMs{kDefaultResponseTimeoutMs};
std::atomic<TcpFraming> g_tcpFraming{TcpFraming::Mbap};
TcpFraming g_channelTcpFraming = TcpFraming::Mbap;

namespace {

// Send time-out of the socket that carries the requests.
constexpr uint32_t kTcpTimeoutMs = 200;
constexpr uint32_t kConnectWaitMs = 3000;
constexpr uint32_t kAcceptWaitMs = 10000;
constexpr int kListenBacklog = 5;
constexpr int kPortTextSize = 8;           // at most 7 characters
constexpr int kModuleAddressTextSize = 4;  // at most 3 characters
constexpr int kComboTextSize = 64;

// The open channel's link; null while the channel is closed. Only the worker
// sets and uses it; another thread reaches it only through InterruptChannel,
// under g_linkMutex, which the worker also holds to publish and withdraw it:
// a withdrawal waits for an interruption under way.
std::unique_ptr<CLink> g_pLink;
std::mutex g_linkMutex;

void PublishLink(std::unique_ptr<CLink> pLink) {
  std::lock_guard lock(g_linkMutex);
  g_pLink = std::move(pLink);
}
// The transaction identifier of the last Modbus TCP request sent: its reply
// must carry it.
uint16_t g_nSentTransactionId = 0;
// What the reply to the last RTU request sent looks like, and the silence
// that ends a reply on the line as it was opened.
SRtuReplyShape g_sentReplyShape;
uint32_t g_nRtuFrameGapMs = kMinRtuFrameGapMs;
// Bytes dropped while waiting for the line to fall silent after a frame-end
// read that lost step; counted with the discard before the next request.
uint32_t g_nResyncDropped = 0;
std::atomic<uint16_t> g_nListeningPort{0};
// What the last read dropped as stale, for a traffic view.
uint8_t g_droppedReplies[kDroppedReplyCapture];
size_t g_nDroppedReplyBytes = 0;

// Keeps a copy of the leading bytes that the rule it wraps drops, before the
// link lets go of them.
class CDropRecorder : public CReceiveRule {
 public:
  explicit CDropRecorder(CReceiveRule& rule) : m_rule(rule) {}
  SReceiveStep Step(std::span<const uint8_t> received, int64_t nowMs) override {
    const SReceiveStep step = m_rule.Step(received, nowMs);
    const size_t nCopy = std::min(step.nDiscard, kDroppedReplyCapture - g_nDroppedReplyBytes);
    std::memcpy(g_droppedReplies + g_nDroppedReplyBytes, received.data(), nCopy);
    g_nDroppedReplyBytes += nCopy;
    return step;
  }

 private:
  CReceiveRule& m_rule;
};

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
size_t ReceiveRtuFrame(uint8_t* pBuffer, size_t nCapacity) {
  const bool bSerial = g_channelMode == ChannelMode::Serial;
  const SRtuFrameTiming timing = bSerial ? SRtuFrameTiming{g_nResponseTimeoutMs.load(), g_nRtuFrameGapMs}
                                         : SRtuFrameTiming{kTcpReplyWindowMs, kTcpReplyWindowMs};
  CRtuFrameRule rule(g_sentReplyShape, timing);
  CWithinRule within(rule, kTcpReplyWindowMs);
  const size_t nReceived = g_pLink->Receive(pBuffer, nCapacity, bSerial ? static_cast<CReceiveRule&>(rule) : within);
  // After a bad read with the frame-end rule, resynchronise: here and only here.
  if (RtuReadOutOfStep({pBuffer, nReceived}, rule.Complete(), g_sentReplyShape)) {
    ResynchroniseAfterBadFrame(*g_pLink, timing);
  }
  return nReceived;
}

// Reads the port edit into nPort; true (after telling the user) when it is empty.
bool ReadTcpPort(CModTestDlg& dialog, uint16_t& nPort) {
  char szPort[kPortTextSize] = {};
  if (dialog.GetDlgItemText(IDC_TCP_PORT, szPort, kPortTextSize) == 0) {
    AfxMessageBox(CAnsiText("请输入端口号"));
    return true;
  }
  nPort = static_cast<uint16_t>(AtoiWrapped(szPort));
  return false;
}

}  // namespace

uint16_t ChannelListeningPort() { return g_nListeningPort.load(); }

std::span<const uint8_t> LastDroppedReplies() { return {g_droppedReplies, g_nDroppedReplyBytes}; }

bool OpenChannel(CModTestDlg& dialog) {
  char szInterface[kComboTextSize] = {};
  dialog.GetDlgItemText(IDC_INTERFACE, szInterface, kComboTextSize);
  bool bFailed;
  if (std::strcmp(szInterface, "TCP_CLIENT") == 0) {
    g_channelMode = ChannelMode::TcpClient;
  } else if (std::strcmp(szInterface, "TCP_SERVER") == 0) {
    g_channelMode = ChannelMode::TcpServer;
  } else {
    g_channelMode = ChannelMode::Serial;
  }
  g_channelTcpFraming = g_tcpFraming.load();
  g_nRtuFrameGapMs = kMinRtuFrameGapMs;
  g_nResyncDropped = 0;
  if (const auto& fnOpenLink = Environment().fnOpenLink) {
    PublishLink(fnOpenLink());
    bFailed = !g_pLink;
  } else if (g_channelMode == ChannelMode::TcpClient) {
    bFailed = OpenTcpClient(dialog);
  } else if (g_channelMode == ChannelMode::TcpServer) {
    bFailed = OpenTcpServer(dialog);
  } else {
    bFailed = OpenSerialPort(dialog);
  }
  if (bFailed) return true;
  if (CheckModuleAddress(dialog)) {
    CloseChannel();
    return true;
  }
  return false;
}

bool CheckModuleAddress(CModTestDlg& dialog) {
  char szAddress[kModuleAddressTextSize] = {};
  if (dialog.GetDlgItemText(IDC_MODULE_ADDR, szAddress, kModuleAddressTextSize) == 0) {
    dialog.MessageBox(CAnsiText("请输入模块地址!"));
    return true;
  }
  // Taken as unsigned, so a negative number is too large as well.
  const unsigned nAddress = static_cast<unsigned>(AtoiWrapped(szAddress));
  if (nAddress > 255) {
    dialog.MessageBox(CAnsiText("模块地址错误! 必须<=255"));
    return true;
  }
  g_moduleAddress = static_cast<uint8_t>(nAddress);
  return false;
}

bool OpenSerialPort(CModTestDlg& dialog) {
  char szPort[kComboTextSize] = {};
  if (dialog.GetDlgItemText(IDC_COM_PORT, szPort, kComboTextSize) == 0) {
    AfxMessageBox(CAnsiText("请选择串口"));
    return true;
  }
  // Opened aside and kept only on success, so a failed opening touches no
  // channel that is open.
  auto pLine = std::make_unique<CSerialLine>();
  if (pLine->Open(szPort)) {
    // The system's reason, once, beside the box that says the port failed.
    if (!pLine->OpenError().empty()) AppendLog(dialog, (std::string(szPort) + ": " + pLine->OpenError()).c_str());
    AfxMessageBox(CAnsiText("打开串口失败"));
    return true;
  }

  char szBaud[kComboTextSize] = {};
  char szParity[kComboTextSize] = {};
  char szDataBits[kComboTextSize] = {};
  char szStopBits[kComboTextSize] = {};
  dialog.GetDlgItemText(IDC_BAUD, szBaud, kComboTextSize);
  dialog.GetDlgItemText(IDC_PARITY, szParity, kComboTextSize);
  dialog.GetDlgItemText(IDC_DATA_BITS, szDataBits, kComboTextSize);
  dialog.GetDlgItemText(IDC_STOP_BITS, szStopBits, kComboTextSize);
  // A rate the line cannot run at is refused as the port would refuse it; the
  // port then keeps what it had and the opening goes on.
  const SSerialLineSettings settings = SerialSettingsFromTexts(szBaud, szParity, szDataBits, szStopBits);
  if (pLine->ApplySettings(settings)) AfxMessageBox(CAnsiText("串口设置出错!"));
  // Kept as the port had it, for a converter that needs it; a module that
  // does not drive those lines holds every request back, so say why nothing
  // answers.
  if (const std::string strHandshake = pLine->HardwareHandshake(); !strHandshake.empty())
    AppendLog(dialog, (std::string(CAnsiText(kHandshakeLogPrefix)) + strHandshake).c_str());
  g_nRtuFrameGapMs = RtuFrameGapMs(settings);
  // Whatever the line carried before we owned it is no reply of ours. (The
  // driver's queues keep the size it gives them: there is no call to set it.)
  pLine->DiscardBoth();
  PublishLink(std::move(pLine));
  return false;
}

bool OpenTcpClient(CModTestDlg& dialog) {
  // Every way out before the end drops the link, which closes its socket and
  // releases the library once.
  auto pLink = std::make_unique<CTcpLink>();
  if (pLink->StartSocketLibrary()) {
    AfxMessageBox(CAnsiText("Winsock无法初始化!"));
    return true;
  }
  // A socket that cannot be created shows when its time-outs are set.
  pLink->Create();

  CIPAddressCtrl ipModule;
  DDX_Control(&dialog, IDC_MODULE_IP, ipModule);
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  ipModule.GetAddress(b0, b1, b2, b3);
  char szAddress[16] = {};
  std::snprintf(szAddress, sizeof szAddress, "%d.%d.%d.%d", b0, b1, b2, b3);
  // Four numbers of 0 to 255 always parse; were they not to, the address
  // would be the one the conversion answers for "none".
  uint32_t dwAddress = 0xFFFFFFFFu;
  ParseIPv4(szAddress, dwAddress);

  uint16_t nPort = 0;
  if (ReadTcpPort(dialog, nPort)) return true;
  if (pLink->SetTimeouts(kTcpTimeoutMs)) return true;

  AppendLog(dialog, CAnsiText("TCP正在建立链接..."));
  if (pLink->Connect(dwAddress, nPort, kConnectWaitMs)) {
    AppendLog(dialog, CAnsiText("建立链接失败\r\n"));
    return true;
  }
  AppendLog(dialog, CAnsiText("建立链接成功\r\n"));
  PublishLink(std::move(pLink));
  return false;
}

bool OpenTcpServer(CModTestDlg& dialog) {
  auto pLink = std::make_unique<CTcpLink>();
  if (pLink->StartSocketLibrary()) {
    AfxMessageBox(CAnsiText("Winsock无法初始化!"));
    return true;
  }
  pLink->CreateListener();

  uint16_t nPort = 0;
  if (ReadTcpPort(dialog, nPort)) return true;
  // A port that cannot be bound shows as a wait that ends without a module.
  pLink->Listen(nPort, kListenBacklog);
  if (pLink->SetTimeouts(kTcpTimeoutMs)) return true;

  g_nListeningPort.store(pLink->ListeningPort());
  AppendLog(dialog, CAnsiText("TCP服务器正在等待链接..."));
  AppendLog(dialog, CAnsiText("如果10秒内未连接，超时退出"));
  std::string strPeer;
  const bool bWaitFailed = pLink->WaitForConnection(kAcceptWaitMs);
  if (bWaitFailed) {
    g_nListeningPort.store(0);
    AppendLog(dialog, CAnsiText("select建立链接失败"));
    return true;
  }
  if (pLink->Accept(strPeer) || pLink->SetTimeouts(kTcpTimeoutMs)) {
    g_nListeningPort.store(0);
    AppendLog(dialog, CAnsiText("accept建立链接失败"));
    return true;
  }
  const CAnsiText format("已链接上客户端IP: %s");
  char szLine[128] = {};
  std::snprintf(szLine, sizeof szLine, format.c_str(), strPeer.c_str());
  AppendLog(dialog, szLine);
  // Later modules wait unanswered in the listen queue until the channel closes.
  PublishLink(std::move(pLink));
  return false;
}

void SendFrame(const uint8_t* pFrame, uint16_t nLength) {
  if (!pFrame || !g_pLink) return;
  // What waits now answers an earlier request (the serial line's late end of
  // a reply, a TCP reply that missed its window) and must not pass for the
  // answer to this one.
  // A Modbus TCP reply names its request, so a late one is told apart by the
  // read; RTU frames name none, and what waits must go before every request.
  const size_t nWaiting =
      ChannelFraming() == Framing::Tcp ? g_pLink->DiscardInputBeforeTaggedReply() : g_pLink->DiscardInput();
  const uint32_t nDropped = std::exchange(g_nResyncDropped, 0u) + static_cast<uint32_t>(nWaiting);
  g_channelTraffic.nDiscardedBytes.fetch_add(nDropped);
  if (ChannelFraming() == Framing::Tcp) {
    if (nLength >= 2) g_nSentTransactionId = TransactionIdOf(pFrame);
  } else {
    g_sentReplyShape = ExpectedRtuReplyShape({pFrame, nLength});
  }
  g_pLink->Send(pFrame, nLength);
}

uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity) {
  if (!pBuffer) return 0;
  std::memset(pBuffer, 0, nCapacity);
  g_nDroppedReplyBytes = 0;
  if (!g_pLink) return 0;
  size_t nReceived;
  if (ChannelFraming() == Framing::Rtu &&
      (g_channelMode != ChannelMode::Serial || g_serialReadMode.load() == SerialReadMode::FrameEnd)) {
    nReceived = ReceiveRtuFrame(pBuffer, nCapacity);
  } else if (g_channelMode == ChannelMode::Serial) {
    CWindowRule rule(kSerialReadWindowMs);
    nReceived = g_pLink->Receive(pBuffer, nCapacity, rule);
  } else {
    CTcpFrameRule rule(g_nSentTransactionId, kTcpReplyWindowMs);
    CDropRecorder recorder(rule);
    nReceived = g_pLink->Receive(pBuffer, nCapacity, recorder);
    g_channelTraffic.nStaleReplies.fetch_add(rule.StaleFrames());
    if (rule.Bad()) g_channelTraffic.nBadFrames.fetch_add(1);
  }
  return static_cast<uint16_t>(nReceived < nCapacity ? nReceived : nCapacity);
}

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
