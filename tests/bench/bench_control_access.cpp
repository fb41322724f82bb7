// How much the user-interface thread pays for a worker that reaches the
// dialog's controls the way Lindrel's scan worker does: 100 cycles a second,
// each writing 60 fields (values that change) and reading 16. Prints the CPU
// time of the user-interface thread per cycle (CLOCK_THREAD_CPUTIME_ID taken
// on that thread) and the worker's own time inside the host calls per cycle.
//
// Why a worker reads from a copy and queues its writes (FieldStore.h) rather
// than waiting for the user-interface thread to carry out each call (as
// SendMessage does on Windows): measured with this benchmark on the 2-core
// development machine (offscreen platform, under load), before the text path
// stopped opening a converter per call,
//   copy and queue  about 2.0 ms of user-interface CPU per cycle, the worker
//                   0.04 to 0.08 ms per cycle inside the host calls;
//   each call waited for
//                   about 3.0 to 3.6 ms of user-interface CPU per cycle, the
//                   worker 3.6 to 9.4 ms per cycle waiting inside the host
//                   calls, so it barely kept its 10 ms cycle.
// Most of the common part is Qt laying out and painting 60 changed edits;
// waiting adds a wake-up and an event per call on top, and makes the worker
// wait two thread switches per call. The waiting road was removed.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.h"
#include "QtApp.h"
#include "QtDialogHost.h"
#include "qt_test_main.h"

namespace {

constexpr int kWrites = 60;
constexpr int kReads = 16;
constexpr int kFieldBase = 2000;
constexpr int kCycleMs = 10;

std::vector<SControlTemplate> MakeControls() {
  std::vector<SControlTemplate> controls;
  for (int i = 0; i < kWrites; ++i) {
    const short x = static_cast<short>(10 + (i / 8) * 36);
    const short y = static_cast<short>(10 + (i % 8) * 20);
    controls.push_back({ControlKind::Edit, kFieldBase + i, "", x, y, 31, 12,
                        ctl::kBorder | ctl::kTabStop | ctl::kMultiLine | ctl::kWantReturn});
  }
  return controls;
}
const std::vector<SControlTemplate> kControls = MakeControls();
const SDialogTemplate kTemplate = {
    102, "bench", 320, 180, dlg::kSysMenu, "宋体", 9, kControls.data(), static_cast<int>(kControls.size())};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One run: the dialog on this (the user-interface) thread, the worker on its own.
void RunCycles(int nCycles, double& uiCpuPerCycle, double& workerPerCycle) {
  TestApplication();
  CDialog dialog(kTemplate);
  double uiStart = 0, uiEnd = 0;
  std::atomic<double> workerBusy{0};
  std::thread worker;
  QTimer::singleShot(0, [&] {
    CQtDialogHost* host = CQtDialogHost::Of(dialog);
    QObject::connect(host->Window(), &QDialog::finished, [&] { uiEnd = ThreadCpuSeconds(); });
    uiStart = ThreadCpuSeconds();
    worker = std::thread([&] {
      using Clock = std::chrono::steady_clock;
      auto next = Clock::now();
      double busy = 0;
      char buffer[32];
      for (int cycle = 0; cycle < nCycles; ++cycle) {
        const auto begin = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
          const std::string value = std::to_string((cycle * 7 + i * 13) % 65536);
          dialog.SetDlgItemText(kFieldBase + i, value.c_str());
        }
        for (int i = 0; i < kReads; ++i) dialog.GetDlgItemText(kFieldBase + 40 + i, buffer, sizeof buffer);
        busy += std::chrono::duration<double>(Clock::now() - begin).count();
        next += std::chrono::milliseconds(kCycleMs);
        std::this_thread::sleep_until(next);
      }
      workerBusy = busy;
      dialog.EndDialog(IDOK);
    });
  });
  dialog.DoModal();
  worker.join();
  uiCpuPerCycle = (uiEnd - uiStart) / nCycles;
  workerPerCycle = workerBusy.load() / nCycles;
}

void BM_ControlAccess(benchmark::State& state) {
  const int nCycles = static_cast<int>(state.range(0));
  double ui = 0, work = 0;
  for (auto _ : state) {
    RunCycles(nCycles, ui, work);
    state.SetIterationTime(static_cast<double>(nCycles) * kCycleMs / 1000.0);
  }
  state.counters["ui_cpu_us_per_cycle"] = ui * 1e6;
  state.counters["ui_cpu_percent"] = ui * 1e6 / (kCycleMs * 1000.0) * 100.0;
  state.counters["worker_us_per_cycle"] = work * 1e6;
}

BENCHMARK(BM_ControlAccess)
    ->ArgNames({"cycles"})
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
