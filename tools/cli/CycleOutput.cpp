/*
 * Prints the result of each scan cycle and the closing lines of the scan. OnCycle is called once
 * per completed cycle: it works out the times, prints JSON or a table from the host's fields and
 * the global counters, appends the CSV rows, and saves its progress in SRunContext.
 * PrintInterrupted later compares the counters with that saved progress, so it depends on OnCycle
 * having kept it up to date. PrintSummary picks the stream that leaves JSON output parseable.
 */
#include "CycleOutput.h"

#include <cstdio>
#include <vector>

#include "Channel.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ScanCycle.h"

namespace {

// Relies on the control ids of a group being consecutive. Values stay strings, so an empty field
// becomes "" and the array keeps its length.
std::string JsonFields(CMemoryDialogHost& host, int nFirstID, int nCount) {
  std::string out = "[";
  for (int i = 0; i < nCount; ++i) {
    if (i) out += ',';
    out += JsonString(host.TextUtf8(nFirstID + i));
  }
  return out + "]";
}

// Begins with a comma and ends with the closing brace and line break, so a caller must hand over
// an object that is still open and has at least one member.
std::string JsonAllFields(CMemoryDialogHost& host) {
  return ",\"ai\":" + JsonFields(host, IDC_AI0, 32) + ",\"ao\":" + JsonFields(host, IDC_AO0, 8) +
         ",\"ao_set\":" + JsonFields(host, IDC_AO_SET0, 8) + ",\"di\":" + JsonFields(host, IDC_DI0, 8) +
         ",\"do\":" + JsonFields(host, IDC_DO0, 8) + ",\"do_set\":" + JsonFields(host, IDC_DO_SET0, 8) + "}\n";
}

// Pads on the left to align the columns: "7" at width 5 becomes four spaces and 7. The width
// counts bytes, and a longer text is kept whole, shifting the rest of its line.
std::string Row(CMemoryDialogHost& host, const char* label, int nFirstID, int nCount, int nWidth) {
  std::string line = label;
  for (int i = 0; i < nCount; ++i) {
    std::string text = host.TextUtf8(nFirstID + i);
    if (static_cast<int>(text.size()) < nWidth) text.insert(0, static_cast<size_t>(nWidth) - text.size(), ' ');
    line += ' ';
    line += text;
  }
  return line;
}

void PrintJsonCycle(SRunContext& ctx, const SScanCycleReport& report, double exchangeMs, double periodMs) {
  // The text stops right after "period_ms":, because its value is either null or a number and is
  // added below.
  char head[256];
  std::snprintf(
      head, sizeof head,
      "{\"cycle\":%u,\"tx\":%u,\"ok\":%u,\"comm_error\":%s,\"exchange_ms\":%.3f,\"period_ms\":", report.nCycle,
      g_sendCount.load(), g_goodReplyCount.load(), g_commError.load() ? "true" : "false", exchangeMs);
  std::string line = head;
  if (report.nCycle == 1) {
    line += "null";
  } else {
    char period[32];
    std::snprintf(period, sizeof period, "%.3f", periodMs);
    line += period;
  }
  line += ctx.report.TakeJsonMembers();
  line += JsonAllFields(*ctx.pHost);
  std::fputs(line.c_str(), stdout);
}

void PrintTableCycle(SRunContext& ctx, const SScanCycleReport& report, double exchangeMs) {
  CMemoryDialogHost& host = *ctx.pHost;
  std::vector<std::string> lines;
  char head[200];
  std::snprintf(head, sizeof head, "cycle %u  sent %u  good %u  %s  exchanges %.1f ms", report.nCycle,
                g_sendCount.load(), g_goodReplyCount.load(), g_commError.load() ? "COMM ERROR" : "ok", exchangeMs);
  lines.push_back(head);
  lines.push_back(Row(host, "AI  0-7 ", IDC_AI0, 8, 5));
  lines.push_back(Row(host, "AI  8-15", IDC_AI0 + 8, 8, 5));
  lines.push_back(Row(host, "AI 16-23", IDC_AI0 + 16, 8, 5));
  lines.push_back(Row(host, "AI 24-31", IDC_AI0 + 24, 8, 5));
  lines.push_back(Row(host, "AO      ", IDC_AO0, 8, 5));
  lines.push_back(Row(host, "AO set  ", IDC_AO_SET0, 8, 5));
  lines.push_back(Row(host, "DI      ", IDC_DI0, 8, 5));
  lines.push_back(Row(host, "DO      ", IDC_DO0, 8, 5));
  lines.push_back(Row(host, "DO set  ", IDC_DO_SET0, 8, 5));
  std::string out;
  // Moves the cursor up over the previous table and clears from there down. A table has 10 lines,
  // the head and nine rows, so the sequence is ESC[10F and then ESC[J. Before the first table
  // nLinesDrawn is 0 and nothing is moved.
  if (ctx.bTerminal && ctx.nLinesDrawn > 0) out += "\x1b[" + std::to_string(ctx.nLinesDrawn) + "F\x1b[J";
  for (const auto& l : lines) out += l + "\n";
  if (!ctx.bTerminal) out += "\n";
  ctx.nLinesDrawn = static_cast<int>(lines.size());
  std::fputs(out.c_str(), stdout);
}

}  // namespace

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  SRunContext& ctx = *static_cast<SRunContext*>(pContext);
  const double exchangeMs = static_cast<double>(report.nExchangeUs) / 1000.0;
  const bool bFirst = report.nCycle == 1;
  // Measured from start to start, so it includes the wait: starts at 1000000 and 1250000 us give
  // 250 ms. The first cycle has no predecessor.
  const double periodMs = bFirst ? 0 : static_cast<double>(report.nCycleStartUs - ctx.nPreviousStartUs) / 1000.0;
  ctx.nPreviousStartUs = report.nCycleStartUs;

  if (ctx.pOptions->bJson)
    PrintJsonCycle(ctx, report, exchangeMs, periodMs);
  else
    PrintTableCycle(ctx, report, exchangeMs);
  // Without this, a reader on a pipe would get the cycles late, in blocks.
  std::fflush(stdout);
  ctx.csv.Append(ctx.report.TakeCsvRows());
  ctx.nCyclesDone = report.nCycle;
  // The baseline from which PrintInterrupted counts the exchanges of an unfinished cycle.
  ctx.nSentAtLastCycle = g_sendCount.load();

  // The click that ends the scan, made while the worker is about to wait.
  if (ctx.pOptions->nCycles > 0 && static_cast<long>(report.nCycle) >= ctx.pOptions->nCycles) dialog.OnStartStop();
}

