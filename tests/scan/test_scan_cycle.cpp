#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Channel.h"
#include "Clock.h"
#include "Codec.h"
#include "Environment.h"
#include "FakeClock.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ScanCycle.h"
#include "ScriptedModule.h"

namespace {

// Records the cycle reports and, at the cycle a test names, clicks the stop
// button itself: that is a click during the wait after that cycle.
struct SCycleLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SScanCycleReport> reports;
  uint32_t nStopAfter = 0;
  std::function<void(uint32_t nCycle)> fnAfterCycle;
};

void RecordCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  auto& log = *static_cast<SCycleLog*>(pContext);
  if (log.fnAfterCycle) log.fnAfterCycle(report.nCycle);
  {
    std::lock_guard lock(log.mutex);
    log.reports.push_back(report);
  }
  log.changed.notify_all();
  if (log.nStopAfter && report.nCycle == log.nStopAfter) dialog.OnStartStop();
}

bool FailToStart(void (*)(void*), void*) { return true; }

class ScanCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseClock(clock);
    g_scanState = ScanState::Idle;
    g_sendCount = 0;
    g_goodReplyCount = 0;
    g_commError = 0;
    host.Open(dialog);
    AfxSetMainWnd(&dialog);
    SetScanCycleObserver(RecordCycle, &cycles);
    // The module is a script, so the link never leaves the process; the
    // dialog still says TCP, which selects Modbus TCP frames.
    Choose(IDC_INTERFACE, "TCP_CLIENT");
    host.SetItemAddress(IDC_MODULE_IP, 0x7F000001);
    host.SetItemText(IDC_MODULE_ADDR, "1");
    host.SetItemText(IDC_SCAN_INTERVAL, "1000");
  }
  void TearDown() override {
    if (g_scanState != ScanState::Idle) {
      dialog.OnStartStop();
      EXPECT_TRUE(WaitScanWorkerEnd(5000));
    }
    SetScanCycleObserver(nullptr, nullptr);
    ResetEnvironment();
    AfxSetMainWnd(nullptr);
  }

  // The scan's clock, with the scripted module's link on the same clock;
  // pfnBeginThread as the environment's thread start.
  void UseClock(CFakeClock& scanClock, PFN_BEGINTHREAD pfnBeginThread = nullptr) {
    SEnvironment env;
    env.pClock = &scanClock;
    env.pfnBeginThread = pfnBeginThread;
    env.fnOpenLink = [this, &scanClock] { return responder.OpenLink(scanClock); };
    SetEnvironment(std::move(env));
  }

  void Choose(int nID, const char* text) {
    const auto items = host.Items(nID);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == text) return host.Select(nID, static_cast<int>(i));
    host.SetItemText(nID, text);
  }
  // Starts a scan that stops itself after nCycles cycles, and waits for it.
  void ScanCycles(uint32_t nCycles) {
    cycles.nStopAfter = nCycles;
    host.Click(IDC_START_STOP);
    ASSERT_TRUE(WaitScanWorkerEnd(20000));
  }
  std::string LastLogLine() {
    std::string log = host.TextUtf8(IDC_INFO_BOX);
    if (log.size() < 2) return "";
    log.resize(log.size() - 2);  // the final line break
    return log.substr(log.rfind("\r\n") == std::string::npos ? 0 : log.rfind("\r\n") + 2);
  }
  std::vector<uint32_t> CycleStarts() {
    std::lock_guard lock(cycles.mutex);
    std::vector<uint32_t> starts;
    for (const auto& r : cycles.reports) starts.push_back(r.nCycleStart);
    return starts;
  }

  CModTestDlg dialog;
  CMemoryDialogHost host{kModTestDialogTemplate};
  CFakeClock clock;
  CScriptedModule responder;
  SCycleLog cycles;
};

