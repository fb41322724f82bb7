#include <cstdio>
#include <memory>
#include <string>

#include "Channel.h"
#include "ChannelFields.h"
#include "ChannelLink.h"
#include "Cp936.h"
#include "Environment.h"
#include "ModTestDlg.h"
#include "ReplyFraming.h"
#include "SerialLine.h"
#include "TcpLink.h"

namespace {

// Send time-out of the socket that carries the requests.
constexpr uint32_t kTcpTimeoutMs = 200;
constexpr uint32_t kConnectWaitMs = 3000;
constexpr uint32_t kAcceptWaitMs = 10000;
constexpr int kListenBacklog = 5;
constexpr int kComboTextSize = 64;

}  // namespace

bool OpenChannel(CModTestDlg& dialog) {
  g_channelMode = ReadChannelMode(dialog);
  g_channelTcpFraming = g_tcpFraming.load();
  g_nRtuFrameGapMs = kMinRtuFrameGapMs;
  g_nResyncDropped = 0;
  bool bFailed;
  if (const auto& fnOpenLink = Environment().fnOpenLink) {
    PublishLink(fnOpenLink());
    bFailed = !ChannelLink();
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

bool OpenSerialPort(CModTestDlg& dialog) {
  char szPort[kComboTextSize] = {};
  if (ReadComPort(dialog, szPort, kComboTextSize)) return true;
  // Opened aside and kept only on success, so a failed opening touches no
  // channel that is open.
  auto pLine = std::make_unique<CSerialLine>();
  if (pLine->Open(szPort)) {
    // The system's reason, once, beside the box that says the port failed.
    if (!pLine->OpenError().empty()) AppendLog(dialog, (std::string(szPort) + ": " + pLine->OpenError()).c_str());
    AfxMessageBox(CAnsiText("打开串口失败"));
    return true;
  }

  // A rate the line cannot run at is refused as the port would refuse it; the
  // port then keeps what it had and the opening goes on.
  const SSerialLineSettings settings = ReadSerialSettings(dialog);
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

  const uint32_t dwAddress = ReadModuleIp(dialog);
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

  SetChannelListeningPort(pLink->ListeningPort());
  AppendLog(dialog, CAnsiText("TCP服务器正在等待链接..."));
  AppendLog(dialog, CAnsiText("如果10秒内未连接，超时退出"));
  std::string strPeer;
  const bool bWaitFailed = pLink->WaitForConnection(kAcceptWaitMs);
  if (bWaitFailed) {
    SetChannelListeningPort(0);
    AppendLog(dialog, CAnsiText("select建立链接失败"));
    return true;
  }
  if (pLink->Accept(strPeer) || pLink->SetTimeouts(kTcpTimeoutMs)) {
    SetChannelListeningPort(0);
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
