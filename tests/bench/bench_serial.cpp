// The six exchanges of one scan cycle over a pseudo-terminal, against
// lindrel-sim paced as a real line (8E1, 2 ms turnaround), at 9600, 19200 and
// 38400 baud: Lindrel's scan with the fixed 150 ms read window and with
// frame-end reads, next to libmodbus's own RTU client making the same six
// requests, cycle by cycle in turn against the same simulator, and next to the
// time the bytes need on the wire plus six turnarounds. Prints medians (the
// frame-end to libmodbus ratio as the median of each round's pair); the
// figures, not a verdict, are the result.
//
// Usage: bench_serial [ROUNDS]  (frame-end and libmodbus cycles per rate, 30;
// the window's cycles are a fifth of them, each near a second long)
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Channel.h"
#include "ChildProcess.h"
#include "LineSettings.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ScanCycle.h"

namespace {

constexpr uint32_t kTurnaroundMs = 2;
// Bytes of the six RTU requests and of their normal replies.
constexpr uint32_t kRequestBytes = 8 + 8 + (9 + 16) + 8 + 8 + (9 + 1);
constexpr uint32_t kReplyBytes = (5 + 64) + (5 + 16) + 8 + 6 + 6 + 8;

struct SCycle {
  uint64_t nExchangeUs = 0;
  uint32_t nGood = 0;
};

struct SObserved {
  SCycle cycle;
  uint32_t nGoodBefore = 0;
};

void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  auto& observed = *static_cast<SObserved*>(pContext);
  observed.cycle.nExchangeUs = report.nExchangeUs;
  observed.cycle.nGood = g_goodReplyCount.load() - observed.nGoodBefore;
  dialog.OnStartStop();  // one cycle: the stop click during the wait after it
}

void Select(CMemoryDialogHost& host, int nID, const char* pszText) {
  const auto items = host.Items(nID);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == pszText) host.Select(nID, static_cast<int>(i));
}

// One cycle of Lindrel's scan, from opening the port to closing it; the time
// of its six exchanges alone.
SCycle LindrelCycle(uint32_t nBaud, SerialReadMode mode) {
  g_serialReadMode = mode;
  CModTestDlg dialog;
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dialog);
  AfxSetMainWnd(&dialog);
  Select(host, IDC_INTERFACE, "RS232/RS485");
  Select(host, IDC_COM_PORT, "COM3");
  Select(host, IDC_BAUD, std::to_string(nBaud).c_str());
  Select(host, IDC_PARITY, "EVEN");
  host.SetItemText(IDC_MODULE_ADDR, "1");
  host.SetItemText(IDC_SCAN_INTERVAL, "10");
  SObserved observed;
  observed.nGoodBefore = g_goodReplyCount.load();
  SetScanCycleObserver(OnCycle, &observed);
  host.Click(IDC_START_STOP);
  WaitScanWorkerEnd(60000);
  SetScanCycleObserver(nullptr, nullptr);
  AfxSetMainWnd(nullptr);
  return observed.cycle;
}

// The same six requests through libmodbus's RTU client, which waits for each
// reply's expected length as well.
SCycle LibmodbusCycle(const std::string& strDevice, uint32_t nBaud) {
  SCycle cycle;
  modbus_t* ctx = modbus_new_rtu(strDevice.c_str(), static_cast<int>(nBaud), 'E', 8, 1);
  if (!ctx) return cycle;
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 0, 500000);
  if (modbus_connect(ctx) == 0) {
    uint16_t registers[32];
    uint8_t bits[8];
    const auto start = std::chrono::steady_clock::now();
    cycle.nGood += modbus_read_input_registers(ctx, 0, 32, registers) == 32;
    cycle.nGood += modbus_read_registers(ctx, 0, 8, registers) == 8;
    cycle.nGood += modbus_write_registers(ctx, 0, 8, registers) == 8;
    cycle.nGood += modbus_read_input_bits(ctx, 0, 8, bits) == 8;
    cycle.nGood += modbus_read_bits(ctx, 0, 8, bits) == 8;
    cycle.nGood += modbus_write_bits(ctx, 0, 8, bits) == 8;
    cycle.nExchangeUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return cycle;
}

