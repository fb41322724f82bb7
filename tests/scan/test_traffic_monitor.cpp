// The traffic monitor's model and lindrel-cli's exchange report, fed by real
// scans against scripted peers on a fake clock: for each kind of fault, the
// verdict, the counts and the exact lines (hex, verdict, round trip) shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Channel.h"
#include "Clock.h"
#include "Codec.h"
#include "Environment.h"
#include "ExchangeReport.h"
#include "FakeClock.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "MonitorWindow.h"
#include "ScanCycle.h"
#include "ScriptedLink.h"
#include "TrafficMonitor.h"
#include "crc16.h"

namespace {

// The normal PDU answering a request PDU of the scan table (function code
// onward): read values count up from 1, writes are echoed.
Bytes NormalPdu(const uint8_t* pdu) {
  const uint8_t fc = pdu[0];
  const int quantity = pdu[3] << 8 | pdu[4];
  Bytes out{fc};
  if (fc == 3 || fc == 4) {
    out.push_back(static_cast<uint8_t>(2 * quantity));
    for (int i = 0; i < quantity; ++i) out.insert(out.end(), {0, static_cast<uint8_t>(i + 1)});
  } else if (fc == 1 || fc == 2) {
    out.insert(out.end(), {1, 0x05});
  } else {
    out.insert(out.end(), pdu + 1, pdu + 5);
  }
  return out;
}

Bytes TcpFrame(uint16_t nTransaction, uint8_t nUnit, const Bytes& pdu) {
  Bytes frame{static_cast<uint8_t>(nTransaction >> 8),
              static_cast<uint8_t>(nTransaction),
              0,
              0,
              0,
              static_cast<uint8_t>(pdu.size() + 1),
              nUnit};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

Bytes RtuFrame(uint8_t nAddress, const Bytes& pdu) {
  Bytes frame{nAddress};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const uint16_t crc = Crc16Block(frame.data(), static_cast<uint16_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

struct SRequest {
  bool bTcp;
  uint16_t nTransaction;
  uint8_t nUnit;
  const uint8_t* pdu;
};

SRequest Parse(std::span<const uint8_t> request, bool bTcp) {
  if (bTcp) return {true, static_cast<uint16_t>(request[0] << 8 | request[1]), request[6], request.data() + 7};
  return {false, 0, request[0], request.data() + 1};
}

Bytes Normal(const SRequest& r) {
  return r.bTcp ? TcpFrame(r.nTransaction, r.nUnit, NormalPdu(r.pdu)) : RtuFrame(r.nUnit, NormalPdu(r.pdu));
}

// What the peer does with the first request of the scan (04, read AI0-31);
// every later request gets its normal answer at once.
using FnFirstAnswer = std::function<std::vector<SReplyPiece>(const SRequest&)>;

struct SCase {
  const char* pszName;
  bool bTcp;
  FnFirstAnswer fnFirst;
  size_t nExchange;  // the exchange to look at (0: the first)
  ReplyReason reason;
  uint8_t nExceptionCode;
  // The lines of that exchange after the time and the row label.
  std::vector<std::string> tails;
};

void StopAfterFirstCycle(CModTestDlg& dialog, const SScanCycleReport&, void*) { dialog.OnStartStop(); }

class TrafficMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_scanState = ScanState::Idle;
    host.Open(dialog);
    AfxSetMainWnd(&dialog);
    host.SetItemAddress(IDC_MODULE_IP, 0x7F000001);
    host.SetItemText(IDC_MODULE_ADDR, "1");
    Fresh();
  }
  // A new monitor, report and trace, and transactions counted from 0 again.
  void Fresh() {
    g_transactionId = 0;
    pMonitor = std::make_unique<CTrafficMonitor>();
    pReport = std::make_unique<CExchangeReport>();
    if (m_pTrace) std::fclose(m_pTrace);
    m_pTrace = std::tmpfile();
    pReport->SetTrace(m_pTrace);
  }
  void TearDown() override {
    SetScanCycleObserver(nullptr, nullptr);
    SetExchangeObserver(nullptr, nullptr);
    ResetEnvironment();
    AfxSetMainWnd(nullptr);
    if (m_pTrace) std::fclose(m_pTrace);
  }

  // One cycle against the case's peer; both the monitor and the report see it.
  void ScanOneCycle(const SCase& c, bool bListen = true) {
    const auto items = host.Items(IDC_INTERFACE);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == (c.bTcp ? "TCP_CLIENT" : "RS232/RS485")) host.Select(IDC_INTERFACE, static_cast<int>(i));
    SEnvironment env;
    env.pClock = &clock;
    env.fnOpenLink = [this, c] {
      auto pFirst = std::make_shared<bool>(true);
      return std::make_unique<CScriptedLink>(clock, [c, pFirst](std::span<const uint8_t> request) {
        const SRequest r = Parse(request, c.bTcp);
        if (*pFirst) {
          *pFirst = false;
          return c.fnFirst(r);
        }
        return std::vector<SReplyPiece>{{0, Normal(r)}};
      });
    };
    SetEnvironment(std::move(env));
    SetScanCycleObserver(StopAfterFirstCycle, nullptr);
    // Both listeners at once, as the window and the command line never are.
    if (bListen)
      SetExchangeObserver(
          [](const SExchangeRecord& record, void* pContext) {
            auto& self = *static_cast<TrafficMonitorTest*>(pContext);
            self.pMonitor->OnExchange(record);
            CExchangeReport::Observe(record, self.pReport.get());
          },
          this);
    host.Click(IDC_START_STOP);
    ASSERT_TRUE(WaitScanWorkerEnd(20000));
  }

  std::string TraceText() {
    std::fflush(m_pTrace);
    std::rewind(m_pTrace);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_pTrace)) > 0;) text.append(buffer, n);
    return text;
  }

  CModTestDlg dialog;
  CMemoryDialogHost host{kModTestDialogTemplate};
  CFakeClock clock;
  std::unique_ptr<CTrafficMonitor> pMonitor;
  std::unique_ptr<CExchangeReport> pReport;
  std::FILE* m_pTrace = nullptr;
};

