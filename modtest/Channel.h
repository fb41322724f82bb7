// The channel to the module: serial line (Modbus RTU) or TCP (Modbus TCP, as
// client or server), and the module address that every request carries.
// All of it runs on the scan worker's thread. Operations that can fail return
// true on failure, after telling the user (message box or log line).
#pragma once

#include <cstdint>

class CModTestDlg;

enum class ChannelMode { Serial, TcpClient, TcpServer };

// Written by OpenChannel before it tries to open; kept after a close.
extern ChannelMode g_channelMode;
// The Modbus slave address or unit identifier, 0 to 255.
extern uint8_t g_moduleAddress;

bool OpenChannel(CModTestDlg& dialog);
bool CheckModuleAddress(CModTestDlg& dialog);
bool OpenSerialPort(CModTestDlg& dialog);
bool OpenTcpClient(CModTestDlg& dialog);
bool OpenTcpServer(CModTestDlg& dialog);
void SendFrame(const uint8_t* pFrame, uint16_t nLength);
// One read of at most nCapacity bytes into pBuffer (zeroed first); the count
// received, 0 when nothing came.
uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity);
void CloseChannel();
