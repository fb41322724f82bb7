// A whole scan against a module that answers with whatever the input says:
// the scan worker, the channel, the read loop and its rules, the reply check
// and the display, on the in-memory dialog host, a scripted link and a fake
// clock. The worker runs on the fuzzer's thread (the environment's thread
// start calls it in place) for a bounded number of cycles, then is stopped.
//
// Input: byte 0 the interface (serial, TCP client, TCP server) and the scan
// interval (bits 2-3); byte 1 the module address; byte 2 the cycles (1 to 3);
// byte 3 where the stop comes: during request N (N below the scan's requests),
// else after the last cycle; bytes 4-5 the transaction counter at the start.
// Then one record per request: a kind byte, a delay (2 ms a unit, after the
// request) and a length byte with that many bytes. Kinds (low three bits):
// 0 the bytes as they are; 1 the right reply, its values taken from the
// bytes; 2 the right reply with one byte changed; 3 an exception reply;
// 4 nothing; 5 a stale reply (TCP; over RTU a second copy) with the right
// one; 6 the right reply in two parts, the second later; 7 the right reply
// followed by the bytes. Bit 3: from another module address; bit 4: the
// module hangs up after it. Requests past the records get the right reply.
//
// After every exchange: the send counter grew by exactly one per request; the
// good-reply counter grew by one exactly when the codec judges the bytes the
// read returned good; the error flag is the opposite of that verdict; a
// display field changed only on a good reply of its own row, to the value the
// reply carried for it. At the end the stop has ended the worker, after
// exactly the requests expected.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Channel.h"
#include "Codec.h"
#include "Environment.h"
#include "FakeClock.h"
#include "FuzzCheck.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ModbusCodec.h"
#include "ReplyFraming.h"
#include "ScanCycle.h"
#include "ScriptedLink.h"

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kRecordHeader = 3;

// The reply a module would give to request: its values from values (cycled),
// from module address nAddress; the exception nException when not 0.
Bytes RightReply(const Bytes& request, bool bTcp, uint8_t nAddress, const Bytes& values, uint8_t nException) {
  const size_t nPduAt = bTcp ? 7 : 1;
  if (request.size() < nPduAt + 5) return {};
  const uint8_t nFunction = request[nPduAt];
  const uint16_t nQuantity = static_cast<uint16_t>(request[nPduAt + 3] << 8 | request[nPduAt + 4]);
  Bytes pdu{nAddress, nFunction};
  auto value = [&values](size_t i) {
    return values.empty() ? static_cast<uint8_t>(i * 37) : values[i % values.size()];
  };
  if (nException != 0) {
    pdu[1] |= 0x80;
    pdu.push_back(nException);
  } else if (nFunction == 3 || nFunction == 4) {
    const size_t nBytes = std::min<size_t>(2u * nQuantity, 250);
    pdu.push_back(static_cast<uint8_t>(nBytes));
    for (size_t i = 0; i < nBytes; ++i) pdu.push_back(value(i));
  } else if (nFunction == 1 || nFunction == 2) {
    const size_t nBytes = std::min<size_t>((nQuantity + 7u) / 8u, 250);
    pdu.push_back(static_cast<uint8_t>(nBytes));
    for (size_t i = 0; i < nBytes; ++i) pdu.push_back(value(i));
  } else {
    pdu.insert(pdu.end(), request.begin() + static_cast<long>(nPduAt + 1),
               request.begin() + static_cast<long>(nPduAt + 5));
  }
  if (!bTcp) {
    const uint16_t nCrc = PlainCrc(pdu.data(), pdu.size());
    pdu.push_back(static_cast<uint8_t>(nCrc & 0xFF));
    pdu.push_back(static_cast<uint8_t>(nCrc >> 8));
    return pdu;
  }
  Bytes frame{request[0], request[1], 0, 0, static_cast<uint8_t>(pdu.size() >> 8), static_cast<uint8_t>(pdu.size())};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// The display fields a reply can fill, and what they show.
struct SFields {
  std::string ai[32], ao[8], di[8], dco[8];
};

std::string Decimal(uint32_t nValue) { return std::to_string(nValue & 0xFFFF); }

class CScanFuzz;
CScanFuzz* g_pRun = nullptr;

Bytes& Taken();

// The scripted link, with the bytes each read took from it in view: the read
// returns them, less the stale frames its rule dropped from the front. They
// outlive the link, which the channel closes before the last look.
class CProbeLink : public CScriptedLink {
 public:
  CProbeLink(CFakeClock& clock, FnScript fnScript) : CScriptedLink(clock, std::move(fnScript)) {}
  size_t Send(const uint8_t* pData, size_t nLength) override;

 protected:
  ERead ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) override {
    const ERead read = CScriptedLink::ReadSome(pBuffer, nMax, nRead);
    if (read == ERead::kBytes) Taken().insert(Taken().end(), pBuffer, pBuffer + nRead);
    return read;
  }
};