std::vector<SCase> Cases() {
  std::vector<SCase> cases;
  // TCP fault kinds.
  cases.push_back({"reply split in two, 5 ms apart",
                   true,
                   [](const SRequest& r) {
                     const Bytes whole = Normal(r);
                     return std::vector<SReplyPiece>{{0, Bytes(whole.begin(), whole.begin() + 10)},
                                                     {5, Bytes(whole.begin() + 10, whole.end())}};
                   },
                   0,
                   ReplyReason::Good,
                   0,
                   {}});
  cases.push_back({"stale reply before the right one",
                   true,
                   [](const SRequest& r) {
                     Bytes both = TcpFrame(static_cast<uint16_t>(r.nTransaction - 1), 1, {0x04, 0x02, 0x12, 0x34});
                     const Bytes right = Normal(r);
                     both.insert(both.end(), right.begin(), right.end());
                     return std::vector<SReplyPiece>{{1, both}};
                   },
                   0,
                   ReplyReason::Good,
                   0,
                   {}});
  cases.push_back({"bytes left over are discarded before the next request",
                   true,
                   [](const SRequest& r) {
                     Bytes reply = Normal(r);
                     reply.insert(reply.end(), {0xDE, 0xAD, 0xBE});
                     return std::vector<SReplyPiece>{{0, reply}};
                   },
                   1,
                   ReplyReason::Good,
                   0,
                   {}});
  cases.push_back(
      {"no reply", true, [](const SRequest&) { return std::vector<SReplyPiece>{}; }, 0, ReplyReason::NoReply, 0, {}});
  cases.push_back({"wrong unit",
                   true,
                   [](const SRequest& r) {
                     return std::vector<SReplyPiece>{{0, TcpFrame(r.nTransaction, 2, NormalPdu(r.pdu))}};
                   },
                   0,
                   ReplyReason::WrongAddress,
                   0,
                   {}});
  // RTU: an exception per code, a wrong CRC, another function's reply.
  for (uint8_t code : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B}) {
    cases.push_back({"exception",
                     false,
                     [code](const SRequest& r) {
                       return std::vector<SReplyPiece>{{2, RtuFrame(r.nUnit, {0x84, code})}};
                     },
                     0,
                     ReplyReason::Exception,
                     code,
                     {}});
  }
  cases.push_back({"wrong CRC",
                   false,
                   [](const SRequest& r) {
                     Bytes reply = Normal(r);
                     reply.back() ^= 0x01;
                     return std::vector<SReplyPiece>{{0, reply}};
                   },
                   0,
                   ReplyReason::WrongCrc,
                   0,
                   {}});
  return cases;
}