double MedianMs(std::vector<SCycle> cycles) {
  if (cycles.empty()) return 0;
  std::sort(cycles.begin(), cycles.end(),
            [](const SCycle& a, const SCycle& b) { return a.nExchangeUs < b.nExchangeUs; });
  return static_cast<double>(cycles[cycles.size() / 2].nExchangeUs) / 1000.0;
}

// Good replies out of all, as "179/180".
std::string GoodOf(const std::vector<SCycle>& cycles) {
  uint32_t nGood = 0;
  for (const SCycle& c : cycles) nGood += c.nGood;
  return std::to_string(nGood) + "/" + std::to_string(6 * cycles.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int nRounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const int nWindowRounds = std::max(3, nRounds / 5);
  signal(SIGPIPE, SIG_IGN);
  char szDir[] = "/tmp/bench-serial-XXXXXX";
  if (!mkdtemp(szDir)) return 1;
  const std::string strLink = std::string(szDir) + "/com3";
  setenv("LINDREL_COM3", strLink.c_str(), 1);

  std::printf("Six exchanges per cycle over a pty, lindrel-sim paced at 8E1, turnaround %u ms; medians in ms\n",
              kTurnaroundMs);
  std::printf("%6s %9s %9s %9s %9s %9s %10s %10s  %s\n", "baud", "wire+6ta", "frameend", "libmodbus", "window",
              "fe/wire", "fe/libmb", "window/6", "good replies (frame end, libmodbus, window)");
  for (const uint32_t nBaud : {9600u, 19200u, 38400u}) {
    CChildProcess sim;
    std::string strReady;
    const std::string strLine = std::to_string(nBaud) + ",8E1";
    if (sim.Start({LINDREL_SIM_PATH, "--quiet", "--pty", strLink, "--line", strLine, "--turnaround-ms",
                   std::to_string(kTurnaroundMs)}) ||
        sim.ReadLine(strReady, 5000)) {
      std::fprintf(stderr, "bench_serial: the simulator did not start\n");
      return 1;
    }
    std::vector<SCycle> frameEnd, libmodbus, window;
    std::vector<double> pairedRatios;  // frame end over libmodbus, round by round
    for (int i = 0; i < nRounds; ++i) {
      if (i < nWindowRounds) window.push_back(LindrelCycle(nBaud, SerialReadMode::Window));
      // Each goes first every other round, so that neither gains from the order.
      if (i % 2 == 0) frameEnd.push_back(LindrelCycle(nBaud, SerialReadMode::FrameEnd));
      libmodbus.push_back(LibmodbusCycle(strLink, nBaud));
      if (i % 2 != 0) frameEnd.push_back(LindrelCycle(nBaud, SerialReadMode::FrameEnd));
      if (frameEnd.back().nExchangeUs && libmodbus.back().nExchangeUs)
        pairedRatios.push_back(static_cast<double>(frameEnd.back().nExchangeUs) /
                               static_cast<double>(libmodbus.back().nExchangeUs));
    }
    SSerialLineSettings settings;
    ParseLineSettings(strLine.c_str(), settings);
    const double wireMs =
        static_cast<double>(WireTimeUs(settings, kRequestBytes + kReplyBytes)) / 1000.0 + 6.0 * kTurnaroundMs;
    const double fe = MedianMs(frameEnd), lm = MedianMs(libmodbus), wi = MedianMs(window);
    std::printf("%6u %9.1f %9.1f %9.1f %9.1f %9.3f %10.3f %10.1f  %s, %s, %s\n", nBaud, wireMs, fe, lm, wi, fe / wireMs,
                lm > 0 ? fe / lm : 0.0, wi / 6, GoodOf(frameEnd).c_str(), GoodOf(libmodbus).c_str(),
                GoodOf(window).c_str());
    std::fflush(stdout);
    int nStatus = 0;
    sim.Signal(SIGTERM);
    sim.WaitExit(5000, nStatus);
  }
  g_serialReadMode = SerialReadMode::Window;
  unlink(strLink.c_str());
  rmdir(szDir);
  return 0;
}