class CScanFuzz {
 public:
  CScanFuzz() {
    m_host.Open(m_dialog);
    AfxSetMainWnd(&m_dialog);
    SEnvironment env;
    env.pClock = &m_clock;
    env.pfnBeginThread = [](void (*pfn)(void*), void* pParameter) {
      pfn(pParameter);
      return false;
    };
    env.fnOpenLink = [this]() -> std::unique_ptr<CLink> {
      auto pLink = std::make_unique<CProbeLink>(
          m_clock, [this](std::span<const uint8_t> request) { return Answer(Bytes(request.begin(), request.end())); });
      return pLink;
    };
    SetEnvironment(std::move(env));
    SetScanCycleObserver([](CModTestDlg&, const SScanCycleReport& report,
                            void* pContext) { static_cast<CScanFuzz*>(pContext)->AfterCycle(report.nCycle); },
                         this);
  }

  void Run(const uint8_t* pData, size_t nSize);
  Bytes m_taken;  // what the current exchange's read took from the link
  void BeforeSend(const Bytes& request);
  std::vector<SReplyPiece> Answer(const Bytes& request);

 private:
  void AfterCycle(uint32_t nCycle) {
    Check(nCycle <= m_nCycles);
    CheckExchange();
    Check(m_nSends == 6u * nCycle);
    if (nCycle == m_nCycles) m_dialog.OnStartStop();
  }
  void CheckExchange();
  SFields Snapshot() const {
    SFields f;
    for (int i = 0; i < 32; ++i) f.ai[i] = m_host.Text(IDC_AI0 + i);
    for (int i = 0; i < 8; ++i) {
      f.ao[i] = m_host.Text(IDC_AO0 + i);
      f.di[i] = m_host.Text(IDC_DI0 + i);
      f.dco[i] = m_host.Text(IDC_DO0 + i);
    }
    return f;
  }

  CModTestDlg m_dialog;
  CMemoryDialogHost m_host{kModTestDialogTemplate};
  CFakeClock m_clock;

  // The input.
  const uint8_t* m_pRecords = nullptr;
  size_t m_nRecords = 0;
  bool m_bTcp = false;
  uint8_t m_nAddress = 0;
  uint32_t m_nCycles = 0;
  uint32_t m_nStopDuring = 0;

  // The scan so far.
  uint32_t m_nSends = 0;
  uint32_t m_nGood = 0;
  bool m_bUnchecked = false;  // an exchange has ended that was not looked at yet
  Bytes m_request;
  SFields m_fields;
};

size_t CProbeLink::Send(const uint8_t* pData, size_t nLength) {
  g_pRun->BeforeSend(Bytes(pData, pData + nLength));
  return CScriptedLink::Send(pData, nLength);
}

void CScanFuzz::BeforeSend(const Bytes& request) {
  // The worker counts a request after it has gone out.
  Check(g_sendCount.load() == m_nSends);
  if (m_nSends == 0) m_fields = Snapshot();
  CheckExchange();
  Check(m_nSends < 6u * m_nCycles);
  m_bUnchecked = true;
  m_taken.clear();
  m_request = request;
  ++m_nSends;
  if (m_nSends - 1 == m_nStopDuring) m_dialog.OnStartStop();
}

