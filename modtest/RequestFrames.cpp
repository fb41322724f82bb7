#include <cstdint>

#include "Channel.h"
#include "Codec.h"
#include "DialogInt.h"
#include "ModTestDlg.h"
#include "crc16.h"

ScanRequest scanTable[kScanRows] = {
    {0, 0x04, 0, 0, 32},  // input registers -> AI0..AI31
    {0, 0x03, 0, 0, 8},   // holding registers -> AO read-back
    {0, 0x10, 0, 0, 8},   // AO set fields -> holding registers
    {0, 0x02, 0, 0, 8},   // discrete inputs -> DI0..DI7
    {0, 0x01, 0, 0, 8},   // coils -> DO read-back
    {0, 0x0F, 0, 0, 8},   // DO set fields -> coils
};

uint16_t g_transactionId = 0;

namespace {

// A set field is read as at most five characters and the terminator.
constexpr int kSetFieldBuffer = 6;

// The number in a set field. An empty set field takes the text of its
// read-back field and keeps it, so that an output the user has not touched is
// written back with the state the module just reported.
int ReadSetField(int nSetID, int nReadBackID, CModTestDlg& dialog) {
  char szText[kSetFieldBuffer] = {};
  if (dialog.GetDlgItemText(nSetID, szText, kSetFieldBuffer) == 0) {
    szText[0] = '\0';
    // With an empty read-back field the set field simply stays empty.
    if (dialog.GetDlgItemText(nReadBackID, szText, kSetFieldBuffer) > 0) dialog.SetDlgItemText(nSetID, szText);
  }
  return AtoiWrapped(szText);
}

void PutWord(uint8_t* pBuffer, uint16_t nWord) {
  pBuffer[0] = static_cast<uint8_t>(nWord >> 8);
  pBuffer[1] = static_cast<uint8_t>(nWord & 0xFF);
}

}  // namespace

int ReadDigitalSetValue(uint16_t nIndex, CModTestDlg& dialog) {
  const int nValue = ReadSetField(IDC_DO_SET0 + nIndex, IDC_DO0 + nIndex, dialog);
  return (static_cast<uint32_t>(nValue) & 0xFFFF) != 0 ? 1 : 0;
}

int ReadAnalogSetValue(uint16_t nIndex, CModTestDlg& dialog) {
  return ReadSetField(IDC_AO_SET0 + nIndex, IDC_AO0 + nIndex, dialog);
}

uint16_t BuildRequestPdu(const ScanRequest& row, uint8_t* pBuffer, CModTestDlg& dialog) {
  pBuffer[0] = row.slaveAddress;
  pBuffer[1] = row.functionCode;
  PutWord(pBuffer + 2, row.startAddress);
  PutWord(pBuffer + 4, row.quantity);

  const uint32_t nQuantity = row.quantity;
  if (row.functionCode == 0x0F) {
    const uint32_t nByteCount = (nQuantity + 7) / 8;
    pBuffer[6] = static_cast<uint8_t>(nByteCount);
    // Each field is read when its bit is due, so a value typed meanwhile goes
    // out in this very request.
    for (uint32_t i = 0; i < nQuantity; ++i) {
      uint8_t& data = pBuffer[7 + i / 8];
      if (i % 8 == 0) data = 0;
      if (ReadDigitalSetValue(static_cast<uint16_t>(row.fieldBase + i), dialog) != 0)
        data = static_cast<uint8_t>(data | (1u << (i % 8)));
    }
    return static_cast<uint16_t>(7 + nByteCount);
  }
  if (row.functionCode == 0x10) {
    pBuffer[6] = static_cast<uint8_t>(2 * nQuantity);
    for (uint32_t i = 0; i < nQuantity; ++i) {
      const int nValue = ReadAnalogSetValue(static_cast<uint16_t>(row.fieldBase + i), dialog);
      // Negative numbers go out in two's complement, larger ones modulo 65536.
      PutWord(pBuffer + 7 + 2 * i, static_cast<uint16_t>(static_cast<uint32_t>(nValue) & 0xFFFF));
    }
    return static_cast<uint16_t>(7 + 2 * nQuantity);
  }
  return 6;
}

uint16_t BuildRtuFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  const uint16_t nLength = BuildRequestPdu(row, pBuffer, dialog);
  // Crc16Block already returns the CRC in wire order: low byte in its top half.
  const uint16_t nCrc = Crc16Block(pBuffer, nLength);
  pBuffer[nLength] = static_cast<uint8_t>(nCrc >> 8);
  pBuffer[nLength + 1] = static_cast<uint8_t>(nCrc & 0xFF);
  return static_cast<uint16_t>(nLength + 2);
}

uint16_t BuildTcpFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  const uint16_t nLength = BuildRequestPdu(row, pBuffer + 6, dialog);
  PutWord(pBuffer, g_transactionId);
  PutWord(pBuffer + 2, 0);  // protocol identifier: Modbus
  PutWord(pBuffer + 4, nLength);
  g_transactionId = static_cast<uint16_t>(g_transactionId + 1);
  return static_cast<uint16_t>(nLength + 6);
}

uint16_t BuildRequestFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  if (g_channelMode == ChannelMode::Serial) return BuildRtuFrame(pBuffer, row, dialog);
  return BuildTcpFrame(pBuffer, row, dialog);
}