TEST_F(ScanCycleTest, StartEmptiesInputsOnlyAndStopLogsOnce) {
  for (int i = 0; i < 8; ++i) host.SetItemText(IDC_DI0 + i, "1");
  for (int i = 0; i < 32; ++i) host.SetItemText(IDC_AI0 + i, "7");
  host.SetItemText(IDC_AO0, "5");
  host.SetItemText(IDC_DO0, "1");
  host.SetItemText(IDC_AO_SET0, "44");
  host.SetItemText(IDC_RX_OK_COUNT, "9");
  std::string captionWhileScanning;
  std::string aiAtFirstRequest = "?";
  responder.SetOnRequest([&](const SSeenRequest&) {
    if (aiAtFirstRequest == "?") {
      aiAtFirstRequest = host.TextUtf8(IDC_AI0 + 31) + host.TextUtf8(IDC_DI0) + host.TextUtf8(IDC_AO0) +
                         host.TextUtf8(IDC_DO0) + host.TextUtf8(IDC_AO_SET0);
      captionWhileScanning = host.TextUtf8(IDC_START_STOP);
    }
  });
  ScanCycles(2);
  EXPECT_EQ(aiAtFirstRequest,
            "51"
            "44");  // AI and DI empty; AO, DO and the set field kept
  EXPECT_EQ(captionWhileScanning, "停止扫描");
  EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "开始扫描");
  EXPECT_EQ(g_scanState.load(), ScanState::Idle);
  EXPECT_EQ(LastLogLine(), "用户点击'停止-退出'");
  EXPECT_EQ(g_sendCount.load(), 12u);
  EXPECT_EQ(g_goodReplyCount.load(), 12u);
  EXPECT_EQ(host.TextUtf8(IDC_TX_COUNT), "12");
  EXPECT_EQ(host.TextUtf8(IDC_RX_OK_COUNT), "12");
  EXPECT_EQ(host.TextUtf8(IDC_AI0 + 31), "131");
  EXPECT_EQ(g_lastScanEnd.load(), ScanEnd::StoppedByUser);
  // The six requests of each cycle, in table order.
  const auto seen = responder.Seen();
  ASSERT_EQ(seen.size(), 12u);
  const uint8_t order[] = {4, 3, 16, 2, 1, 15};
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].nFunction, order[i % 6]) << i;
}

TEST_F(ScanCycleTest, IntervalIsThePeriodFromCycleStartToCycleStart) {
  struct {
    const char* interval;
    uint32_t exchangeMs;  // fake time the six exchanges take
    uint32_t period;
  } cases[] = {
      {"1000", 0, 1000}, {"1000", 300, 1000}, {"1000", 999, 1000}, {"1000", 1500, 1500}, {"10", 0, 10},
      {"", 0, 10},       {"0", 0, 10},        {"9", 0, 10},        {"25abc", 0, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("interval '") + c.interval + "' exchanges " + std::to_string(c.exchangeMs));
    host.SetItemText(IDC_SCAN_INTERVAL, c.interval);
    cycles.reports.clear();
    responder.SetOnRequest([&](const SSeenRequest& r) {
      if (r.nFunction == 15) clock.Advance(c.exchangeMs);
    });
    ScanCycles(4);
    const auto starts = CycleStarts();
    ASSERT_EQ(starts.size(), 4u);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], c.period);
  }
}