void PrintSummary(const SRunContext& ctx) {
  // The channel never opened, so there are no exchanges to sum up.
  if (g_lastScanEnd.load() == ScanEnd::OpenFailed) return;
  // Beside the JSON lines of stdout it would not be JSON.
  std::FILE* pSummary = ctx.pOptions->bJson ? stderr : stdout;
  std::fputs(ctx.report.Summary().c_str(), pSummary);
  std::fflush(pSummary);
}

void PrintInterrupted(const SRunContext& ctx) {
  const uint32_t nSent = g_sendCount.load();
  // With 20 sent in all and 18 at the end of the last complete cycle, 2 belong to the interrupted
  // one. Before any complete cycle the baseline is 0.
  const uint32_t nPartial = nSent - ctx.nSentAtLastCycle;
  char head[256];
  if (ctx.pOptions->bJson) {
    std::snprintf(head, sizeof head,
                  "{\"interrupted\":true,\"cycles\":%u,\"partial_exchanges\":%u,\"tx\":%u,\"ok\":%u,"
                  "\"comm_error\":%s",
                  ctx.nCyclesDone, nPartial, nSent, g_goodReplyCount.load(), g_commError.load() ? "true" : "false");
    // head leaves the object open; JsonAllFields adds the fields and closes it.
    std::fputs((head + JsonAllFields(*ctx.pHost)).c_str(), stdout);
  } else {
    std::snprintf(head, sizeof head, "interrupted after %u cycles and %u exchanges  sent %u  good %u  %s\n",
                  ctx.nCyclesDone, nPartial, nSent, g_goodReplyCount.load(), g_commError.load() ? "COMM ERROR" : "ok");
    std::fputs(head, stdout);
  }
  std::fflush(stdout);
}
