/*
 * Turns each finished exchange into trace text, CSV rows, statistics and an entry in the current
 * cycle's list. Observe adapts the observer callback to OnExchange, which feeds all four; the Take
 * methods then hand over what has gathered and empty it, while the statistics run on.
 */
#include "ExchangeReport.h"

#include "ScanCycle.h"

void CExchangeReport::Observe(const SExchangeRecord& record, void* pContext) {
  static_cast<CExchangeReport*>(pContext)->OnExchange(SMonitorExchange(record));
}

void CExchangeReport::OnExchange(const SMonitorExchange& exchange) {
  // Compared before Add takes the exchange in, so Scan() still speaks of the exchanges counted so
  // far.
  const bool bNewScan = exchange.nScan != m_stats.Scan();
  m_stats.Add(exchange);
  if (m_pTrace) {
    std::vector<std::string> lines;
    // A scan keeps its channel's framing: said once, before its first frame.
    if (bNewScan) lines.push_back(std::string("帧格式 ") + FramingName(exchange.framing));
    AppendExchangeLines(exchange, lines);
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    std::fputs(text.c_str(), m_pTrace);
    // Flushed per exchange, so the trace can be followed live and survives an abrupt end of the
    // process.
    std::fflush(m_pTrace);
  }
  if (m_bCollectCsv) m_strCsv += CsvRow(exchange) + '\n';
  m_cycle.push_back(exchange);
}

// Starts with a comma and closes only the "counts" object, so the caller supplies the members
// before it and the final brace.
std::string CExchangeReport::TakeJsonMembers() {
  std::string json = ",\"exchanges\":[";
  for (size_t i = 0; i < m_cycle.size(); ++i) {
    const SMonitorExchange& e = m_cycle[i];
    char item[256];
    // The string from FormatTenths is a temporary that lives until snprintf returns, so its
    // c_str() is valid here.
    std::snprintf(item, sizeof item,
                  "%s{\"row\":%u,\"function\":%u,\"verdict\":\"%s\",\"exception\":%u,\"rtt_ms\":%s,\"stale\":%u,"
                  "\"discarded_bytes\":%u,\"framing\":\"%s\"}",
                  i ? "," : "", unsigned{e.nRow}, unsigned{e.row.functionCode}, ReplyReasonKey(e.verdict.reason),
                  unsigned{e.verdict.nExceptionCode}, FormatTenths(e.nRoundTrip).c_str(), e.nStaleReplies,
                  e.nDiscardedBytes, FramingKey(e.framing));
    json += item;
  }
  m_cycle.clear();
  json += "],\"counts\":{\"exchanges\":" + std::to_string(m_stats.Exchanges());
  for (int i = 0; i < kReplyReasonCount; ++i) {
    const ReplyReason reason = static_cast<ReplyReason>(i);
    json += ",\"" + std::string(ReplyReasonKey(reason)) + "\":" + std::to_string(m_stats.Count(reason));
  }
  return json + "}";
}

std::string CExchangeReport::TakeCsvRows() {
  std::string rows;
  // Swapping with a fresh string hands the rows over without a copy and leaves the member empty.
  rows.swap(m_strCsv);
  return rows;
}

std::string CExchangeReport::Summary() const { return FormatStats(m_stats) + '\n'; }