// A cycle rarely begins on a tick: its period is measured from where it
// really began, so the next one starts interval microseconds later, not up to
// a tick early or late.
TEST_F(ScanCycleTest, PeriodIsKeptInMicrosecondsNotTicks) {
  struct {
    const char* interval;
    int64_t offsetUs;    // where in a tick the scan begins
    int64_t exchangeUs;  // fake time the six exchanges take
    int64_t periodUs;
  } cases[] = {
      {"10", 999, 2345, 10000}, {"10", 1, 9999, 10000},    {"10", 400, 10000, 10000},      {"10", 250, 12500, 12500},
      {"25", 600, 1400, 25000}, {"25", 999, 24001, 25000}, {"1000", 750, 123456, 1000000}, {"9", 300, 700, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("interval '") + c.interval + "' offset " + std::to_string(c.offsetUs) + " exchanges " +
                 std::to_string(c.exchangeUs));
    host.SetItemText(IDC_SCAN_INTERVAL, c.interval);
    cycles.reports.clear();
    clock.AdvanceUs(1000 - clock.GetMicroseconds() % 1000 + c.offsetUs);
    responder.SetOnRequest([&](const SSeenRequest& r) {
      if (r.nFunction == 15) clock.AdvanceUs(c.exchangeUs);
    });
    ScanCycles(4);
    std::lock_guard lock(cycles.mutex);
    ASSERT_EQ(cycles.reports.size(), 4u);
    for (size_t i = 1; i < cycles.reports.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(cycles.reports[i].nCycleStartUs - cycles.reports[i - 1].nCycleStartUs),
                c.periodUs);
      EXPECT_EQ(static_cast<int64_t>(cycles.reports[i - 1].nExchangeUs), c.exchangeUs);
    }
  }
}

TEST_F(ScanCycleTest, TickWrapsAt32Bits) {
  CFakeClock nearWrap(0xFFFFFFFFu - 1500);
  UseClock(nearWrap);
  ScanCycles(4);
  const auto starts = CycleStarts();
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(static_cast<uint32_t>(starts[i] - starts[i - 1]), 1000u);
}

TEST_F(ScanCycleTest, StopDuringAnExchangeCountsItAndSkipsTheRest) {
  responder.SetOnRequest([&](const SSeenRequest& r) {
    if (r.nFunction == 16 && responder.Seen().size() == 9) dialog.OnStartStop();  // third request, second cycle
  });
  cycles.nStopAfter = 0;
  host.Click(IDC_START_STOP);
  ASSERT_TRUE(WaitScanWorkerEnd(20000));
  EXPECT_EQ(responder.Seen().size(), 9u);
  EXPECT_EQ(g_sendCount.load(), 9u);
  EXPECT_EQ(g_goodReplyCount.load(), 9u);
  EXPECT_EQ(LastLogLine(), "用户点击'停止-退出'");
}

TEST_F(ScanCycleTest, ClickWhileStoppingChangesNothing) {
  std::string captionAfterSecondClick;
  cycles.fnAfterCycle = [&](uint32_t nCycle) {
    if (nCycle != 1) return;
    dialog.OnStartStop();
    EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "等待停止");
    dialog.OnStartStop();
    captionAfterSecondClick = host.TextUtf8(IDC_START_STOP);
    EXPECT_EQ(g_scanState.load(), ScanState::StopRequested);
  };
  host.Click(IDC_START_STOP);
  ASSERT_TRUE(WaitScanWorkerEnd(20000));
  EXPECT_EQ(captionAfterSecondClick, "等待停止");
  EXPECT_EQ(responder.Seen().size(), 6u);
}

TEST_F(ScanCycleTest, FailedOpeningCountsNothingAndAllowsANewStart) {
  host.SetItemText(IDC_MODULE_ADDR, "");
  host.Click(IDC_START_STOP);
  ASSERT_TRUE(WaitScanWorkerEnd(20000));
  EXPECT_EQ(g_sendCount.load(), 0u);
  EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "开始扫描");
  EXPECT_EQ(g_lastScanEnd.load(), ScanEnd::OpenFailed);
  ASSERT_FALSE(host.MessageBoxes().empty());
  EXPECT_EQ(host.MessageBoxes().back(), "请输入模块地址!");
  EXPECT_NE(LastLogLine(), "用户点击'停止-退出'");
  host.SetItemText(IDC_MODULE_ADDR, "1");
  ScanCycles(1);
  EXPECT_EQ(g_sendCount.load(), 6u);
}

