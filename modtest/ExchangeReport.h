// What lindrel-cli tells of the exchanges: trace lines as they happen, the
// exchanges of each cycle and running counts for its JSON objects, CSV rows
// per cycle, and a summary at the end. It runs on the scan worker's thread
// (through the exchange and cycle observers) and is read once the worker has
// ended; it takes no lock.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "TrafficMonitor.h"

class CExchangeReport {
 public:
  // Trace lines go to pTrace as each exchange ends (nullptr: none).
  void SetTrace(std::FILE* pTrace) { m_pTrace = pTrace; }
  // Whether CSV rows are collected (TakeCsvRows).
  void SetCollectCsv(bool bCollect) { m_bCollectCsv = bCollect; }

  // For SetExchangeObserver: pContext is the report.
  static void Observe(const SExchangeRecord& record, void* pContext);
  void OnExchange(const SMonitorExchange& exchange);

  // The members a cycle's JSON object gains, each after a comma: the
  // exchanges since the last call (row, verdict, exception code, round trip,
  // stale replies and bytes discarded before the request) and the running
  // counts per verdict. Ends the cycle's list of exchanges.
  std::string TakeJsonMembers();
  // The CSV rows since the last call, each ending in a line break.
  std::string TakeCsvRows();

  const CExchangeStats& Stats() const { return m_stats; }
  // Exchanges, count per verdict and round trips per row, as lines.
  std::string Summary() const;

 private:
  std::FILE* m_pTrace = nullptr;
  bool m_bCollectCsv = false;
  CExchangeStats m_stats;
  std::vector<SMonitorExchange> m_cycle;
  std::string m_strCsv;
};
