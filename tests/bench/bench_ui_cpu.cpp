// The user-interface thread's CPU time per scan cycle while Lindrel scans a
// module at a 10 ms interval, in its real window (offscreen Qt) and as
// lindrel-cli runs it (controls in memory, the main thread waiting for the
// end). The module is libmodbus over loopback TCP in this process.
//
// The figures are the steady scan's: they are taken between the end of cycle
// kWarmCycles and the end of cycle kWarmCycles + kCycles, read by the worker
// from the other threads' CPU clocks. A click on the start button repaints
// the whole dialog (its controls change state, the log grows), once per scan:
// over a run of 300 cycles that alone was a seventh of the window's figure,
// and it would be a seventieth over 3,000. The whole run's process CPU is printed
// beside (whole_run_*).
//
// The three take turns, round after round (a loaded machine slows them
// alike), and the end prints each round's ratio of the window's process CPU
// to the command line's, and their medians. The window's thread also counts
// how often it went to sleep and woke again (voluntary context switches).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LibmodbusModule.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "QtApp.h"
#include "QtDialogHost.h"
#include "ScanCycle.h"
#include "qt_test_main.h"

namespace {

constexpr uint32_t kWarmCycles = 30;
constexpr uint32_t kCycles = 300;  // measured, after the warm ones

double ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Voluntary context switches of a thread of this process: each is a sleep
// that something woke.
long ThreadSleeps(long nTid) {
  std::ifstream status("/proc/self/task/" + std::to_string(nTid) + "/status");
  std::string key;
  long nValue = 0;
  while (status >> key)
    if (key == "voluntary_ctxt_switches:") return (status >> nValue) ? nValue : 0;
  return 0;
}

// Process CPU per cycle, by round: the command line, the window, the window
// with the monitor.
struct SRound {
  double cli = 0, window = 0, monitor = 0;
};
std::vector<SRound> g_rounds;

// The watched thread (the window's, or lindrel-cli's main thread) and what
// the worker read of it at the two marks.
struct SWatch {
  clockid_t threadClock{};
  long nTid = 0;
  double thread0 = 0, process0 = 0, seconds0 = 0;
  long sleeps0 = 0;
  double threadMs = 0, processMs = 0, seconds = 0, sleeps = 0;
  double wholeProcess0 = 0, wholeProcessMs = 0;

  void Begin() {
    pthread_getcpuclockid(pthread_self(), &threadClock);
    nTid = static_cast<long>(syscall(SYS_gettid));
    wholeProcess0 = ClockMs(CLOCK_PROCESS_CPUTIME_ID);
  }
  void Mark(uint32_t nCycle) {
    if (nCycle == kWarmCycles) {
      thread0 = ClockMs(threadClock);
      process0 = ClockMs(CLOCK_PROCESS_CPUTIME_ID);
      seconds0 = MonotonicSeconds();
      sleeps0 = ThreadSleeps(nTid);
    } else if (nCycle == kWarmCycles + kCycles) {
      threadMs = ClockMs(threadClock) - thread0;
      processMs = ClockMs(CLOCK_PROCESS_CPUTIME_ID) - process0;
      seconds = MonotonicSeconds() - seconds0;
      sleeps = static_cast<double>(ThreadSleeps(nTid) - sleeps0);
    }
  }
  void End() { wholeProcessMs = ClockMs(CLOCK_PROCESS_CPUTIME_ID) - wholeProcess0; }
};
SWatch g_watch;

// The window's bench looks for the scan's end only once the measured cycles
// are over: a poll all along would wake the window's thread on its own.
std::atomic<QTimer*> g_pEndPoll{nullptr};

void StopAfterCycles(CModTestDlg& dialog, const SScanCycleReport& report, void*) {
  g_watch.Mark(report.nCycle);
  if (report.nCycle != kWarmCycles + kCycles) return;
  dialog.OnStartStop();
  if (QTimer* poll = g_pEndPoll.load())
    QMetaObject::invokeMethod(
        poll, [poll] { poll->start(20); }, Qt::QueuedConnection);
}

void Configure(CModTestDlg& dialog, int nPort) {
  dialog.m_ipModule.SetAddress(0x7F000001);
  dialog.SetDlgItemText(IDC_TCP_PORT, std::to_string(nPort).c_str());
  dialog.SetDlgItemText(IDC_SCAN_INTERVAL, "10");
}

// Argument 1: with the traffic monitor open beside the window all along.
void BM_UiThreadCpuPerCycle_Window(benchmark::State& state) {
  const bool bMonitor = state.range(0) != 0;
  TestApplication();
  CLibmodbusModule module;
  for (auto _ : state) {
    CModTestDlg dialog;
    SetScanCycleObserver(StopAfterCycles, nullptr);
    QTimer::singleShot(0, [&] {
      CQtDialogHost& host = *CQtDialogHost::Of(dialog);
      qobject_cast<QComboBox*>(host.Control(IDC_INTERFACE))->setCurrentText("TCP_CLIENT");
      Configure(dialog, module.Port());
      if (bMonitor) {
        host.ChooseSystemMenu(IDM_TRAFFIC_MONITOR);
        // Its first showing (fonts, layout) is no part of a cycle's cost.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      g_watch.Begin();
      // The window's own event loop runs while the scan goes on.
      auto* poll = new QTimer(host.Window());
      QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (g_scanState.load() != ScanState::Idle) return;
        poll->stop();
        g_watch.End();
        dialog.EndDialog(IDOK);
      });
      g_pEndPoll = poll;
      qobject_cast<QPushButton*>(host.Control(IDC_START_STOP))->click();
    });
    dialog.DoModal();
    SetScanCycleObserver(nullptr, nullptr);
    g_pEndPoll = nullptr;
  }
  state.counters["ui_cpu_ms_per_cycle"] = g_watch.threadMs / kCycles;
  state.counters["process_cpu_ms_per_cycle"] = g_watch.processMs / kCycles;
  state.counters["ui_wakeups_per_s"] = g_watch.seconds > 0 ? g_watch.sleeps / g_watch.seconds : 0;
  state.counters["whole_run_process_cpu_ms_per_cycle"] = g_watch.wholeProcessMs / (kWarmCycles + kCycles);
  if (!g_rounds.empty()) (bMonitor ? g_rounds.back().monitor : g_rounds.back().window) = g_watch.processMs / kCycles;
}

