#include <cstdint>

#include "Channel.h"
#include "Codec.h"
#include "ModTestDlg.h"
#include "crc16.h"

namespace {

// The bytes of a reply PDU (slave address onward) that the decoder reads when
// it writes fields: the three header bytes and the item data. 0 when the reply
// does not fit the request, so that it writes nothing. The byte count byte caps
// the data, so nothing past the 258th PDU byte is ever read, whatever the row.
uint32_t DecodedLength(const ScanRequest& row, const uint8_t* pPdu) {
  if (pPdu[1] != row.functionCode) return 0;
  const uint32_t nQuantity = row.quantity;
  const uint32_t nByteCount = pPdu[2];
  switch (row.functionCode) {
    case 0x01:
    case 0x02:
      // Compared at full width: cutting the expected count to one byte would
      // let a large quantity pass with a small byte count.
      return nByteCount == (nQuantity + 7) / 8 ? 3 + nByteCount : 0;
    case 0x03:
    case 0x04:
      return nQuantity == nByteCount / 2 ? 3 + 2 * nQuantity : 0;
    default:
      return 0;
  }
}

// The data of a read reply must have arrived: fields are never filled from
// bytes the module did not send (such as the zeroed rest of the buffer, or an
// RTU frame's own CRC), and a reply cut short counts as a failed exchange.
bool IsCutShort(const ScanRequest& row, const uint8_t* pPdu, uint32_t nPduBytes) {
  return DecodedLength(row, pPdu) > nPduBytes;
}

void ShowValue(int nFirstID, uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  char szText[6];
  FormatDecimal16(szText, nValue);
  dialog.SetDlgItemText(nFirstID + nIndex, szText);
}

}  // namespace

bool CheckReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog) {
  if (g_channelMode == ChannelMode::Serial) return CheckRtuReply(pBuffer, nCount, row, dialog);
  return CheckTcpReply(pBuffer, nCount, row, dialog);
}

bool CheckRtuReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog) {
  if (nCount < 4) return true;
  if (pBuffer[0] != g_moduleAddress) return true;
  // Over a frame and its own CRC, low byte first, the block CRC comes out 0.
  if (Crc16Block(pBuffer, nCount) != 0) return true;
  if (IsCutShort(row, pBuffer, nCount - 2u)) return true;
  DecodeReply(row, pBuffer, dialog);
  return false;
}

bool CheckTcpReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog) {
  // The MBAP header's transaction, protocol and length fields are not
  // examined: a reply belongs to the request sent just before it.
  if (nCount < 10) return true;
  const uint8_t* pPdu = pBuffer + 6;  // the unit identifier ends the MBAP header
  if (pPdu[0] != g_moduleAddress) return true;
  if (IsCutShort(row, pPdu, nCount - 6u)) return true;
  DecodeReply(row, pPdu, dialog);
  return false;
}

void DecodeReply(const ScanRequest& row, const uint8_t* pPdu, CModTestDlg& dialog) {
  // Exception replies, byte counts that do not fit and write echoes show nothing.
  if (DecodedLength(row, pPdu) == 0) return;
  const uint8_t* pData = pPdu + 3;
  for (uint32_t i = 0; i < row.quantity; ++i) {
    const uint16_t nIndex = static_cast<uint16_t>(row.fieldBase + i);
    switch (row.functionCode) {
      case 0x01:
        ShowDigitalOutput(nIndex, (pData[i / 8] >> (i % 8)) & 1u, dialog);
        break;
      case 0x02:
        ShowDigitalInput(nIndex, (pData[i / 8] >> (i % 8)) & 1u, dialog);
        break;
      case 0x03:
        ShowAnalogOutput(nIndex, static_cast<uint16_t>((pData[2 * i] << 8) | pData[2 * i + 1]), dialog);
        break;
      default:  // 0x04, the only other code with a length
        ShowAnalogInput(nIndex, static_cast<uint16_t>((pData[2 * i] << 8) | pData[2 * i + 1]), dialog);
        break;
    }
  }
}

void ShowAnalogInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  ShowValue(IDC_AI0, nIndex, nValue, dialog);
}

void ShowAnalogOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  ShowValue(IDC_AO0, nIndex, nValue, dialog);
}

void ShowDigitalInput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  ShowValue(IDC_DI0, nIndex, nValue, dialog);
}

void ShowDigitalOutput(uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  ShowValue(IDC_DO0, nIndex, nValue, dialog);
}

void FormatDecimal16(char* pszText, uint32_t nValue) {
  uint32_t nRest = nValue & 0xFFFF;
  char digits[5];
  int nDigits = 0;
  do {
    digits[nDigits++] = static_cast<char>('0' + nRest % 10);
    nRest /= 10;
  } while (nRest != 0);
  for (int i = 0; i < nDigits; ++i) pszText[i] = digits[nDigits - 1 - i];
  pszText[nDigits] = '\0';
}
