// The traffic monitor's work on the user-interface thread for one tick of its
// list (offscreen Qt) while a 10 ms scan runs: the 25 cycles, 150 exchanges,
// that a tick brings are formatted into lines and appended, the oldest leave
// once the ring is full, the header is set at every other tick as the window
// does, and the window paints. The scan's side, handing the exchanges over,
// is not timed.
//
// Two cases: the list filling (an empty list takes 100 ticks, 25 s of a scan,
// before it is full) and the list full (10,000 exchanges, 20,000 lines).
// CPU time per tick is this thread's; the window's own timer does not run.
#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <cstdint>
#include <memory>
#include <vector>

#include "Codec.h"
#include "ListWindow.h"
#include "MonitorWindow.h"
#include "QtListWindow.h"
#include "TrafficMonitor.h"
#include "qt_test_main.h"

namespace {

constexpr uint32_t kCyclesPerTick = kMonitorTickMs / 10;

// A cycle's six exchanges over Modbus TCP as a module answers them, in size:
// each request and its good reply. The bytes' values cost nothing extra.
SMonitorExchange Exchange(uint8_t nRow, uint64_t nSentAt) {
  static const uint16_t kRequestBytes[kScanRows] = {12, 12, 29, 12, 12, 14};
  static const uint16_t kReplyBytes[kScanRows] = {73, 25, 12, 10, 10, 12};
  SMonitorExchange exchange;
  exchange.nRow = nRow;
  exchange.row = scanTable[nRow];
  exchange.row.slaveAddress = 1;
  exchange.verdict = {ReplyReason::Good, 0};
  exchange.nSentAt = nSentAt;
  exchange.nRoundTrip = 3;
  exchange.nRequestBytes = kRequestBytes[nRow];
  exchange.nReplyBytes = kReplyBytes[nRow];
  exchange.framing = Framing::Tcp;
  exchange.bytes.resize(size_t{exchange.nRequestBytes} + exchange.nReplyBytes);
  for (size_t i = 0; i < exchange.bytes.size(); ++i) exchange.bytes[i] = static_cast<uint8_t>(i * 37 + nRow);
  return exchange;
}

class CMonitorBench {
 public:
  CMonitorBench() {
    TestApplication();
    SListWindowSpec spec;
    spec.strTitle = "通讯监视";
    spec.buttons = {"暂停", "清除", "保存..."};
    spec.nTickMs = 3600000;  // the bench ticks, not the window's timer
    spec.strHeaderSample = StatsSample();
    spec.nListColumns = 100;
    spec.nListRows = 20;
    m_pWindow = OpenQtListWindow(nullptr, spec, {});
    QCoreApplication::processEvents();
  }

  // Hands over the exchanges of one tick, as the scan worker does.
  void Scan() {
    for (uint32_t nCycle = 0; nCycle < kCyclesPerTick; ++nCycle, m_nSentAt += 100)
      for (uint8_t nRow = 0; nRow < kScanRows; ++nRow) m_model.OnExchange(Exchange(nRow, m_nSentAt + nRow * 3));
  }

  // One tick of the window: what CMonitorWindow::Refresh does, then the paint.
  void Tick() {
    const CTrafficMonitor::SBatch batch = m_model.Pull();
    if (batch.nRemovedLines) m_pWindow->RemoveFirstLines(batch.nRemovedLines);
    m_pWindow->AppendLines(batch.lines);
    if (++m_nTicks % kMonitorHeaderTicks == 0) m_pWindow->SetHeaderText(m_model.StatsText());
    QCoreApplication::processEvents();
  }

  size_t Lines() const { return m_pWindow->LineCount(); }

 private:
  CTrafficMonitor m_model;
  std::unique_ptr<CListWindow> m_pWindow;
  uint64_t m_nSentAt = 0;
  unsigned m_nTicks = 0;
};

void RunTicks(benchmark::State& state, bool bFull) {
  CMonitorBench bench;
  if (bFull) {
    while (bench.Lines() < 2 * kMonitorRingSize) {
      bench.Scan();
      bench.Tick();
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench.Scan();
    state.ResumeTiming();
    bench.Tick();
  }
  state.counters["lines"] = static_cast<double>(bench.Lines());
}

// The ticks that fill an empty list, one iteration each.
constexpr uint32_t kTicksToFill = kMonitorRingSize / (kCyclesPerTick * kScanRows);

void BM_MonitorTickFilling(benchmark::State& state) { RunTicks(state, false); }
BENCHMARK(BM_MonitorTickFilling)->Unit(benchmark::kMillisecond)->Iterations(kTicksToFill);

void BM_MonitorTickFull(benchmark::State& state) { RunTicks(state, true); }
BENCHMARK(BM_MonitorTickFull)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
