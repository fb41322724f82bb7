// The user-interface thread's CPU time per scan cycle while Lindrel scans a
// module at a 10 ms interval, in its real window (offscreen Qt) and as
// lindrel-cli runs it (controls in memory, the main thread waiting for the
// end). The module is libmodbus over loopback TCP in this process.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>

#include "LibmodbusModule.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "QtApp.h"
#include "QtDialogHost.h"
#include "ScanCycle.h"
#include "qt_test_main.h"

namespace {

constexpr uint32_t kCycles = 300;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

std::atomic<uint32_t> g_nCycles{0};

void StopAfterCycles(CModTestDlg& dialog, const SScanCycleReport& report, void*) {
  g_nCycles = report.nCycle;
  if (report.nCycle == kCycles) dialog.OnStartStop();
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
  double uiMs = 0, processMs = 0;
  for (auto _ : state) {
    CModTestDlg dialog;
    g_nCycles = 0;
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
      const double ui0 = ThreadCpuMs(), process0 = ProcessCpuMs();
      qobject_cast<QPushButton*>(host.Control(IDC_START_STOP))->click();
      // The window's own event loop runs while the scan goes on.
      auto* poll = new QTimer(host.Window());
      QObject::connect(poll, &QTimer::timeout, [&, poll, ui0, process0] {
        if (g_scanState.load() != ScanState::Idle) return;
        poll->stop();
        uiMs = ThreadCpuMs() - ui0;
        processMs = ProcessCpuMs() - process0;
        dialog.EndDialog(IDOK);
      });
      poll->start(20);
    });
    dialog.DoModal();
    SetScanCycleObserver(nullptr, nullptr);
  }
  state.counters["ui_cpu_ms_per_cycle"] = uiMs / kCycles;
  state.counters["process_cpu_ms_per_cycle"] = processMs / kCycles;
}
BENCHMARK(BM_UiThreadCpuPerCycle_Window)
    ->ArgName("monitor")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UiThreadCpuPerCycle_Cli(benchmark::State& state) {
  CLibmodbusModule module;
  double mainMs = 0, processMs = 0;
  for (auto _ : state) {
    CModTestDlg dialog;
    CMemoryDialogHost host(kModTestDialogTemplate);
    host.Open(dialog);
    const auto items = host.Items(IDC_INTERFACE);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == "TCP_CLIENT") host.Select(IDC_INTERFACE, static_cast<int>(i));
    Configure(dialog, module.Port());
    SetScanCycleObserver(StopAfterCycles, nullptr);
    const double main0 = ThreadCpuMs(), process0 = ProcessCpuMs();
    host.Click(IDC_START_STOP);
    // As lindrel-cli's main thread does: look every 20 ms whether it ended.
    while (g_scanState.load() != ScanState::Idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mainMs = ThreadCpuMs() - main0;
    processMs = ProcessCpuMs() - process0;
    SetScanCycleObserver(nullptr, nullptr);
  }
  state.counters["ui_cpu_ms_per_cycle"] = mainMs / kCycles;
  state.counters["process_cpu_ms_per_cycle"] = processMs / kCycles;
}
BENCHMARK(BM_UiThreadCpuPerCycle_Cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
