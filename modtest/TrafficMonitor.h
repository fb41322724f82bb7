// The traffic monitor's model: every exchange of the scan as lines of hex
// with its verdict and timing, counts per verdict and round-trip statistics
// per row. No window here: the monitor window (MonitorWindow.h) and
// lindrel-cli show what this makes, and the tests read it directly.
//
// Texts are UTF-8. They are made by the program and never typed or read
// back, so they skip the code page 936 every field goes through.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ModbusCodec.h"

struct SExchangeRecord;

constexpr int kMonitorRows = 6;  // the scan table's
// Exchanges the list keeps: bounded memory over a soak test of days. The
// statistics cover the whole scan all the same.
constexpr size_t kMonitorRingSize = 10000;

// One exchange, owned: what an SExchangeRecord points at, copied.
struct SMonitorExchange {
  uint32_t nScan = 0;
  uint32_t nCycle = 0;
  uint8_t nRow = 0;
  ScanRequest row{};
  SReplyVerdict verdict{ReplyReason::NoReply, 0};
  uint32_t nDiscardedBytes = 0;
  uint32_t nStaleReplies = 0;
  uint64_t nSentAt = 0;     // 0.1 ms since the scan began
  uint32_t nRoundTrip = 0;  // 0.1 ms
  uint16_t nRequestBytes = 0;
  uint16_t nReplyBytes = 0;
  Framing framing = Framing::Rtu;
  std::vector<uint8_t> bytes;  // request, reply, dropped replies

  SMonitorExchange() = default;
  explicit SMonitorExchange(const SExchangeRecord& record);
  std::span<const uint8_t> Request() const { return {bytes.data(), nRequestBytes}; }
  std::span<const uint8_t> Reply() const { return {bytes.data() + nRequestBytes, nReplyBytes}; }
  std::span<const uint8_t> DroppedReplies() const {
    const size_t nFrom = size_t{nRequestBytes} + nReplyBytes;
    return {bytes.data() + nFrom, bytes.size() - nFrom};
  }
};

// Round trips of one row over a whole scan in fixed memory: a histogram of
// 0.1 ms buckets up to 100 ms, 1 ms buckets up to 1 s, 10 ms buckets up to
// 10 s, and one bucket above. Minimum and maximum are exact; a median or 99th
// percentile is the lower edge of the bucket that holds it (within the
// minimum and maximum), so it is exact to the 0.1 ms shown below 100 ms and
// within 1 % above.
class CRoundTripHistogram {
 public:
  void Add(uint32_t nTenths);
  void Reset();
  uint64_t Count() const { return m_nCount; }
  uint32_t Min() const { return m_nMin; }
  uint32_t Max() const { return m_nMax; }
  // The smallest value at or below which a share nPerMille / 1000 of the
  // round trips lie; 0 when there are none.
  uint32_t Percentile(unsigned nPerMille) const;

 private:
  static constexpr int kBuckets = 1000 + 900 + 900 + 1;
  static int BucketOf(uint32_t nTenths);
  static uint32_t LowerEdge(int nBucket);
  std::array<uint64_t, kBuckets> m_counts{};
  uint64_t m_nCount = 0;
  uint32_t m_nMin = 0;
  uint32_t m_nMax = 0;
};

struct SRoundTripSummary {
  uint64_t nCount;
  uint32_t nMin, nMedian, nP99, nMax;  // 0.1 ms
};

// Counts per verdict and round trips per row since a scan began. A reply's
// own verdict counts once per exchange; the channel's discards count apart:
// StaleReply once per reply dropped, DiscardedBeforeRequest once per request
// that found bytes waiting. Round trips count every exchange that received
// bytes (a silent module's wait is the time-out, not a round trip).
class CExchangeStats {
 public:
  void Add(const SMonitorExchange& exchange);
  void Reset();
  uint32_t Scan() const { return m_nScan; }
  uint64_t Exchanges() const { return m_nExchanges; }
  uint64_t Count(ReplyReason reason) const { return m_counts[static_cast<int>(reason)]; }
  uint64_t DiscardedBytes() const { return m_nDiscardedBytes; }
  SRoundTripSummary RoundTrips(int nRow) const;
  // The framing of the scan's last exchange.
  Framing LastFraming() const { return m_framing; }