TEST_F(TrafficMonitorTest, EachFaultShowsItsVerdictBytesAndTiming) {
  // The expected tails, from the peer's own bytes: the script is the record.
  const Bytes request04Tcp = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x20};
  const Bytes request04Rtu = RtuFrame(1, {0x04, 0x00, 0x00, 0x00, 0x20});
  const SRequest first04Tcp = Parse(request04Tcp, true);
  const SRequest first04Rtu = Parse(request04Rtu, false);
  const Bytes request03Tcp = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x08};

  std::vector<SCase> cases = Cases();
  cases[0].tails = {"  发送  " + ToHex(request04Tcp), "  接收  " + ToHex(Normal(first04Tcp)) + "  正常  5.0 ms"};
  cases[1].tails = {"  发送  " + ToHex(request04Tcp), "  接收  FF FF 00 00 00 05 01 04 02 12 34  丢弃过时应答",
                    "  接收  " + ToHex(Normal(first04Tcp)) + "  正常  1.0 ms"};
  cases[2].tails = {"  接收  (3 字节)  请求前丢弃", "  发送  " + ToHex(request03Tcp),
                    "  接收  " + ToHex(Normal(Parse(request03Tcp, true))) + "  正常  0.0 ms"};
  cases[3].tails = {"  发送  " + ToHex(request04Tcp), "  接收  -  无应答  200.0 ms"};
  cases[4].tails = {"  发送  " + ToHex(request04Tcp),
                    "  接收  " + ToHex(TcpFrame(0, 2, NormalPdu(first04Tcp.pdu))) + "  地址或单元号不符  0.0 ms"};
  const char* const kNames[] = {nullptr,          "非法功能", "非法数据地址",   "非法数据值",
                                "从站设备故障",   "确认",     "从站设备忙",     nullptr,
                                "存储奇偶性差错", nullptr,    "网关路径不可用", "网关目标设备响应失败"};
  for (SCase& c : cases) {
    if (c.reason == ReplyReason::Exception) {
      char verdict[96];
      std::snprintf(verdict, sizeof verdict, "异常应答 %02X%s%s", c.nExceptionCode, kNames[c.nExceptionCode] ? " " : "",
                    kNames[c.nExceptionCode] ? kNames[c.nExceptionCode] : "");
      // A serial read lasts its whole window, whenever the bytes came.
      c.tails = {"  发送  " + ToHex(request04Rtu),
                 "  接收  " + ToHex(RtuFrame(1, {0x84, c.nExceptionCode})) + "  " + verdict + "  150.0 ms"};
    }
  }
  Bytes badCrc = Normal(first04Rtu);
  badCrc.back() ^= 0x01;
  cases.back().tails = {"  发送  " + ToHex(request04Rtu), "  接收  " + ToHex(badCrc) + "  CRC错误  150.0 ms"};

  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.pszName) + " " + std::to_string(c.nExceptionCode));
    Fresh();
    ScanOneCycle(c);
    const std::vector<std::string> pulled = pMonitor->Pull().lines;
    ASSERT_EQ(pMonitor->Size(), 6u);
    const SMonitorExchange& e = pMonitor->At(c.nExchange);
    EXPECT_EQ(e.verdict.reason, c.reason);
    EXPECT_EQ(e.verdict.nExceptionCode, c.nExceptionCode);

    // The exchange's lines, each after its time and row label.
    std::vector<std::string> lines;
    AppendExchangeLines(e, lines);
    ASSERT_EQ(lines.size(), c.tails.size());
    const std::string label = RowLabel(e.row);
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t at = lines[i].find(" ms  " + label);
      ASSERT_NE(at, std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(at + 5 + label.size()), c.tails[i]);
    }

    // The command line's trace is the same lines, as they happened, after
    // the framing of the scan.
    EXPECT_EQ(e.framing, c.bTcp ? Framing::Tcp : Framing::Rtu);
    std::string expectedTrace = std::string("帧格式 ") + (c.bTcp ? "Modbus TCP" : "Modbus RTU") + "\n";
    for (const std::string& line : pulled) expectedTrace += line + '\n';
    EXPECT_EQ(TraceText(), expectedTrace);

    // The counts add up, in the model and in the report alike.
    const CExchangeStats stats = pMonitor->StatsSnapshot();
    EXPECT_EQ(stats.Exchanges(), 6u);
    uint64_t nJudged = 0;
    for (int r = 0; r <= static_cast<int>(ReplyReason::CutShort); ++r)
      nJudged += stats.Count(static_cast<ReplyReason>(r));
    EXPECT_EQ(nJudged, 6u);
    EXPECT_EQ(stats.Count(c.reason), c.reason == ReplyReason::Good ? 6u : 1u);
    EXPECT_EQ(FormatStats(stats), FormatStats(pReport->Stats()));
  }
}

