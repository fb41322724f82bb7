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

// The request of one row (slave address, PDU; RTU frames add the CRC, TCP
// frames the MBAP header in front). Write requests read their set fields, one
// at a time as each value is due. The buffer must hold the frame: 7 + 2 x
// quantity PDU bytes for a register write, 7 + quantity / 8 rounded up for a
// coil write, 6 for a read; the table's longest frame is 29 bytes.
uint16_t BuildRequestPdu(const ScanRequest& row, uint8_t* pBuffer, CModTestDlg& dialog);
uint16_t BuildRtuFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
uint16_t BuildTcpFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
uint16_t BuildRequestFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog);
// The value of set field nIndex; an empty set field is first filled with the
// text of its read-back field. Digital: 0 or 1. Analog: the number as atoi
// reads it; the request carries its low 16 bits.
int ReadDigitalSetValue(uint16_t nIndex, CModTestDlg& dialog);
int ReadAnalogSetValue(uint16_t nIndex, CModTestDlg& dialog);

// True when the reply is bad; when it is good its values are already shown.
// pBuffer holds nCount received bytes (0 to 1024). A read reply whose data has
// not all arrived is bad and shows nothing. Nothing past the received bytes is
// read.
bool CheckReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
bool CheckRtuReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
bool CheckTcpReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog);
// Shows the items of a read reply that fits the row; pPdu starts at the slave
// address. Reads at most 258 bytes, however large the row's quantity.
void DecodeReply(const ScanRequest& row, const uint8_t* pPdu, CModTestDlg& dialog);
void ShowAnalogInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowAnalogOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowDigitalInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);
void ShowDigitalOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog);

// The low 16 bits of nValue in decimal, no leading zeros; pszText holds at
// least 6 bytes.
void FormatDecimal16(char* pszText, uint32_t nValue);
