// Modbus requests of the scan and the checking and display of their replies.
// Frames are built into and judged from caller-owned buffers, without
// allocation, with explicit shifts so that byte order never depends on the host.
#pragma once

#include <cstdint>

class CModTestDlg;

struct ScanRequest {
  uint8_t slaveAddress;  // the module address, refreshed before every cycle
  uint8_t functionCode;
  uint16_t fieldBase;  // index of the first dialog field of the row's group
  uint16_t startAddress;
  uint16_t quantity;
};

constexpr int kScanRows = 6;
extern ScanRequest scanTable[kScanRows];

// The Modbus TCP transaction identifier of the next frame; wraps at 16 bits.
extern uint16_t g_transactionId;

uint16_t BuildRequestPdu(const ScanRequest& row, uint8_t* pBuffer, CModTestDlg& dialog);
uint16_t BuildRtuFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
uint16_t BuildTcpFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
uint16_t BuildRequestFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
int ReadDigitalSetValue(uint16_t nIndex, CModTestDlg& dialog);
int ReadAnalogSetValue(uint16_t nIndex, CModTestDlg& dialog);

// True when the reply is bad; when it is good its values are already shown.
bool CheckReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
bool CheckRtuReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
bool CheckTcpReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
void DecodeReply(const ScanRequest& row, const uint8_t* pPdu, CModTestDlg& dialog);
void ShowAnalogInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowAnalogOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowDigitalInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowDigitalOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);

// The low 16 bits of nValue in decimal, no leading zeros; pszText holds at
// least 6 bytes.
void FormatDecimal16(char* pszText, uint32_t nValue);