// The window listens to exchanges only, never to whole cycles: the records
// still carry the cycle they belong to.
TEST_F(TrafficMonitorTest, ExchangesCarryTheirCycleWhenNobodyWatchesCycles) {
  SEnvironment env;
  env.pClock = &clock;
  env.fnOpenLink = [this] {
    return std::make_unique<CScriptedLink>(clock, [](std::span<const uint8_t> request) {
      return std::vector<SReplyPiece>{{0, Normal(Parse(request, false))}};
    });
  };
  SetEnvironment(std::move(env));
  struct SSeen {
    CModTestDlg* pDialog;
    std::vector<uint32_t> cycles;
  } seen{&dialog, {}};
  SetExchangeObserver(
      [](const SExchangeRecord& record, void* pContext) {
        auto& s = *static_cast<SSeen*>(pContext);
        s.cycles.push_back(record.nCycle);
        if (s.cycles.size() == 8) s.pDialog->OnStartStop();  // stops after this exchange
      },
      &seen);
  host.Click(IDC_START_STOP);
  ASSERT_TRUE(WaitScanWorkerEnd(20000));
  EXPECT_EQ(seen.cycles, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 2, 2}));
}

TEST_F(TrafficMonitorTest, StaleAndDiscardedCountApartFromTheReplysVerdict) {
  const SCase stale{"stale",
                    true,
                    [](const SRequest& r) {
                      Bytes both = TcpFrame(static_cast<uint16_t>(r.nTransaction - 1), 1, {0x04, 0x02, 0, 0});
                      Bytes right = Normal(r);
                      right.insert(right.end(), {0xDE, 0xAD});  // left over: dropped before the next request
                      both.insert(both.end(), right.begin(), right.end());
                      return std::vector<SReplyPiece>{{0, both}};
                    },
                    0,
                    ReplyReason::Good,
                    0,
                    {}};
  ScanOneCycle(stale);
  pMonitor->Pull();
  EXPECT_EQ(pMonitor->At(0).nStaleReplies, 1u);
  EXPECT_EQ(pMonitor->At(1).nDiscardedBytes, 2u);
  const CExchangeStats stats = pMonitor->StatsSnapshot();
  EXPECT_EQ(stats.Count(ReplyReason::Good), 6u);
  EXPECT_EQ(stats.Count(ReplyReason::StaleReply), 1u);
  EXPECT_EQ(stats.Count(ReplyReason::DiscardedBeforeRequest), 1u);
  EXPECT_EQ(stats.DiscardedBytes(), 2u);
  EXPECT_NE(pReport->TakeJsonMembers().find("\"stale_reply\":1,\"discarded_before_request\":1"), std::string::npos);
}

}  // namespace

