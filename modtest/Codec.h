// Modbus requests of the scan and the checking and display of their replies,
// bound to the dialog's fields and to the channel mode. The Modbus work itself
// is done by the pure functions of ModbusCodec.h; these read the set fields,
// the module address, the channel mode and the transaction counter, and write
// the display fields. No allocation.
#pragma once

#include <cstdint>

#include "ModbusCodec.h"

class CModTestDlg;

constexpr int kScanRows = 6;
extern ScanRequest scanTable[kScanRows];

// The Modbus TCP transaction identifier of the next frame; wraps at 16 bits.
extern uint16_t g_transactionId;

// The framing of the channel: RTU over the serial line and over a TCP channel
// that carries RTU frames (g_channelTcpFraming), else Modbus TCP.
Framing ChannelFraming();

// The request of one row (slave address, PDU; RTU frames add the CRC, TCP
// frames the MBAP header in front). Write requests read their set fields one
// at a time, in field order, while the request is built (at most
// kMaxWriteValues of them; items past those go out as 0). The buffer must hold
// RequestFrameLength bytes; the table's longest frame is 29 bytes.
// BuildRequestFrame frames by the channel's framing, through BuildRtuFrame or
// BuildTcpFrame; both build the PDU with BuildRequestPdu in place.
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
// read. The reply is bad when IsGoodReply says so of the verdict's reason,
// which goes to *pVerdict when it is given. CheckReply checks by the channel's
// framing, through CheckRtuReply or CheckTcpReply.
bool CheckReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                SReplyVerdict* pVerdict = nullptr);
bool CheckRtuReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                   SReplyVerdict* pVerdict = nullptr);
bool CheckTcpReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                   SReplyVerdict* pVerdict = nullptr);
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
