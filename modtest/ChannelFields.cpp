/*
 * Turns what the user entered in the dialog's channel fields into the values that opening a
 * channel works with. Texts are fetched into small stack buffers, whose sizes bound how much of a
 * field counts. OpenChannel reads the mode first, the opening it picks then reads its own fields,
 * and the module address is checked last, once the link is open.
 */
#include "ChannelFields.h"

#include <cstring>

#include "Cp936.h"
#include "Dialog.h"
#include "DialogInt.h"
#include "ModTestDlg.h"
#include "SerialChannel.h"

namespace {

constexpr int kPortTextSize = 8;           // at most 7 characters
// Three characters hold each valid address, 0 to 255, and still let 256 to 999 through to be
// refused.
constexpr int kModuleAddressTextSize = 4;  // at most 3 characters
constexpr int kComboTextSize = 64;

}  // namespace

ChannelMode ReadChannelMode(CModTestDlg& dialog) {
  char szInterface[kComboTextSize] = {};
  dialog.GetDlgItemText(IDC_INTERFACE, szInterface, kComboTextSize);
  // Must match the combo's entry exactly, case included; an entry reworded only in the dialog
  // would fall through to the serial line.
  if (std::strcmp(szInterface, "TCP_CLIENT") == 0) return ChannelMode::TcpClient;
  if (std::strcmp(szInterface, "TCP_SERVER") == 0) return ChannelMode::TcpServer;
  return ChannelMode::Serial;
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
  // Stored only after the range check, so a refused entry leaves the earlier address in force.
  g_moduleAddress = static_cast<uint8_t>(nAddress);
  return false;
}

bool ReadComPort(CModTestDlg& dialog, char* pszPort, int nSize) {
  if (dialog.GetDlgItemText(IDC_COM_PORT, pszPort, nSize) == 0) {
    AfxMessageBox(CAnsiText("请选择串口"));
    return true;
  }
  return false;
}

SSerialLineSettings ReadSerialSettings(CModTestDlg& dialog) {
  char szBaud[kComboTextSize] = {};
  char szParity[kComboTextSize] = {};
  char szDataBits[kComboTextSize] = {};
  char szStopBits[kComboTextSize] = {};
  dialog.GetDlgItemText(IDC_BAUD, szBaud, kComboTextSize);
  dialog.GetDlgItemText(IDC_PARITY, szParity, kComboTextSize);
  dialog.GetDlgItemText(IDC_DATA_BITS, szDataBits, kComboTextSize);
  dialog.GetDlgItemText(IDC_STOP_BITS, szStopBits, kComboTextSize);
  return SerialSettingsFromTexts(szBaud, szParity, szDataBits, szStopBits);
}

uint32_t ReadModuleIp(CModTestDlg& dialog) {
  CIPAddressCtrl ipModule;
  DDX_Control(&dialog, IDC_MODULE_IP, ipModule);
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  ipModule.GetAddress(b0, b1, b2, b3);
  // Each byte is widened before its shift, since a promoted uint8_t of 128 or more would overflow
  // int at 24 bits. Fields 1, 2, 3, 4 give 0x01020304.
  return uint32_t{b0} << 24 | uint32_t{b1} << 16 | uint32_t{b2} << 8 | b3;
}

bool ReadTcpPort(CModTestDlg& dialog, uint16_t& nPort) {
  char szPort[kPortTextSize] = {};
  if (dialog.GetDlgItemText(IDC_TCP_PORT, szPort, kPortTextSize) == 0) {
    AfxMessageBox(CAnsiText("请输入端口号"));
    return true;
  }
  nPort = static_cast<uint16_t>(AtoiWrapped(szPort));
  return false;
}
