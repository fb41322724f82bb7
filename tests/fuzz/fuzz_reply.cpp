// Replies of every shape against the reply judgement, the dialog's reply check
// and the decoder.
//
// Input: byte 0 the framing (serial, TCP client, TCP server), byte 1 the row
// (0-5 a row of the scan table, anything else the row in bytes 5-9), byte 2
// the module address, bytes 3-4 the received count (0 to 1024), byte 5 a
// function code, bytes 6-7 a quantity, bytes 8-9 a field base, and the rest
// the content of the 1024-byte reply buffer.
//
// The buffer lives on the heap and everything past the received count is
// poisoned, so the sanitizer stops any read beyond the bytes that arrived, not
// only beyond the buffer. The fields written are checked as well: a bad reply
// writes none, a good one writes nothing or one decimal 16-bit value per item.
// The judgement's reason must count as good exactly when the dialog's check
// says good, and both must agree with the rules written out plainly below.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Bytes.h"
#include "Channel.h"
#include "Codec.h"
#include "FuzzCheck.h"
#include "ModTestDlg.h"
#include "ModbusCodec.h"
#include "NullDialogHost.h"

namespace {

constexpr size_t kHeaderBytes = 10;
constexpr size_t kBufferBytes = 1024;
constexpr uint32_t kPduReadLimit = 258;

// A host that keeps nothing and checks every text written.
class CCheckingHost : public CNullDialogHost {
 public:
  void SetItemText(int nID, const char* pszText) override {
    if (!pszText || pszText[0] == '\0') Fail();
    uint32_t nValue = 0;
    size_t nDigits = 0;
    for (const char* p = pszText; *p; ++p, ++nDigits) {
      if (*p < '0' || *p > '9' || nDigits == 5) Fail();
      nValue = nValue * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (nDigits > 1 && pszText[0] == '0') Fail();
    if (nValue > 0xFFFF) Fail();
    if (m_nWrites == 0) {
      m_nFirstID = nID;
    }
    m_nMaxValue = nValue > m_nMaxValue ? nValue : m_nMaxValue;
    m_nLastID = nID;
    ++m_nWrites;
  }
  void MessageBox(const char*) override { Fail(); }

  void Reset() { m_nWrites = 0, m_nMaxValue = 0, m_nFirstID = 0, m_nLastID = 0; }
  uint32_t m_nWrites = 0;
  uint32_t m_nMaxValue = 0;
  int m_nFirstID = 0;
  int m_nLastID = 0;
};

int FirstField(uint8_t nFunctionCode) {
  switch (nFunctionCode) {
    case 0x01:
      return IDC_DO0;
    case 0x02:
      return IDC_DI0;
    case 0x03:
      return IDC_AO0;
    case 0x04:
      return IDC_AI0;
    default:
      return -1;
  }
}

// What the decoder wrote for a row: nothing, or every item in its group.
void CheckWrites(const CCheckingHost& host, const ScanRequest& row) {
  if (host.m_nWrites == 0) return;
  const int nFirst = FirstField(row.functionCode);
  if (nFirst < 0 || host.m_nWrites != row.quantity) Fail();
  if (host.m_nFirstID != nFirst + row.fieldBase) Fail();
  if (host.m_nLastID != nFirst + static_cast<uint16_t>(row.fieldBase + row.quantity - 1)) Fail();
  if ((row.functionCode == 0x01 || row.functionCode == 0x02) && host.m_nMaxValue > 1) Fail();
}

// The reply rules in their plainest form: the count, the address, the RTU CRC
// (bit by bit), then a read reply whose byte count fits but whose data did not
// all arrive is bad. True when bad.
bool PlainRulesSayBad(const uint8_t* pReply, uint32_t nCount, const ScanRequest& row, uint8_t nAddress, bool bRtu) {
  if (nCount < (bRtu ? 4u : 10u)) return true;
  const uint8_t* p = bRtu ? pReply : pReply + 6;
  const uint32_t nPdu = bRtu ? nCount - 2 : nCount - 6;
  if (p[0] != nAddress) return true;
  // A whole frame with its CRC leaves the register at 0.
  if (bRtu && PlainCrc(pReply, nCount) != 0) return true;
  if (p[1] != row.functionCode) return false;
  const uint32_t q = row.quantity;
  const uint32_t nByteCount = p[2];  // a CRC byte of a bare four-byte RTU frame
  if (row.functionCode == 0x01 || row.functionCode == 0x02) return nByteCount == (q + 7) / 8 && 3 + nByteCount > nPdu;
  if (row.functionCode == 0x03 || row.functionCode == 0x04) return q == nByteCount / 2 && 3 + 2 * q > nPdu;
  return false;
}

struct CFixture {
  CFixture() { dialog.AttachHost(&host); }
  CModTestDlg dialog;
  CCheckingHost host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CFixture fixture;
  if (nSize < kHeaderBytes) return 0;

