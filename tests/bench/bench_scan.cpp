// The scan cycle over loopback TCP against a libmodbus module in this process:
// the cycle period at intervals of 10, 25 and 1000 ms (median, 99th
// percentile and the share of short periods), and the time and CPU of one
// cycle's six exchanges next to a plain libmodbus client doing the same six
// requests against the same kind of module, paced alike and taking turns.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "LibmodbusModule.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ScanCycle.h"

namespace {

struct SScanRecord {
  std::mutex mutex;
  std::condition_variable cvStopped;
  bool bStopped = false;
  std::vector<uint64_t> startsUs;
  std::vector<uint64_t> exchangesUs;
  uint32_t nStopAfter = 0;
};

void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  auto& record = *static_cast<SScanRecord*>(pContext);
  {
    std::lock_guard lock(record.mutex);
    record.startsUs.push_back(report.nCycleStartUs);
    record.exchangesUs.push_back(report.nExchangeUs);
  }
  if (report.nCycle != record.nStopAfter) return;
  dialog.OnStartStop();
  std::lock_guard lock(record.mutex);
  record.bStopped = true;
  record.cvStopped.notify_all();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// Runs a Lindrel scan of nCycles cycles and returns what the worker reported.
void RunScan(int nPort, const char* pszInterval, uint32_t nCycles, SScanRecord& record,
             PFN_SCANCYCLEOBSERVER pfnObserver = OnCycle, void* pContext = nullptr) {
  CModTestDlg dialog;
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dialog);
  AfxSetMainWnd(&dialog);
  const auto items = host.Items(IDC_INTERFACE);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == "TCP_CLIENT") host.Select(IDC_INTERFACE, static_cast<int>(i));
  host.SetItemAddress(IDC_MODULE_IP, 0x7F000001);
  host.SetItemText(IDC_TCP_PORT, std::to_string(nPort).c_str());
  host.SetItemText(IDC_SCAN_INTERVAL, pszInterval);
  record.nStopAfter = nCycles;
  record.bStopped = false;
  SetScanCycleObserver(pfnObserver, pContext ? pContext : &record);
  host.Click(IDC_START_STOP);
  // Asleep until the last cycle: a thread that looked every few milliseconds
  // whether the scan had ended would take the worker's and the module's
  // cores from them, and libmodbus's client has no such neighbour.
  {
    std::unique_lock lock(record.mutex);
    record.cvStopped.wait_for(lock, std::chrono::minutes(10), [&] { return record.bStopped; });
  }
  WaitScanWorkerEnd(600000);
  SetScanCycleObserver(nullptr, nullptr);
  AfxSetMainWnd(nullptr);
}

void ReportPeriods(benchmark::State& state, const SScanRecord& record, double intervalMs) {
  std::vector<double> periods;
  for (size_t i = 1; i < record.startsUs.size(); ++i)
    periods.push_back(static_cast<double>(record.startsUs[i] - record.startsUs[i - 1]) / 1000.0);
  state.counters["interval_ms"] = intervalMs;
  state.counters["median_period_ms"] = Percentile(periods, 0.5);
  state.counters["p99_period_ms"] = Percentile(periods, 0.99);
  state.counters["median_error_ms"] = Percentile(periods, 0.5) - intervalMs;
  // Periods more than 0.2 ms short of the interval, in percent.
  const double nShort = static_cast<double>(
      std::count_if(periods.begin(), periods.end(), [&](double p) { return p < intervalMs - 0.2; }));
  state.counters["short_pct"] = periods.empty() ? 0 : 100.0 * nShort / static_cast<double>(periods.size());
}

void BM_ScanPeriod(benchmark::State& state) {
  CLibmodbusModule module;
  const int interval = static_cast<int>(state.range(0));
  const uint32_t cycles = interval >= 1000 ? 6 : 300;
  SScanRecord record;
  for (auto _ : state) RunScan(module.Port(), std::to_string(interval).c_str(), cycles, record);
  ReportPeriods(state, record, interval);
}
BENCHMARK(BM_ScanPeriod)->Arg(10)->Arg(25)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cycle's six exchanges: Lindrel's worker next to libmodbus's own client
// making the same six requests against the same kind of module. The two take
// turns in blocks of cycles, each block starting its cycles every 10 ms, so
// that every cycle of either client comes after the same idle pause (the
// interval less the cycle) and neither runs warm right behind the other. The
// order within a pair alternates; each pair gives a ratio of the two medians,
// and the figures are the spread of those ratios, which a loaded machine
// moves far less than the absolute times. CPU per cycle is the client's own
// thread's, wait included.
constexpr uint32_t kPairs = 9;
constexpr uint32_t kCyclesPerBlock = 60;
constexpr int64_t kPacingUs = 10000;