void BM_UiThreadCpuPerCycle_Cli(benchmark::State& state) {
  CLibmodbusModule module;
  for (auto _ : state) {
    CModTestDlg dialog;
    CMemoryDialogHost host(kModTestDialogTemplate);
    host.Open(dialog);
    const auto items = host.Items(IDC_INTERFACE);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == "TCP_CLIENT") host.Select(IDC_INTERFACE, static_cast<int>(i));
    Configure(dialog, module.Port());
    SetScanCycleObserver(StopAfterCycles, nullptr);
    g_watch.Begin();
    host.Click(IDC_START_STOP);
    // As lindrel-cli's main thread does: look every 20 ms whether it ended.
    while (g_scanState.load() != ScanState::Idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_watch.End();
    SetScanCycleObserver(nullptr, nullptr);
  }
  state.counters["ui_cpu_ms_per_cycle"] = g_watch.threadMs / kCycles;
  state.counters["process_cpu_ms_per_cycle"] = g_watch.processMs / kCycles;
  state.counters["whole_run_process_cpu_ms_per_cycle"] = g_watch.wholeProcessMs / (kWarmCycles + kCycles);
  g_rounds.push_back({g_watch.processMs / kCycles, 0, 0});
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds: MB_BENCH_ROUNDS, 5 unless set.
  const char* pszRounds = std::getenv("MB_BENCH_ROUNDS");
  const int nRounds = pszRounds ? std::max(1, std::atoi(pszRounds)) : 5;
  for (int i = 1; i <= nRounds; ++i) {
    const std::string round = "/round:" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_UiThreadCpuPerCycle_Cli" + round).c_str(), BM_UiThreadCpuPerCycle_Cli)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (int nMonitor : {0, 1})
      benchmark::RegisterBenchmark(("BM_UiThreadCpuPerCycle_Window" + round).c_str(), BM_UiThreadCpuPerCycle_Window)
          ->ArgName("monitor")
          ->Arg(nMonitor)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::vector<double> window, monitor;
  std::printf("\nprocess CPU, window / lindrel-cli (ms per cycle):\n");
  for (size_t i = 0; i < g_rounds.size(); ++i) {
    const SRound& r = g_rounds[i];
    if (r.cli <= 0 || r.window <= 0 || r.monitor <= 0) continue;
    window.push_back(r.window / r.cli);
    monitor.push_back(r.monitor / r.cli);
    std::printf("  round %zu: cli %.3f  window %.3f (%.2fx)  with monitor %.3f (%.2fx)\n", i + 1, r.cli, r.window,
                window.back(), r.monitor, monitor.back());
  }
  std::printf("median: window %.2fx, with monitor %.2fx\n", Median(window), Median(monitor));
  return 0;
}
