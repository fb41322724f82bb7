// lindrel-cli: Lindrel's scan without a window. The same dialog logic, channels,
// codec and scan worker run against controls kept in memory; the options are
// typed into those controls as a user would type them, so the same checks and
// messages apply. The pieces are in cli/: the options, the fields they are
// typed into, the output and the CSV file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Channel.h"
#include "CliOptions.h"
#include "Console.h"
#include "CycleOutput.h"
#include "FieldInput.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ProjectVersion.h"
#include "ScanCycle.h"

namespace {

// Message boxes and the log go to stderr, the log without its CR.
void SendWindowTextToStderr(CMemoryDialogHost& host) {
  host.SetMessageBoxHook([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  host.SetAppendHook([](int nID, const std::string& text) {
    if (nID != IDC_INFO_BOX) return;
    std::string line = text;  // the log's own line breaks are CR LF
    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.erase(at, 1);
    std::fputs(line.c_str(), stderr);
    // The port a TCP server waits on, once: with --tcp-port 0 the system
    // chose it, and a module (or a script) must be told where to dial.
    static uint16_t s_nToldPort = 0;
    const uint16_t nPort = ChannelListeningPort();
    if (nPort != 0 && nPort != s_nToldPort) {
      s_nToldPort = nPort;
      std::fprintf(stderr, "lindrel-cli: listening on port %u\n", unsigned{nPort});
    }
  });
}

// Clicks start, and stop on the first Ctrl-C; returns once the scan has
// ended. True when Ctrl-C stopped it.
bool RunScan(CMemoryDialogHost& host) {
  host.Click(IDC_START_STOP);
  bool bClicked = false;
  while (g_scanState.load() != ScanState::Idle) {
    if (WaitInterrupt(20) && !bClicked) {
      bClicked = true;
      std::fputs("lindrel-cli: stopping after the exchange under way (Ctrl-C again ends at once)\n", stderr);
      host.Click(IDC_START_STOP);  // Ctrl-C: the stop button
    }
  }
  return bClicked;
}

}  // namespace

int main(int argc, char** argv) {
  SOptions options;
  switch (ParseOptions(argc, argv, options)) {
    case EParsed::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return kExitGood;
    case EParsed::kVersion:
      std::puts("lindrel-cli " MB_VERSION_TEXT);
      return kExitGood;
    case EParsed::kRefused:
      return kExitUsage;
    case EParsed::kRun:
      break;
  }
  if (options.pszTcpFraming && std::strcmp(options.pszTcpFraming, "rtu") == 0) g_tcpFraming = TcpFraming::Rtu;
  if (options.bFrameEnd) g_serialReadMode = SerialReadMode::FrameEnd;
  if (options.nResponseTimeoutMs) g_nResponseTimeoutMs = static_cast<uint32_t>(options.nResponseTimeoutMs);

  CModTestDlg dialog;
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dialog);
  AfxSetMainWnd(&dialog);
  SendWindowTextToStderr(host);
  if (TypeOptions(host, options)) return kExitUsage;

  SRunContext context;
  context.pHost = &host;
  context.pOptions = &options;
  if (CatchInterrupts(kExitInterruptedTwice)) return kExitNoChannel;
  context.bTerminal = !options.bJson && IsOutputRedrawable();
  context.nSentAtLastCycle = g_sendCount.load();
  if (options.pszCsv && context.csv.Open(options.pszCsv)) {
    std::fprintf(stderr, "lindrel-cli: --csv %s: %s\n", options.pszCsv, std::strerror(errno));
    return kExitUsage;
  }
  context.report.SetTrace(options.bTrace ? stderr : nullptr);
  context.report.SetCollectCsv(options.pszCsv != nullptr);
  SetScanCycleObserver(OnCycle, &context);
  SetExchangeObserver(CExchangeReport::Observe, &context.report);

  const bool bInterrupted = RunScan(host);
  SetScanCycleObserver(nullptr, nullptr);
  SetExchangeObserver(nullptr, nullptr);
  // The exchanges of an interrupted cycle are rows too.
  context.csv.Append(context.report.TakeCsvRows());
  context.csv.Close();
  // The summary comes before the counters of an interrupted scan, which stay
  // the last line.
  PrintSummary(context);
  if (bInterrupted) PrintInterrupted(context);

  switch (g_lastScanEnd.load()) {
    case ScanEnd::OpenFailed:
    case ScanEnd::AddressRefused:
      return kExitNoChannel;
    default:
      return g_commError.load() ? kExitBad : kExitGood;
  }
}