TEST_F(ScanCycleTest, ThreadThatCannotStartLeavesIdle) {
  UseClock(clock, FailToStart);
  host.Click(IDC_START_STOP);
  EXPECT_EQ(g_scanState.load(), ScanState::Idle);
  EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "开始扫描");
}

TEST_F(ScanCycleTest, AddressChangesTakeEffectInTheNextCycle) {
  responder.m_nReplyUnit = 1;  // the module keeps answering as unit 1
  cycles.fnAfterCycle = [&](uint32_t nCycle) {
    if (nCycle == 1) host.SetItemText(IDC_MODULE_ADDR, "2");
  };
  ScanCycles(2);
  const auto seen = responder.Seen();
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[5].nUnit, 1);
  EXPECT_EQ(seen[6].nUnit, 2);
  EXPECT_EQ(g_goodReplyCount.load(), 6u);
  EXPECT_EQ(g_commError.load(), 1);
  COLORREF colour = 0;
  ASSERT_TRUE(dialog.OnCtlColor(IDC_RX_OK_COUNT, colour));
  EXPECT_EQ(colour, RGB(255, 0, 0));
}

TEST_F(ScanCycleTest, AddressEmptiedDuringAScanEndsItAfterTheWait) {
  cycles.fnAfterCycle = [&](uint32_t nCycle) {
    if (nCycle == 1) host.SetItemText(IDC_MODULE_ADDR, "");
  };
  host.Click(IDC_START_STOP);
  ASSERT_TRUE(WaitScanWorkerEnd(20000));
  EXPECT_EQ(responder.Seen().size(), 6u);
  EXPECT_EQ(host.MessageBoxes().back(), "请输入模块地址!");
  EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "开始扫描");
  EXPECT_EQ(g_lastScanEnd.load(), ScanEnd::AddressRefused);
  EXPECT_NE(LastLogLine(), "用户点击'停止-退出'");
  // A new click starts a fresh scan.
  host.SetItemText(IDC_MODULE_ADDR, "1");
  cycles.fnAfterCycle = nullptr;
  cycles.reports.clear();
  ScanCycles(1);
  EXPECT_EQ(responder.Seen().size(), 12u);
}

TEST_F(ScanCycleTest, CountersContinueAcrossScansAndShowTheLow16Bits) {
  ScanCycles(2);
  cycles.reports.clear();
  ScanCycles(1);
  EXPECT_EQ(g_sendCount.load(), 18u);
  EXPECT_EQ(host.TextUtf8(IDC_TX_COUNT), "18");

  g_sendCount = 65535 - 6;
  g_goodReplyCount = 65535 - 5;
  cycles.reports.clear();
  ScanCycles(1);
  EXPECT_EQ(g_sendCount.load(), 65535u);
  EXPECT_EQ(host.TextUtf8(IDC_TX_COUNT), "65535");
  EXPECT_EQ(host.TextUtf8(IDC_RX_OK_COUNT), "0");  // 65536 shows as 0
  cycles.reports.clear();
  ScanCycles(1);
  EXPECT_EQ(g_sendCount.load(), 65541u);
  EXPECT_EQ(host.TextUtf8(IDC_TX_COUNT), "5");
}