void CScanFuzz::CheckExchange() {
  if (!m_bUnchecked) return;
  m_bUnchecked = false;
  Check(g_sendCount.load() == m_nSends);
  Check(m_host.Text(IDC_TX_COUNT) == Decimal(m_nSends));

  const ScanRequest& row = scanTable[(m_nSends - 1) % kScanRows];
  const size_t nFunctionAt = m_bTcp ? 7 : 1;
  Check(m_request.size() > nFunctionAt && m_request[nFunctionAt] == row.functionCode);
  Check(row.slaveAddress == m_nAddress);

  // What the read returned: what it took, without the whole stale frames
  // before the reply (never more than the buffer holds).
  Bytes reply = m_taken;
  Check(reply.size() <= kFrameBufferSize);
  if (m_bTcp) {
    const uint16_t nId = TransactionIdOf(m_request.data());
    size_t nAt = 0;
    while (reply.size() - nAt >= kMbapHeaderBytes) {
      const size_t nLength = static_cast<size_t>(reply[nAt + 4] << 8 | reply[nAt + 5]);
      if (nLength < kMinTcpLengthField || nLength > kMaxTcpLengthField || reply.size() - nAt < 6 + nLength ||
          TransactionIdOf(reply.data() + nAt) == nId)
        break;
      nAt += 6 + nLength;
    }
    reply.erase(reply.begin(), reply.begin() + static_cast<long>(nAt));
  }
  const Framing framing = m_bTcp ? Framing::Tcp : Framing::Rtu;
  const SReplyVerdict verdict = JudgeReply(reply, row, m_nAddress, framing);
  const bool bGood = IsGoodReply(verdict.reason);

  Check(g_goodReplyCount.load() == m_nGood + (bGood ? 1 : 0));
  m_nGood = g_goodReplyCount.load();
  Check(g_commError.load() == (bGood ? 0 : 1));
  if (bGood) Check(m_host.Text(IDC_RX_OK_COUNT) == Decimal(m_nGood));

  // The fields: only the row's own group, only on a good read reply, only to
  // the values it carried; all of them when the values were decoded.
  uint16_t values[kMaxReadValues];
  const size_t nDecoded =
      verdict.reason == ReplyReason::Good ? DecodeReadValues(row, ReplyPdu(reply, framing), values) : 0;
  const SFields now = Snapshot();
  auto checkGroup = [&](const std::string* pBefore, const std::string* pNow, int nCount, uint8_t nFunction) {
    const bool bMine = row.functionCode == nFunction && nDecoded == row.quantity && nDecoded > 0;
    for (int i = 0; i < nCount; ++i) {
      const bool bInRow = bMine && i >= row.fieldBase && i < row.fieldBase + row.quantity;
      if (bInRow) {
        Check(pNow[i] == Decimal(values[i - row.fieldBase]));
      } else {
        Check(pNow[i] == pBefore[i]);
      }
    }
  };
  checkGroup(m_fields.ai, now.ai, 32, 0x04);
  checkGroup(m_fields.ao, now.ao, 8, 0x03);
  checkGroup(m_fields.di, now.di, 8, 0x02);
  checkGroup(m_fields.dco, now.dco, 8, 0x01);
  m_fields = now;
}