 private:
  uint32_t m_nScan = 0;
  uint64_t m_nExchanges = 0;
  uint64_t m_counts[kReplyReasonCount] = {};
  uint64_t m_nDiscardedBytes = 0;
  Framing m_framing = Framing::Rtu;
  CRoundTripHistogram m_roundTrips[kMonitorRows];
};

// ---- Texts ----

// For people, in the program's Chinese: the window, lindrel-cli's --trace
// lines and its summary. The JSON and CSV keep the English keys and texts
// that scripts read (ReplyReasonKey, ReplyReasonText).
// "正常", "无应答", ...: short, no line break.
const char* VerdictText(ReplyReason reason);
// The Modbus name of an exception code in Chinese ("非法数据地址"); nullptr
// for a code Modbus does not name.
const char* ExceptionText(uint8_t nCode);
// The verdict as one line: "异常应答 02 非法数据地址", "CRC错误".
std::string FormatVerdict(const SReplyVerdict& verdict);

// "04 读AI0-31": the function code in hex, then what the row reads or writes.
std::string RowLabel(const ScanRequest& row);
// "00 01 0A": bytes in hex, separated by blanks.
std::string HexBytes(std::span<const uint8_t> bytes);
// 0.1 ms as "12.3".
std::string FormatTenths(uint64_t nTenths);
// The lines of one exchange, in the order things happened: bytes found
// waiting before the request (their count: the link drops them unseen), the
// request (发送), each reply to an earlier request dropped within the read,
// and the reply with its verdict and round trip (接收). Each line begins with
// the time since the scan began in ms.
void AppendExchangeLines(const SMonitorExchange& exchange, std::vector<std::string>& lines);
size_t ExchangeLineCount(const SMonitorExchange& exchange);
// "Modbus RTU" or "Modbus TCP": how a channel frames its messages.
const char* FramingName(Framing framing);
// The same as a JSON or CSV value: "rtu" or "mbap".
const char* FramingKey(Framing framing);
// The counts per verdict on three lines, then the round trips per row as a
// table in columns (for a fixed font; a Chinese character takes two), and
// the framing of the scan once it has exchanged anything.
std::string FormatStats(const CExchangeStats& stats);
// FormatStats at its widest: every count and time at its largest.
std::string StatsSample();
// One CSV row per exchange, all fields; the header first.
std::string CsvHeader();
std::string CsvRow(const SMonitorExchange& exchange);

// ---- The monitor ----

// The worker hands each exchange over with OnExchange (a short lock, one
// copy); the user-interface thread pulls them in batches. While paused the
// list stands still and the hand-over waits (at most a ring's worth, the
// oldest dropped first); the statistics go on counting all the while.
class CTrafficMonitor {
 public:
  // For SetExchangeObserver: pContext is the monitor.
  static void Observe(const SExchangeRecord& record, void* pContext);
  void OnExchange(const SExchangeRecord& record);
  void OnExchange(SMonitorExchange exchange);

  struct SBatch {
    std::vector<std::string> lines;  // new lines, oldest first
    size_t nRemovedLines = 0;        // lines that left the top of the list first
  };
  // Moves what was handed over into the list, unless paused.
  SBatch Pull();
  void SetPaused(bool bPaused);
  bool Paused() const;
  // Empties the list; the statistics keep counting the scan.
  void Clear();
  // Forgets everything: the list, what waits, the statistics; not paused.
  void Reset();

  // The list: exchanges kept and the lines they show.
  size_t Size() const { return m_ring.size(); }
  const SMonitorExchange& At(size_t nIndex) const { return m_ring[nIndex]; }
  std::vector<std::string> Lines() const;
  // Counts and round trips of the scan under way (or the last one).
  std::string StatsText() const;
  CExchangeStats StatsSnapshot() const;

  // What the list shows, one line each; or one CSV row per exchange listed.
  // True on failure.
  bool SaveText(const char* pszPath) const;
  bool SaveCsv(const char* pszPath) const;

 private:
  mutable std::mutex m_mutex;  // guards m_pending, m_stats, m_bPaused
  std::deque<SMonitorExchange> m_pending;
  CExchangeStats m_stats;
  bool m_bPaused = false;
  // The user-interface thread's alone.
  std::deque<SMonitorExchange> m_ring;
};

// A verdict as a JSON or CSV key: "good", "no_reply", "wrong_crc", ...
const char* ReplyReasonKey(ReplyReason reason);
