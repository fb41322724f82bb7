#include <cstdint>

#include "Channel.h"
#include "Codec.h"
#include "ModTestDlg.h"

namespace {

void ShowValue(int nFirstID, uint16_t nIndex, uint16_t nValue, CModTestDlg& dialog) {
  char szText[6];
  FormatDecimal16(szText, nValue);
  dialog.SetDlgItemText(nFirstID + nIndex, szText);
}

// Writes the items of a read reply that fits the row into their fields, one
// after the other in item order; anything else shows nothing.
void ShowReadValues(const ScanRequest& row, std::span<const uint8_t> pdu, CModTestDlg& dialog) {
  uint16_t values[kMaxReadValues];
  const size_t nItems = DecodeReadValues(row, pdu, values);
  if (nItems == 0) return;
  void (*pfnShow)(uint16_t, uint16_t, CModTestDlg&) = nullptr;
  switch (FindFunction(row.functionCode)->group) {
    case ValueGroup::DigitalOutput:
      pfnShow = ShowDigitalOutput;
      break;
    case ValueGroup::DigitalInput:
      pfnShow = ShowDigitalInput;
      break;
    case ValueGroup::AnalogOutput:
      pfnShow = ShowAnalogOutput;
      break;
    case ValueGroup::AnalogInput:
      pfnShow = ShowAnalogInput;
      break;
    default:
      return;
  }
  for (size_t i = 0; i < nItems; ++i) pfnShow(static_cast<uint16_t>(row.fieldBase + i), values[i], dialog);
}

bool CheckFramedReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, Framing framing,
                      CModTestDlg& dialog, SReplyVerdict* pVerdict) {
  const std::span<const uint8_t> reply(pBuffer, nCount);
  const SReplyVerdict verdict = JudgeReply(reply, row, g_moduleAddress, framing);
  // A good reply holds its PDU whole, data included: the decoder reads
  // nothing past what was received.
  if (verdict.reason == ReplyReason::Good) DecodeReply(row, ReplyPdu(reply, framing).data(), dialog);
  if (pVerdict) *pVerdict = verdict;
  return !IsGoodReply(verdict.reason);
}

}  // namespace

bool CheckReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                SReplyVerdict* pVerdict) {
  if (ChannelFraming() == Framing::Rtu) return CheckRtuReply(pBuffer, nCount, row, dialog, pVerdict);
  return CheckTcpReply(pBuffer, nCount, row, dialog, pVerdict);
}

bool CheckRtuReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                   SReplyVerdict* pVerdict) {
  return CheckFramedReply(pBuffer, nCount, row, Framing::Rtu, dialog, pVerdict);
}

bool CheckTcpReply(const uint8_t* pBuffer, uint16_t nCount, const ScanRequest& row, CModTestDlg& dialog,
                   SReplyVerdict* pVerdict) {
  return CheckFramedReply(pBuffer, nCount, row, Framing::Tcp, dialog, pVerdict);
}

void DecodeReply(const ScanRequest& row, const uint8_t* pPdu, CModTestDlg& dialog) {
  // Exception replies, byte counts that do not fit and write echoes show
  // nothing. The count byte caps what a fitting reply can hold, so the view
  // never needs more than kMaxReadPduBytes.
  ShowReadValues(row, {pPdu, kMaxReadPduBytes}, dialog);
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