std::vector<SReplyPiece> CScanFuzz::Answer(const Bytes& request) {
  uint8_t nKind = 1;
  uint32_t nDelay = 0;
  Bytes bytes;
  if (m_nRecords >= kRecordHeader) {
    nKind = m_pRecords[0];
    nDelay = 2u * m_pRecords[1];
    const size_t nLength = std::min<size_t>(m_pRecords[2], m_nRecords - kRecordHeader);
    bytes.assign(m_pRecords + kRecordHeader, m_pRecords + kRecordHeader + nLength);
    m_pRecords += kRecordHeader + nLength;
    m_nRecords -= kRecordHeader + nLength;
  }
  const uint8_t nAddress = (nKind & 8u) ? static_cast<uint8_t>(m_nAddress + 1) : m_nAddress;
  const bool bHangUp = (nKind & 16u) != 0;
  const Bytes right = RightReply(request, m_bTcp, nAddress, bytes, 0);
  std::vector<SReplyPiece> pieces;
  switch (nKind & 7u) {
    case 0:
      pieces.push_back({nDelay, bytes});
      break;
    case 1:
      pieces.push_back({nDelay, right});
      break;
    case 2: {
      Bytes changed = right;
      if (!changed.empty())
        changed[(bytes.empty() ? 0 : bytes[0]) % changed.size()] ^= bytes.size() > 1 ? (bytes[1] | 1) : 0xFF;
      pieces.push_back({nDelay, changed});
      break;
    }
    case 3:
      pieces.push_back(
          {nDelay, RightReply(request, m_bTcp, nAddress, {}, bytes.empty() ? 1 : static_cast<uint8_t>(bytes[0] | 1))});
      break;
    case 4:
      break;
    case 5: {
      Bytes both = right;
      if (m_bTcp && both.size() >= 2) {
        both[1] = static_cast<uint8_t>(both[1] - 1);
        if (both[1] == 0xFF) both[0] = static_cast<uint8_t>(both[0] - 1);
      }
      both.insert(both.end(), right.begin(), right.end());
      pieces.push_back({nDelay, both});
      break;
    }
    case 6: {
      const size_t nCut = bytes.empty() ? right.size() / 2 : bytes[0] % (right.size() + 1);
      pieces.push_back({nDelay, Bytes(right.begin(), right.begin() + static_cast<long>(nCut))});
      pieces.push_back(
          {nDelay + (bytes.size() > 1 ? bytes[1] : 100u), Bytes(right.begin() + static_cast<long>(nCut), right.end())});
      break;
    }
    default: {
      Bytes tail = right;
      tail.insert(tail.end(), bytes.begin(), bytes.end());
      pieces.push_back({nDelay, tail});
    }
  }
  if (bHangUp) pieces.push_back({pieces.empty() ? nDelay : pieces.back().nDelayMs, {}, true});
  return pieces;
}

void CScanFuzz::Run(const uint8_t* pData, size_t nSize) {
  static const char* const kIntervals[] = {"10", "0", "100", "1000"};
  static const char* const kInterfaces[] = {"RS232/RS485", "TCP_CLIENT", "TCP_SERVER", "RS232/RS485"};
  const char* pszInterface = kInterfaces[pData[0] & 3u];
  m_bTcp = (pData[0] & 3u) == 1 || (pData[0] & 3u) == 2;
  m_nAddress = pData[1];
  m_nCycles = 1 + pData[2] % 3;
  m_nStopDuring = pData[3];
  m_pRecords = pData + kHeaderBytes;
  m_nRecords = nSize - kHeaderBytes;
  m_nSends = 0;
  m_nGood = 0;
  m_bUnchecked = false;
  m_taken.clear();

  g_scanState = ScanState::Idle;
  g_sendCount = 0;
  g_goodReplyCount = 0;
  g_commError = 0;
  g_transactionId = static_cast<uint16_t>(pData[4] << 8 | pData[5]);
  const std::vector<std::string> items = m_host.Items(IDC_INTERFACE);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == pszInterface) m_host.Select(IDC_INTERFACE, static_cast<int>(i));
  m_host.SetItemText(IDC_MODULE_ADDR, std::to_string(m_nAddress).c_str());
  m_host.SetItemText(IDC_SCAN_INTERVAL, kIntervals[(pData[0] >> 2) & 3u]);
  m_host.SetItemText(IDC_INFO_BOX, "");
  for (int i = 0; i < 8; ++i) {
    m_host.SetItemText(IDC_AO_SET0 + i, std::to_string(1000 * i).c_str());
    m_host.SetItemText(IDC_DO_SET0 + i, (i & 1) ? "1" : "0");
    m_host.SetItemText(IDC_AO0 + i, "-");
    m_host.SetItemText(IDC_DO0 + i, "-");
  }

  m_dialog.OnStartStop();  // the worker runs here, to its end
  CheckExchange();
  Check(g_scanState.load() == ScanState::Idle);
  Check(g_lastScanEnd.load() == ScanEnd::StoppedByUser);
  const uint32_t nExpected = m_nStopDuring < 6u * m_nCycles ? m_nStopDuring + 1 : 6u * m_nCycles;
  Check(m_nSends == nExpected);
  Check(g_sendCount.load() == nExpected);
}

Bytes& Taken() { return g_pRun->m_taken; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CScanFuzz run;
  if (nSize < kHeaderBytes) return 0;
  g_pRun = &run;
  run.Run(pData, nSize);
  return 0;
}
