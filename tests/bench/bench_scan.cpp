// The scan cycle over loopback TCP against a libmodbus module in this process:
// the cycle period at intervals of 10 and 1000 ms (median and 99th
// percentile), and the time of one cycle's six exchanges next to a plain
// libmodbus client doing the same six requests against the same module.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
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
  if (report.nCycle == record.nStopAfter) dialog.OnStartStop();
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
  SetScanCycleObserver(pfnObserver, pContext ? pContext : &record);
  host.Click(IDC_START_STOP);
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
}

void BM_ScanPeriod(benchmark::State& state) {
  CLibmodbusModule module;
  const int interval = static_cast<int>(state.range(0));
  const uint32_t cycles = interval >= 1000 ? 6 : 300;
  SScanRecord record;
  for (auto _ : state) RunScan(module.Port(), std::to_string(interval).c_str(), cycles, record);
  ReportPeriods(state, record, interval);
}
BENCHMARK(BM_ScanPeriod)->Arg(10)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cycle's six exchanges: Lindrel's worker, next to libmodbus's own client
// making the same six requests over the same kind of connection. The two take
// turns cycle by cycle in one run: after each of Lindrel's cycles, while its
// worker would wait out the interval, libmodbus makes its six requests, so
// both see the same machine, the same kind of module and the same 10 ms
// cadence.
struct SInterleaved {
  SScanRecord record;
  modbus_t* pContext = nullptr;
  std::vector<double> libmodbusUs;
};

void LibmodbusCycle(modbus_t* pContext, std::vector<double>& times) {
  uint16_t registers[32];
  uint8_t bits[8];
  const uint64_t start = MonotonicUs();
  modbus_read_input_registers(pContext, 0, 32, registers);
  modbus_read_registers(pContext, 0, 8, registers);
  modbus_write_registers(pContext, 0, 8, registers);
  modbus_read_input_bits(pContext, 0, 8, bits);
  modbus_read_bits(pContext, 0, 8, bits);
  modbus_write_bits(pContext, 0, 8, bits);
  times.push_back(static_cast<double>(MonotonicUs() - start));
}

void OnInterleavedCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  auto& run = *static_cast<SInterleaved*>(pContext);
  LibmodbusCycle(run.pContext, run.libmodbusUs);
  OnCycle(dialog, report, &run.record);
}

void BM_SixExchanges(benchmark::State& state) {
  // The module serves one connection at a time: one module per client, alike.
  CLibmodbusModule module;
  CLibmodbusModule moduleOfLibmodbus;
  SInterleaved run;
  constexpr uint32_t kCycles = 500;
  run.pContext = modbus_new_tcp("127.0.0.1", moduleOfLibmodbus.Port());
  modbus_connect(run.pContext);
  modbus_set_slave(run.pContext, 1);
  for (auto _ : state) RunScan(module.Port(), "10", kCycles, run.record, OnInterleavedCycle, &run);
  modbus_close(run.pContext);
  modbus_free(run.pContext);

  std::vector<double> oursUs(run.record.exchangesUs.begin(), run.record.exchangesUs.end());
  const double ours = Percentile(oursUs, 0.5);
  const double theirs = Percentile(run.libmodbusUs, 0.5);
  state.counters["lindrel_median_us"] = ours;
  state.counters["libmodbus_median_us"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_SixExchanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
