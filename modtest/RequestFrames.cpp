#include <cstdint>

#include "Channel.h"
#include "Codec.h"
#include "DialogInt.h"
#include "ModTestDlg.h"

ScanRequest scanTable[kScanRows] = {
    {0, 0x04, 0, 0, 32},  // input registers -> AI0..AI31
    {0, 0x03, 0, 0, 8},   // holding registers -> AO read-back
    {0, 0x10, 0, 0, 8},   // AO set fields -> holding registers
    {0, 0x02, 0, 0, 8},   // discrete inputs -> DI0..DI7
    {0, 0x01, 0, 0, 8},   // coils -> DO read-back
    {0, 0x0F, 0, 0, 8},   // DO set fields -> coils
};

uint16_t g_transactionId = 0;

Framing ChannelFraming() {
  return g_channelMode == ChannelMode::Serial || g_channelTcpFraming == TcpFraming::Rtu ? Framing::Rtu : Framing::Tcp;
}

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

// The values of a write request, read from its set fields one at a time in
// field order, each just before the request goes out. Returns how many were
// read; a read request reads none.
size_t ReadSetValues(const ScanRequest& row, uint16_t* pValues, CModTestDlg& dialog) {
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  if (!pInfo || !pInfo->bWrite) return 0;
  const size_t nCount = row.quantity < kMaxWriteValues ? row.quantity : kMaxWriteValues;
  for (size_t i = 0; i < nCount; ++i) {
    const uint16_t nIndex = static_cast<uint16_t>(row.fieldBase + i);
    // Negative numbers go out in two's complement, larger ones modulo 65536.
    pValues[i] = pInfo->group == ValueGroup::DigitalSet
                     ? static_cast<uint16_t>(ReadDigitalSetValue(nIndex, dialog))
                     : static_cast<uint16_t>(static_cast<uint32_t>(ReadAnalogSetValue(nIndex, dialog)) & 0xFFFF);
  }
  return nCount;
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
  uint16_t values[kMaxWriteValues];
  const size_t nValues = ReadSetValues(row, values, dialog);
  return EncodeRequestPdu(row, {values, nValues}, {pBuffer, RequestPduLength(row)});
}

uint16_t BuildRtuFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  const uint16_t nPduLength = BuildRequestPdu(row, pBuffer, dialog);
  return EncodeRtuCrc(nPduLength, {pBuffer, RequestFrameLength(row, Framing::Rtu)});
}

uint16_t BuildTcpFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  const uint16_t nPduLength = BuildRequestPdu(row, pBuffer + kMbapPrefixBytes, dialog);
  const uint16_t nLength =
      EncodeMbapHeader(g_transactionId, nPduLength, {pBuffer, RequestFrameLength(row, Framing::Tcp)});
  g_transactionId = static_cast<uint16_t>(g_transactionId + 1);
  return nLength;
}

uint16_t BuildRequestFrame(uint8_t* pBuffer, const ScanRequest& row, CModTestDlg& dialog) {
  if (ChannelFraming() == Framing::Rtu) return BuildRtuFrame(pBuffer, row, dialog);
  return BuildTcpFrame(pBuffer, row, dialog);
}
