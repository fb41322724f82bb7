// What lindrel-cli prints while it scans: after each cycle a JSON line or a
// table of the fields, the CSV rows, and at the end the summary and the
// counters of an interrupted scan.
#pragma once

#include <cstdint>
#include <string>

#include "CliOptions.h"
#include "CsvFile.h"
#include "ExchangeReport.h"

class CMemoryDialogHost;
class CModTestDlg;
struct SScanCycleReport;

struct SRunContext {
  CMemoryDialogHost* pHost = nullptr;
  SOptions* pOptions = nullptr;
  bool bTerminal = false;
  int nLinesDrawn = 0;
  uint64_t nPreviousStartUs = 0;
  // Written by the worker after each cycle, read once the worker has ended.
  uint32_t nCyclesDone = 0;
  uint32_t nSentAtLastCycle = 0;
  CExchangeReport report;
  CCsvFile csv;
};

// A JSON string of UTF-8 text, quotes included.
std::string JsonString(const std::string& utf8);

// The scan cycle observer (pContext: the SRunContext): prints the cycle, and
// ends the scan after --cycles cycles.
void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext);
// The summary of the exchanges, when the scan ran.
void PrintSummary(const SRunContext& ctx);
// The counters once more after Ctrl-C, with what the interrupted cycle did.
void PrintInterrupted(const SRunContext& ctx);