namespace {

SMonitorExchange MadeExchange(uint32_t nCycle, uint8_t nRow, uint32_t nRoundTrip) {
  SMonitorExchange e;
  e.nScan = 1;
  e.nCycle = nCycle;
  e.nRow = nRow;
  e.row = scanTable[nRow];
  e.verdict = {ReplyReason::Good, 0};
  e.nRoundTrip = nRoundTrip;
  e.bytes = {1, 2, 3, 4};
  e.nRequestBytes = 2;
  e.nReplyBytes = 2;
  return e;
}

TEST(TrafficMonitorModel, TheListKeepsTheLastTenThousandWhileCountingGoesOnPausedOrNot) {
  CTrafficMonitor monitor;
  for (uint32_t i = 0; i < kMonitorRingSize; ++i) monitor.OnExchange(MadeExchange(i, 0, 10));
  EXPECT_EQ(monitor.Pull().lines.size(), 2 * kMonitorRingSize);

  monitor.SetPaused(true);
  for (uint32_t i = 0; i < 30; ++i) monitor.OnExchange(MadeExchange(kMonitorRingSize + i, 0, 10));
  EXPECT_TRUE(monitor.Pull().lines.empty());
  EXPECT_EQ(monitor.StatsSnapshot().Exchanges(), kMonitorRingSize + 30);

  monitor.SetPaused(false);
  const CTrafficMonitor::SBatch batch = monitor.Pull();
  EXPECT_EQ(batch.lines.size(), 60u);
  EXPECT_EQ(batch.nRemovedLines, 60u);  // the 30 oldest left the top
  EXPECT_EQ(monitor.Size(), kMonitorRingSize);
  EXPECT_EQ(monitor.At(0).nCycle, 30u);

  monitor.Clear();
  EXPECT_EQ(monitor.Size(), 0u);
  EXPECT_EQ(monitor.StatsSnapshot().Exchanges(), kMonitorRingSize + 30);
  // A new scan starts its counts afresh.
  SMonitorExchange next = MadeExchange(1, 0, 10);
  next.nScan = 2;
  monitor.OnExchange(next);
  EXPECT_EQ(monitor.StatsSnapshot().Exchanges(), 1u);
}

TEST(TrafficMonitorModel, RoundTripPercentilesAreExactToTheTenthBelowAHundredMs) {
  CRoundTripHistogram h;
  for (uint32_t v = 1; v <= 1000; ++v) h.Add(v);  // 0.1 ms to 100.0 ms
  EXPECT_EQ(h.Min(), 1u);
  EXPECT_EQ(h.Percentile(500), 500u);
  EXPECT_EQ(h.Percentile(990), 990u);
  EXPECT_EQ(h.Max(), 1000u);
  // Past 100 ms to the ms, past 1 s to 10 ms: never above the true value,
  // never below the minimum.
  CRoundTripHistogram coarse;
  for (uint32_t v : {1234u, 1239u, 56789u}) coarse.Add(v);
  EXPECT_EQ(coarse.Percentile(500), 1234u);  // clamped to the minimum
  EXPECT_EQ(coarse.Percentile(1000), 56789u);
  CRoundTripHistogram mid;
  for (uint32_t v : {1000u, 1237u, 1239u, 2000u}) mid.Add(v);
  EXPECT_EQ(mid.Percentile(500), 1230u);
}

// The header in the program's Chinese, its round trips a table whose
// columns line up in a fixed font (a Chinese character two columns wide),
// also beside rows without replies; the sample that sizes the window is at
// least as wide as any header line a long scan makes.
TEST(TrafficMonitorModel, TheHeaderIsATableInChinese) {
  CExchangeStats stats;
  stats.Add(MadeExchange(1, 0, 12));
  stats.Add(MadeExchange(1, 0, 1234));
  SMonitorExchange silent = MadeExchange(1, 1, 1500);
  silent.verdict = {ReplyReason::NoReply, 0};
  silent.nReplyBytes = 0;
  silent.nDiscardedBytes = 3;
  stats.Add(silent);
  const std::string expected =
      "交换 3  正常 2  无应答 1  应答过短 0  地址或单元号不符 0  CRC错误 0\n"
      "异常应答 0  功能码不符 0  字节数不符 0  应答不完整 0\n"
      "丢弃过时应答 0  请求前丢弃 1 (3 字节)\n"
      "往返时间 ms           次数      最小    中位数       99%      最大\n"
      "04 读AI0-31              2       1.2       1.2     123.4     123.4\n"
      "03 读AO0-7               0\n"
      "10 写AO0-7               0\n"
      "02 读DI0-7               0\n"
      "01 读DO0-7               0\n"
      "0F 写DO0-7               0\n"
      "帧格式 Modbus RTU";
  EXPECT_EQ(FormatStats(stats), expected);

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  CExchangeStats busy;
  SMonitorExchange slow = MadeExchange(1, 5, 99999);
  slow.nDiscardedBytes = 1000000;
  for (int i = 0; i < 1000; ++i) busy.Add(slow);
  const std::vector<std::string> sample = lines(StatsSample());
  const std::vector<std::string> shown = lines(FormatStats(busy));
  ASSERT_EQ(sample.size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_GE(sample[i].size(), shown[i].size()) << shown[i];
}

// A row is named by its function code in hex, whether it reads or writes,
// and the fields it covers; a function the program does not know, by its
// code alone.
TEST(TrafficMonitorModel, ARowIsNamedByItsFunctionAndFields) {
  struct SCase {
    uint8_t nFunction;
    uint16_t nFieldBase;
    uint16_t nQuantity;
    const char* pszLabel;
  } cases[] = {
      {0x04, 0, 32, "04 读AI0-31"}, {0x03, 8, 8, "03 读AO8-15"}, {0x10, 0, 8, "10 写AO0-7"},
      {0x02, 0, 8, "02 读DI0-7"},   {0x01, 0, 1, "01 读DO0-0"},  {0x0F, 250, 8, "0F 写DO250-257"},
      {0x41, 0, 8, "41"},           {0xAB, 0, 8, "AB"},
  };
  for (const SCase& c : cases) {
    ScanRequest row{1, c.nFunction, c.nFieldBase, 0, c.nQuantity};
    EXPECT_EQ(RowLabel(row), c.pszLabel);
  }
}

// A line's time right-aligned in nine columns, to the tenth of a ms, from
// the start of a scan to a day and beyond; the bytes in pairs.
TEST(TrafficMonitorModel, LinesShowTheTimeInNineColumnsAndTheBytesInHex) {
  struct SCase {
    uint64_t nSentAt;
    uint32_t nRoundTrip;
    const char* pszSent;
    const char* pszReceived;
  } cases[] = {
      {0, 0, "      0.0 ms  04 读AI0-31  发送  01 02", "      0.0 ms  04 读AI0-31  接收  03 04  正常  0.0 ms"},
      {5, 12, "      0.5 ms  04 读AI0-31  发送  01 02", "      1.7 ms  04 读AI0-31  接收  03 04  正常  1.2 ms"},
      {10000000, 1, "1000000.0 ms  04 读AI0-31  发送  01 02", "1000000.1 ms  04 读AI0-31  接收  03 04  正常  0.1 ms"},
      {864000000, 15000, "86400000.0 ms  04 读AI0-31  发送  01 02",
       "86401500.0 ms  04 读AI0-31  接收  03 04  正常  1500.0 ms"},
  };
  for (const SCase& c : cases) {
    SMonitorExchange e = MadeExchange(1, 0, c.nRoundTrip);
    e.nSentAt = c.nSentAt;
    e.bytes = {0x01, 0x02, 0x03, 0x04};
    std::vector<std::string> lines;
    AppendExchangeLines(e, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{c.pszSent, c.pszReceived}));
  }
  SMonitorExchange silent = MadeExchange(1, 5, 2000);
  silent.bytes = {0xAB, 0xCD, 0xEF};
  silent.nRequestBytes = 3;
  silent.nReplyBytes = 0;
  silent.verdict = {ReplyReason::NoReply, 0};
  std::vector<std::string> lines;
  AppendExchangeLines(silent, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"      0.0 ms  0F 写DO0-7  发送  AB CD EF",
                                             "    200.0 ms  0F 写DO0-7  接收  -  无应答  200.0 ms"}));
}

