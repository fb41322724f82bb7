#include "Channel.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Cp936.h"
#include "Dialog.h"
#include "DialogInt.h"
#include "ModTestDlg.h"
#include "SerialChannel.h"
#include "SerialLine.h"
#include "TcpLink.h"

ChannelMode g_channelMode = ChannelMode::Serial;
uint8_t g_moduleAddress = 0;

namespace {

// A serial read ends when the buffer is full or this long after it began.
constexpr uint32_t kSerialReadWindowMs = 150;
// Send and receive time-outs of the socket that carries the requests; the
// receive time-out is the window within which a reply must begin.
constexpr uint32_t kTcpTimeoutMs = 200;
constexpr uint32_t kConnectWaitMs = 3000;
constexpr uint32_t kAcceptWaitMs = 10000;
constexpr int kListenBacklog = 5;
constexpr int kPortTextSize = 8;           // at most 7 characters
constexpr int kModuleAddressTextSize = 4;  // at most 3 characters
constexpr int kComboTextSize = 64;

// The channel's endpoints; only those of the current mode are ever open.
CSerialLine g_serialLine;
CTcpLink g_tcpClient;
CTcpListener g_tcpListener;
CTcpLink g_tcpConnection;
// Whether the open channel holds one start of the socket library, so that a
// close releases it exactly once.
bool g_bSocketLibraryHeld = false;

// Undoes the start of an opening that failed.
bool FailTcpOpening() {
  SocketLibraryCleanup();
  return true;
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

bool OpenChannel(CModTestDlg& dialog) {
  char szInterface[kComboTextSize] = {};
  dialog.GetDlgItemText(IDC_INTERFACE, szInterface, kComboTextSize);
  bool bFailed;
  if (std::strcmp(szInterface, "TCP_CLIENT") == 0) {
    g_channelMode = ChannelMode::TcpClient;
    bFailed = OpenTcpClient(dialog);
  } else if (std::strcmp(szInterface, "TCP_SERVER") == 0) {
    g_channelMode = ChannelMode::TcpServer;
    bFailed = OpenTcpServer(dialog);
  } else {
    g_channelMode = ChannelMode::Serial;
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
  CSerialLine line;
  if (line.Open(szPort)) {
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
  termios oldState{};
  termios newState{};
  // A rate the line cannot run at is refused as the port would refuse it; the
  // port then keeps what it had and the opening goes on.
  if (line.GetLineState(oldState) ||
      BuildSerialLineState(oldState, szBaud, szParity, szDataBits, szStopBits, newState) ||
      line.SetLineState(newState)) {
    AfxMessageBox(CAnsiText("串口设置出错!"));
  }
  // Whatever the line carried before we owned it is no reply of ours. (The
  // driver's queues keep the size it gives them: termios has no call to set it.)
  line.DiscardBoth();
  g_serialLine = std::move(line);
  return false;
}

bool OpenTcpClient(CModTestDlg& dialog) {
  if (SocketLibraryStartup()) {
    AfxMessageBox(CAnsiText("Winsock无法初始化!"));
    return true;
  }
  // A socket that cannot be created shows when its time-outs are set.
  CTcpLink link;
  link.Create();

  CIPAddressCtrl ipModule;
  DDX_Control(&dialog, IDC_MODULE_IP, ipModule);
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  ipModule.GetAddress(b0, b1, b2, b3);
  char szAddress[16] = {};
  std::snprintf(szAddress, sizeof szAddress, "%d.%d.%d.%d", b0, b1, b2, b3);
  const uint32_t dwAddress = Ipv4AddressFromText(szAddress);

  uint16_t nPort = 0;
  if (ReadTcpPort(dialog, nPort)) return FailTcpOpening();
  if (link.SetTimeouts(kTcpTimeoutMs)) return FailTcpOpening();

  AppendLog(dialog, CAnsiText("TCP正在建立链接..."));
  if (link.Connect(dwAddress, nPort, kConnectWaitMs)) {
    AppendLog(dialog, CAnsiText("建立链接失败\r\n"));
    return FailTcpOpening();
  }
  AppendLog(dialog, CAnsiText("建立链接成功\r\n"));
  g_tcpClient = std::move(link);
  g_bSocketLibraryHeld = true;
  return false;
}

bool OpenTcpServer(CModTestDlg& dialog) {
  if (SocketLibraryStartup()) {
    AfxMessageBox(CAnsiText("Winsock无法初始化!"));
    return true;
  }
  CTcpListener listener;
  listener.Create();

  uint16_t nPort = 0;
  if (ReadTcpPort(dialog, nPort)) return FailTcpOpening();
  // A port that cannot be bound shows as a wait that ends without a module.
  listener.Listen(nPort, kListenBacklog);
  if (listener.SetTimeouts(kTcpTimeoutMs)) return FailTcpOpening();

  AppendLog(dialog, CAnsiText("TCP服务器正在等待链接..."));
  AppendLog(dialog, CAnsiText("如果10秒内未连接，超时退出"));
  if (listener.WaitForConnection(kAcceptWaitMs)) {
    AppendLog(dialog, CAnsiText("select建立链接失败"));
    return FailTcpOpening();
  }
  CTcpLink connection;
  std::string strPeer;
  // An accepted socket here does not take over the listener's time-outs, and
  // the requests need them on the connection.
  if (listener.Accept(connection, strPeer) || connection.SetTimeouts(kTcpTimeoutMs)) {
    AppendLog(dialog, CAnsiText("accept建立链接失败"));
    return FailTcpOpening();
  }
  const CAnsiText format("已链接上客户端IP: %s");
  char szLine[128] = {};
  std::snprintf(szLine, sizeof szLine, format.c_str(), strPeer.c_str());
  AppendLog(dialog, szLine);
  // Later modules wait unanswered in the listen queue until the channel closes.
  g_tcpConnection = std::move(connection);
  g_tcpListener = std::move(listener);
  g_bSocketLibraryHeld = true;
  return false;
}

void SendFrame(const uint8_t* pFrame, uint16_t nLength) {
  if (!pFrame) return;
  switch (g_channelMode) {
    case ChannelMode::Serial:
      // The late end of an earlier reply must not pass for the answer to this request.
      g_serialLine.DiscardInput();
      g_serialLine.Send(pFrame, nLength);
      break;
    case ChannelMode::TcpClient:
      g_tcpClient.Send(pFrame, nLength);
      break;
    case ChannelMode::TcpServer:
      g_tcpConnection.Send(pFrame, nLength);
      break;
  }
}

uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity) {
  if (!pBuffer) return 0;
  std::memset(pBuffer, 0, nCapacity);
  size_t nReceived = 0;
  switch (g_channelMode) {
    case ChannelMode::Serial:
      nReceived = g_serialLine.Receive(pBuffer, nCapacity, kSerialReadWindowMs);
      break;
    case ChannelMode::TcpClient:
      nReceived = g_tcpClient.Receive(pBuffer, nCapacity);
      break;
    case ChannelMode::TcpServer:
      nReceived = g_tcpConnection.Receive(pBuffer, nCapacity);
      break;
  }
  return static_cast<uint16_t>(nReceived < nCapacity ? nReceived : nCapacity);
}

void CloseChannel() {
  // Every endpoint that is open is closed, whatever the mode says, so nothing
  // can outlive its channel. The connection goes before its listener.
  g_serialLine.Close();
  g_tcpClient.Close();
  g_tcpConnection.Close();
  g_tcpListener.Close();
  if (g_bSocketLibraryHeld) {
    g_bSocketLibraryHeld = false;
    SocketLibraryCleanup();
  }
}