  static const ChannelMode kModes[] = {ChannelMode::Serial, ChannelMode::TcpClient, ChannelMode::TcpServer};
  g_channelMode = kModes[pData[0] % 3];
  g_moduleAddress = pData[2];
  const uint16_t nCount = static_cast<uint16_t>(((pData[3] << 8) | pData[4]) % (kBufferBytes + 1));
  ScanRequest row{};
  if (pData[1] < kScanRows) {
    row = scanTable[pData[1]];
  } else {
    row.functionCode = pData[5];
    row.quantity = static_cast<uint16_t>((pData[6] << 8) | pData[7]);
    row.fieldBase = static_cast<uint16_t>((pData[8] << 8) | pData[9]);
  }
  row.slaveAddress = pData[2];

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]());
  const size_t nContent = nSize - kHeaderBytes < kBufferBytes ? nSize - kHeaderBytes : kBufferBytes;
  std::memcpy(buffer.get(), pData + kHeaderBytes, nContent);

  const Framing framing = g_channelMode == ChannelMode::Serial ? Framing::Rtu : Framing::Tcp;
  ASAN_POISON_MEMORY_REGION(buffer.get() + nCount, kBufferBytes - nCount);
  fixture.host.Reset();
  const bool bBad = CheckReply(buffer.get(), nCount, row, fixture.dialog);
  const std::span<const uint8_t> reply(buffer.get(), nCount);
  const SReplyVerdict verdict = JudgeReply(reply, row, g_moduleAddress, framing);
  uint16_t values[kMaxReadValues];
  const size_t nDecoded = DecodeReadValues(row, ReplyPdu(reply, framing), values);
  ASAN_UNPOISON_MEMORY_REGION(buffer.get() + nCount, kBufferBytes - nCount);
  if (bBad && fixture.host.m_nWrites != 0) Fail();
  CheckWrites(fixture.host, row);

  if (IsGoodReply(verdict.reason) == bBad) Fail();
  if (PlainRulesSayBad(buffer.get(), nCount, row, g_moduleAddress, framing == Framing::Rtu) != bBad) Fail();
  // Values are shown exactly when the judgement finds a fitting read.
  if ((verdict.reason == ReplyReason::Good && nDecoded == row.quantity ? nDecoded : 0) != fixture.host.m_nWrites)
    Fail();
  if (verdict.reason == ReplyReason::StaleReply || verdict.reason == ReplyReason::DiscardedBeforeRequest) Fail();
  if (verdict.nExceptionCode != 0 && verdict.reason != ReplyReason::Exception &&
      verdict.reason != ReplyReason::TooShort)
    Fail();
  // A fitting read reply is at least as long as the normal reply of its row.
  if (verdict.reason == ReplyReason::Good && nDecoded > 0 && nCount < ExpectedReplyLengths(row, framing).nNormal)
    Fail();
  char szVerdict[24];
  if (FormatReplyVerdict(szVerdict, sizeof szVerdict, verdict) >= sizeof szVerdict || std::strlen(szVerdict) >= 24)
    Fail();

  // The decoder on its own reads no more than its bound: a view at the very
  // end of the buffer must do.
  fixture.host.Reset();
  DecodeReply(row, buffer.get() + kBufferBytes - kPduReadLimit, fixture.dialog);
  CheckWrites(fixture.host, row);
  return 0;
}