TEST_F(ScanCycleTest, ErrorFlagFollowsTheLastExchange) {
  std::vector<int> flagAfterCycle;
  cycles.fnAfterCycle = [&](uint32_t nCycle) {
    flagAfterCycle.push_back(g_commError.load());
    if (nCycle == 1) responder.m_bSilent = true;
    if (nCycle == 2) responder.m_bSilent = false;
  };
  host.SetItemText(IDC_SCAN_INTERVAL, "10");
  ScanCycles(3);
  EXPECT_EQ(flagAfterCycle, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(g_goodReplyCount.load(), 12u);
  EXPECT_EQ(g_sendCount.load(), 18u);
}

TEST_F(ScanCycleTest, SetFieldsFollowReadBackWhenEmpty) {
  responder.SetHolding(0, 1234);
  responder.SetCoils(0x81);
  host.SetItemText(IDC_AO_SET0 + 1, "777");
  ScanCycles(1);
  EXPECT_EQ(host.TextUtf8(IDC_AO_SET0), "1234");
  EXPECT_EQ(host.TextUtf8(IDC_DO_SET0 + 7), "1");
  const auto holding = responder.Holding();
  EXPECT_EQ(holding[0], 1234);
  EXPECT_EQ(holding[1], 777);
  EXPECT_EQ(responder.Coils(), 0x81);
}

TEST_F(ScanCycleTest, ShutdownEndsTheWaitAtOnce) {
  host.SetItemText(IDC_SCAN_INTERVAL, "100000");
  // A real wait this time; the link keeps a fake clock of its own.
  SEnvironment env;
  env.fnOpenLink = [this] { return responder.OpenLink(clock); };
  SetEnvironment(std::move(env));
  cycles.fnAfterCycle = [&](uint32_t) { RequestShutdown(); };
  host.Click(IDC_START_STOP);
  EXPECT_TRUE(WaitScanWorkerEnd(5000)) << "the worker slept through the shutdown";
}

// A line that never lets a request out, as hardware flow control does on a
// module that does not drive CTS: Send blocks until the link is interrupted.
// Opening it may be held as well, to stop the scan while the channel opens.
struct SHeldLine {
  std::mutex mutex;
  std::condition_variable changed;
  bool bHoldOpening = false;
  bool bOpening = false;
  bool bInSend = false;
  bool bInterrupted = false;

  template <typename FnDone>
  bool WaitFor(FnDone fnDone) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), fnDone);
  }
  void Set(bool SHeldLine::*pFlag, bool bValue) {
    {
      std::lock_guard lock(mutex);
      this->*pFlag = bValue;
    }
    changed.notify_all();
  }
};

class CHeldLink : public CLink {
 public:
  explicit CHeldLink(SHeldLine& line) : m_line(line) {}
  size_t Send(const uint8_t*, size_t) override {
    m_line.Set(&SHeldLine::bInSend, true);
    m_line.WaitFor([this] { return m_line.bInterrupted; });
    return 0;
  }
  size_t DiscardInput() override { return 0; }
  void Close() override { m_bOpen = false; }
  bool IsOpen() const override { return m_bOpen; }
  void Interrupt() override { m_line.Set(&SHeldLine::bInterrupted, true); }

 protected:
  ERead ReadSome(uint8_t*, size_t, size_t& nRead) override {
    nRead = 0;
    std::lock_guard lock(m_line.mutex);
    return m_line.bInterrupted ? ERead::kEnd : ERead::kNothingYet;
  }
  bool WaitReadable(int64_t) override { return false; }

 private:
  SHeldLine& m_line;
  bool m_bOpen = true;
};

// The stop ends an exchange whose request cannot leave, and that exchange
// counts as failed: whether the stop comes while the request is held, or
// while the channel is still opening (the worker finds the stop afterwards).
TEST_F(ScanCycleTest, AStopEndsARequestThatFlowControlHoldsBack) {
  for (const bool bStopWhileOpening : {false, true}) {
    SCOPED_TRACE(bStopWhileOpening ? "stop while opening" : "stop while the request is held");
    g_sendCount = 0;
    g_goodReplyCount = 0;
    SHeldLine line;
    line.bHoldOpening = bStopWhileOpening;
    SEnvironment env;
    env.pClock = &clock;
    env.fnOpenLink = [&line]() -> std::unique_ptr<CLink> {
      line.Set(&SHeldLine::bOpening, true);
      line.WaitFor([&] { return !line.bHoldOpening; });
      return std::make_unique<CHeldLink>(line);
    };
    SetEnvironment(std::move(env));
    host.Click(IDC_START_STOP);
    if (bStopWhileOpening) {
      ASSERT_TRUE(line.WaitFor([&] { return line.bOpening; }));
      host.Click(IDC_START_STOP);
      line.Set(&SHeldLine::bHoldOpening, false);
    } else {
      ASSERT_TRUE(line.WaitFor([&] { return line.bInSend; })) << "the request was never sent";
      host.Click(IDC_START_STOP);
    }
    ASSERT_TRUE(WaitScanWorkerEnd(10000)) << "the held request kept the scan from stopping";
    EXPECT_EQ(g_sendCount.load(), 1u);
    EXPECT_EQ(g_goodReplyCount.load(), 0u);
    EXPECT_EQ(g_commError.load(), 1);
    EXPECT_EQ(LastLogLine(), "用户点击'停止-退出'");
  }
}

