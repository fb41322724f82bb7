// The dialog's channel fields as the channel opening reads them. Each reader
// that can refuse a field tells the user why and returns true.
#pragma once

#include <cstdint>

#include "Channel.h"
#include "LineSettings.h"

class CModTestDlg;

// The interface combo: "TCP_CLIENT", "TCP_SERVER", any other text the serial line.
ChannelMode ReadChannelMode(CModTestDlg& dialog);
// The port combo into pszPort (nSize bytes); true when none is chosen.
bool ReadComPort(CModTestDlg& dialog, char* pszPort, int nSize);
// The four serial combos (baud rate, parity, data bits, stop bits).
SSerialLineSettings ReadSerialSettings(CModTestDlg& dialog);
// The module's IP address control, in host byte order.
uint32_t ReadModuleIp(CModTestDlg& dialog);
// The port edit into nPort; true when it is empty.
bool ReadTcpPort(CModTestDlg& dialog, uint16_t& nPort);