TEST(TrafficMonitorModel, SavesWhatIsShownAndOneCsvRowPerExchange) {
  CTrafficMonitor monitor;
  monitor.OnExchange(MadeExchange(1, 0, 12));
  SMonitorExchange exception = MadeExchange(1, 2, 34);
  exception.verdict = {ReplyReason::Exception, 2};
  exception.framing = Framing::Tcp;
  monitor.OnExchange(exception);
  monitor.Pull();
  char szText[] = "/tmp/monitor_text_XXXXXX";
  char szCsv[] = "/tmp/monitor_csv_XXXXXX";
  std::fclose(fdopen(mkstemp(szText), "w"));
  std::fclose(fdopen(mkstemp(szCsv), "w"));
  ASSERT_FALSE(monitor.SaveText(szText));
  ASSERT_FALSE(monitor.SaveCsv(szCsv));
  auto read = [](const char* path) {
    std::string text;
    std::FILE* f = std::fopen(path, "r");
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
    return text;
  };
  std::string shown;
  for (const std::string& line : monitor.Lines()) shown += line + '\n';
  EXPECT_EQ(read(szText), shown);
  EXPECT_EQ(read(szCsv), CsvHeader() + "\n" + "1,1,0,4,04 读AI0-31,0.0,1.2,01 02,03 04,good,,,0,0,,rtu\n" +
                             "1,1,2,16,10 写AO0-7,0.0,3.4,01 02,03 04,exception,2,illegal data address,0,0,,mbap\n");
  std::remove(szText);
  std::remove(szCsv);
  EXPECT_TRUE(monitor.SaveText("/dev/full"));
}

}  // namespace