int64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct SBlock {
  std::vector<double> exchangesUs;
  std::vector<double> cpuUs;  // from one cycle's start to the next one's
};

struct SLindrelBlock {
  SScanRecord record;
  SBlock block;
  int64_t lastCpuUs = -1;
};

void OnPairedCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  auto& run = *static_cast<SLindrelBlock*>(pContext);
  const int64_t cpuUs = ThreadCpuUs();
  // The first cycle of a scan follows the opening, not an idle pause.
  if (report.nCycle > 1) {
    run.block.exchangesUs.push_back(static_cast<double>(report.nExchangeUs));
    run.block.cpuUs.push_back(static_cast<double>(cpuUs - run.lastCpuUs));
  }
  run.lastCpuUs = cpuUs;
  OnCycle(dialog, report, &run.record);
}

SBlock LindrelBlock(int nPort) {
  SLindrelBlock run;
  RunScan(nPort, "10", kCyclesPerBlock + 1, run.record, OnPairedCycle, &run);
  return run.block;
}

// libmodbus paced as the worker paces itself: a cycle starts every 10 ms on
// the monotonic clock and the wait sleeps until then.
SBlock LibmodbusBlock(int nPort) {
  SBlock block;
  modbus_t* pContext = modbus_new_tcp("127.0.0.1", nPort);
  modbus_connect(pContext);
  modbus_set_slave(pContext, 1);
  uint16_t registers[32];
  uint8_t bits[8];
  int64_t startUs = MonotonicUs();
  int64_t lastCpuUs = ThreadCpuUs();
  for (uint32_t nCycle = 0; nCycle <= kCyclesPerBlock; ++nCycle) {
    modbus_read_input_registers(pContext, 0, 32, registers);
    modbus_read_registers(pContext, 0, 8, registers);
    modbus_write_registers(pContext, 0, 8, registers);
    modbus_read_input_bits(pContext, 0, 8, bits);
    modbus_read_bits(pContext, 0, 8, bits);
    modbus_write_bits(pContext, 0, 8, bits);
    const int64_t exchangeUs = MonotonicUs() - startUs;
    for (int64_t nowUs = MonotonicUs(); nowUs - startUs < kPacingUs; nowUs = MonotonicUs())
      SleepMicroseconds(static_cast<uint32_t>(kPacingUs - (nowUs - startUs)));
    startUs = MonotonicUs();
    const int64_t cpuUs = ThreadCpuUs();
    if (nCycle > 0) {
      block.exchangesUs.push_back(static_cast<double>(exchangeUs));
      block.cpuUs.push_back(static_cast<double>(cpuUs - lastCpuUs));
    }
    lastCpuUs = cpuUs;
  }
  modbus_close(pContext);
  modbus_free(pContext);
  return block;
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void BM_SixExchanges(benchmark::State& state) {
  // The module serves one connection at a time: one module per client, alike.
  CLibmodbusModule module;
  CLibmodbusModule moduleOfLibmodbus;
  std::vector<double> ratios, oursUs, theirsUs, oursCpuUs, theirsCpuUs;
  for (auto _ : state) {
    for (uint32_t nPair = 0; nPair < kPairs; ++nPair) {
      SBlock ours, theirs;
      if (nPair % 2 == 0) {
        ours = LindrelBlock(module.Port());
        theirs = LibmodbusBlock(moduleOfLibmodbus.Port());
      } else {
        theirs = LibmodbusBlock(moduleOfLibmodbus.Port());
        ours = LindrelBlock(module.Port());
      }
      const double ourMedian = Percentile(ours.exchangesUs, 0.5);
      const double theirMedian = Percentile(theirs.exchangesUs, 0.5);
      if (theirMedian > 0) ratios.push_back(ourMedian / theirMedian);
      oursUs.push_back(ourMedian);
      theirsUs.push_back(theirMedian);
      oursCpuUs.push_back(Mean(ours.cpuUs));
      theirsCpuUs.push_back(Mean(theirs.cpuUs));
    }
  }
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["ratio_median"] = Percentile(ratios, 0.5);
  state.counters["ratio_min"] = Percentile(ratios, 0);
  state.counters["ratio_max"] = Percentile(ratios, 1);
  state.counters["lindrel_median_us"] = Percentile(oursUs, 0.5);
  state.counters["libmodbus_median_us"] = Percentile(theirsUs, 0.5);
  state.counters["lindrel_cpu_us_per_cycle"] = Percentile(oursCpuUs, 0.5);
  state.counters["libmodbus_cpu_us_per_cycle"] = Percentile(theirsCpuUs, 0.5);
}
BENCHMARK(BM_SixExchanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