// Observers put in place and withdrawn by another thread while the worker
// calls them, each context freed as soon as its observer is withdrawn (as
// the monitor window frees its model when it closes): a withdrawal waits for
// the call under way, and the worker never calls an observer with a missing
// or freed context.
struct SWatcher {
  static constexpr uint32_t kAlive = 0xA11FE;
  std::atomic<uint32_t> nState{kAlive};
  std::atomic<uint32_t> nEntered{0};
  std::atomic<uint32_t> nCalls{0};
};
std::atomic<uint32_t> g_nBadCalls{0};

void Watch(void* pContext) {
  auto* pWatcher = static_cast<SWatcher*>(pContext);
  if (!pWatcher || pWatcher->nState.load() != SWatcher::kAlive) {
    g_nBadCalls.fetch_add(1);
    return;
  }
  pWatcher->nEntered.fetch_add(1);
  // A call that lasts a while, so that withdrawals land inside it.
  for (int i = 0; i < 200; ++i) std::this_thread::yield();
  pWatcher->nCalls.fetch_add(1);
}

TEST_F(ScanCycleTest, ObserversWithdrawnDuringAScanAreNeverCalledThroughAgain) {
  host.SetItemText(IDC_SCAN_INTERVAL, "10");
  g_nBadCalls = 0;
  SetScanCycleObserver(nullptr, nullptr);
  host.Click(IDC_START_STOP);
  uint32_t nCalls = 0, nCutShort = 0;
  const auto scanning = [] { return g_scanState.load() != ScanState::Idle; };
  for (int i = 0; i < 400 && scanning(); ++i) {
    auto* pExchange = new SWatcher;
    auto* pCycle = new SWatcher;
    SetExchangeObserver([](const SExchangeRecord&, void* p) { Watch(p); }, pExchange);
    SetScanCycleObserver([](CModTestDlg&, const SScanCycleReport&, void* p) { Watch(p); }, pCycle);
    // Withdrawn while a call is under way: every round for the exchange
    // observer, every fourth for the cycle observer; right away otherwise.
    while (pExchange->nEntered.load() == 0 && scanning()) std::this_thread::yield();
    if (i % 4 == 0)
      while (pCycle->nEntered.load() == 0 && scanning()) std::this_thread::yield();
    SetExchangeObserver(nullptr, nullptr);
    SetScanCycleObserver(nullptr, nullptr);
    for (const SWatcher* p : {pExchange, pCycle}) {
      nCutShort += p->nEntered.load() - p->nCalls.load();
      nCalls += p->nCalls.load();
    }
    pExchange->nState = 0;
    pCycle->nState = 0;
    delete pExchange;
    delete pCycle;
  }
  EXPECT_TRUE(scanning()) << "the scan ended by itself";
  EXPECT_EQ(nCutShort, 0u) << "withdrawals that returned while a call was still under way";
  EXPECT_EQ(g_nBadCalls.load(), 0u) << "calls with a missing or freed context";
  EXPECT_GE(nCalls, 400u);
  std::printf("[ %u observer calls during 400 set/withdraw rounds, %u exchanges ]\n", nCalls, g_sendCount.load());
}

}  // namespace