namespace {

// The monitor window on the in-memory host: the menu entry, the list and the
// header as the ticks bring them, the buttons, and closing.
TEST_F(TrafficMonitorTest, TheWindowMenuOpensAMonitorThatFollowsTheScan) {
  const SCase normal{
      "normal", true, [](const SRequest& r) { return std::vector<SReplyPiece>{{0, Normal(r)}}; }, 0, ReplyReason::Good,
      0,        {}};
  EXPECT_EQ(host.SystemMenuCheck(IDM_TRAFFIC_MONITOR), 0);
  host.ChooseSystemMenu(IDM_TRAFFIC_MONITOR);
  CMemoryListWindow* pWindow = host.ListWindow();
  ASSERT_NE(pWindow, nullptr);
  EXPECT_EQ(host.SystemMenuCheck(IDM_TRAFFIC_MONITOR), 1);
  EXPECT_EQ(pWindow->Spec().strTitle, "通讯监视");
  EXPECT_EQ(pWindow->Spec().nTickMs, kMonitorTickMs);

  ScanOneCycle(normal, false);
  for (unsigned i = 0; i < kMonitorHeaderTicks; ++i) pWindow->Tick();
  ASSERT_EQ(pWindow->Lines().size(), 12u);
  EXPECT_NE(pWindow->Lines()[0].find("04 读AI0-31  发送  00 00 00 00 00 06 01 04 00 00 00 20"), std::string::npos);
  EXPECT_EQ(pWindow->Header().rfind("交换 6  正常 6  无应答 0", 0), 0u) << pWindow->Header();

  // Paused: the list stands, the counts go on; continued: it catches up.
  pWindow->ClickButton(kMonitorPause);
  EXPECT_EQ(pWindow->Spec().buttons[kMonitorPause], "继续");
  g_transactionId = 0;
  ScanOneCycle(normal, false);
  for (unsigned i = 0; i < kMonitorHeaderTicks; ++i) pWindow->Tick();
  EXPECT_EQ(pWindow->Lines().size(), 12u);
  EXPECT_EQ(pWindow->Header().rfind("交换 6  正常 6", 0), 0u);  // a new scan counts afresh
  pWindow->ClickButton(kMonitorPause);
  EXPECT_EQ(pWindow->Spec().buttons[kMonitorPause], "暂停");
  EXPECT_EQ(pWindow->Lines().size(), 24u);

  // Saved as CSV: one row per exchange listed; a file that cannot be written
  // is said so.
  char szCsv[] = "/tmp/monitor_window_XXXXXX";
  std::fclose(fdopen(mkstemp(szCsv), "w"));
  pWindow->SetSaveAnswer(true, szCsv, 1);
  pWindow->ClickButton(kMonitorSave);
  std::FILE* pFile = std::fopen(szCsv, "r");
  int nLines = 0;
  for (int ch; (ch = std::fgetc(pFile)) != EOF;) nLines += ch == '\n';
  std::fclose(pFile);
  std::remove(szCsv);
  EXPECT_EQ(nLines, 1 + 12);
  pWindow->SetSaveAnswer(true, "/nonexistent/folder/x.txt", 0);
  pWindow->ClickButton(kMonitorSave);
  EXPECT_EQ(pWindow->Messages().size(), 1u);

  pWindow->ClickButton(kMonitorClear);
  EXPECT_TRUE(pWindow->Lines().empty());

  // Closed by the user: unchecked, and no longer fed.
  pWindow->CloseByUser();
  EXPECT_EQ(host.ListWindow(), nullptr);
  EXPECT_EQ(host.SystemMenuCheck(IDM_TRAFFIC_MONITOR), 0);
  ScanOneCycle(normal, false);
  EXPECT_EQ(CMonitorWindow::Model().StatsSnapshot().Exchanges(), 0u);
  // Opened again it starts empty; the menu entry closes it too.
  host.ChooseSystemMenu(IDM_TRAFFIC_MONITOR);
  ASSERT_NE(host.ListWindow(), nullptr);
  host.ListWindow()->Tick();
  EXPECT_TRUE(host.ListWindow()->Lines().empty());
  host.ChooseSystemMenu(IDM_TRAFFIC_MONITOR);
  EXPECT_EQ(host.ListWindow(), nullptr);
  EXPECT_EQ(host.SystemMenuCheck(IDM_TRAFFIC_MONITOR), 0);
}

}  // namespace
