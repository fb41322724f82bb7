/*
 * Collects the exchanges of a scan and turns them into list lines, running statistics, and text or
 * CSV files. The scan worker enters through Observe, which copies the borrowed record and, under
 * m_mutex, adds it to the statistics and to m_pending. The displaying side calls Pull, which swaps
 * m_pending out, renders it and moves it into m_ring, the bounded history that Lines, SaveText and
 * SaveCsv read. m_mutex covers m_pending, m_stats and m_bPaused but not m_ring, so the methods
 * that touch m_ring have to stay on one thread.
 */
#include "TrafficMonitor.h"

#include <algorithm>
#include <utility>

#include "Codec.h"
#include "ProgramFolder.h"
#include "ScanCycle.h"

namespace {

constexpr uint32_t kFineLimit = 1000;      // 100 ms in 0.1 ms
constexpr uint32_t kMediumLimit = 10000;   // 1 s
constexpr uint32_t kCoarseLimit = 100000;  // 10 s

// A set group shares the name of its output group; RowLabel tells the two apart by its write or
// read word.
const char* GroupName(ValueGroup group) {
  switch (group) {
    case ValueGroup::AnalogInput:
      return "AI";
    case ValueGroup::AnalogOutput:
    case ValueGroup::AnalogSet:
      return "AO";
    case ValueGroup::DigitalInput:
      return "DI";
    case ValueGroup::DigitalOutput:
    case ValueGroup::DigitalSet:
      return "DO";
    case ValueGroup::None:
      break;
  }
  return "";
}

// A line's start: the time right-aligned in nine columns, then the row.
// Lines are built by appending into one string: at a 10 ms scan the list
// gets over a thousand a second, and joining temporaries cost more than the
// text.
void AppendLineStart(std::string& line, uint64_t nTenths, const std::string& strRow) {
  const std::string time = FormatTenths(nTenths);  // short: no allocation
  // A longer time is not cut; it pushes the rest of its line to the right.
  if (time.size() < 9) line.append(9 - time.size(), ' ');
  line += time;
  line += " ms  ";
  line += strRow;
}

void AppendHex(std::string& line, std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Needed before the resize: for no bytes, 0 * 3 - 1 would wrap to a huge size.
  if (bytes.empty()) return;
  const size_t nStart = line.size();
  // Two digits per byte and one space between bytes, so 3 bytes take 8 characters. The resize
  // supplies the spaces and the loop writes only the digits.
  line.resize(nStart + bytes.size() * 3 - 1, ' ');
  char* p = line.data() + nStart;
  for (uint8_t b : bytes) {
    p[0] = kDigits[b >> 4];
    p[1] = kDigits[b & 15];
    p += 3;
  }
}

// The whole Modbus TCP frames of dropped replies, one by one; a piece that
// the capture cut off comes last as it is.
std::vector<std::span<const uint8_t>> SplitFrames(std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> frames;
  while (!bytes.empty()) {
    size_t nFrame = bytes.size();
    // Bytes 4 and 5 hold, high byte first, the number of bytes after the first six: 00 05 makes a
    // frame of 11. A frame is thus at least six bytes long, so the loop always advances, and min
    // keeps a cut-off frame within the span.
    if (bytes.size() >= 7) nFrame = std::min(nFrame, size_t{6} + (bytes[4] << 8 | bytes[5]));
    frames.push_back(bytes.first(nFrame));
    bytes = bytes.subspan(nFrame);
  }
  return frames;
}

std::string CsvField(const std::string& text) {
  // A text with a comma, quote or line feed is quoted and its inner quotes are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Columns a text takes in a fixed font: a character of three or four bytes
// in UTF-8 (every Chinese one) takes two.
size_t Cells(const std::string& text) {
  size_t n = 0;
  // The bytes must be unsigned here; as a signed char, a lead byte would be negative and never
  // reach 0xE0.
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xE0 ? 2 : 1;
  }
  return n;
}

// Pads by columns, not bytes: "次数" is six bytes but four columns, so a width of 10 adds six
// spaces. A text that is already wider stays whole.
std::string PadRight(std::string text, size_t nCells) {
  const size_t n = Cells(text);
  if (n < nCells) text.append(nCells - n, ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t nCells) {
  const size_t n = Cells(text);
  return n < nCells ? std::string(nCells - n, ' ') + text : text;
}

// Returns true on failure, as do SaveText and SaveCsv, which pass the result on. An existing file
// is emptied by the opening.
bool WriteAll(const char* pszPath, const std::vector<std::string>& lines) {
  std::FILE* pFile = OpenFileUtf8(pszPath, "w");
  if (!pFile) return true;
  bool bFailed = false;
  for (const std::string& line : lines) {
    if (std::fputs(line.c_str(), pFile) < 0 || std::fputc('\n', pFile) == EOF) bFailed = true;
  }
  // fclose stands first so that the file is closed even after a failed write. Its result counts
  // because buffered text may fail to reach the disk only then.
  return (std::fclose(pFile) != 0) || bFailed;
}

}  // namespace

// The record's spans are valid only during the observer call, so the bytes are copied here. Both
// lengths fit 16 bits: the worker's buffers hold kFrameBufferSize, 1024 bytes.
SMonitorExchange::SMonitorExchange(const SExchangeRecord& record)
    : nScan(record.nScan),
      nCycle(record.nCycle),
      nRow(record.nRow),
      row(record.row),
      verdict(record.verdict),
      nDiscardedBytes(record.nDiscardedBytes),
      nStaleReplies(record.nStaleReplies),
      nSentAt(record.nSentAt),
      nRoundTrip(record.nRoundTrip),
      nRequestBytes(static_cast<uint16_t>(record.request.size())),
      nReplyBytes(static_cast<uint16_t>(record.reply.size())),
      framing(record.framing) {
  // One block holds request, reply and dropped replies in this order. nRequestBytes and
  // nReplyBytes mark the cuts and the dropped replies are the rest, so a change of order must be
  // matched wherever the block is taken apart.
  bytes.reserve(record.request.size() + record.reply.size() + record.droppedReplies.size());
  bytes.insert(bytes.end(), record.request.begin(), record.request.end());
  bytes.insert(bytes.end(), record.reply.begin(), record.reply.end());
  bytes.insert(bytes.end(), record.droppedReplies.begin(), record.droppedReplies.end());
}

// The row number of an exchange indexes m_roundTrips, and StatsText uses the same number for
// scanTable.
static_assert(kMonitorRows == kScanRows);

// ---- Round trips ----

int CRoundTripHistogram::BucketOf(uint32_t nTenths) {
  // Buckets widen with the time: 0.1 ms up to 100 ms, 1 ms up to 1 s, 10 ms up to 10 s, then one
  // for everything longer. 1234 (123.4 ms) falls into 1000 + 234 / 10 = 1023.
  if (nTenths < kFineLimit) return static_cast<int>(nTenths);
  if (nTenths < kMediumLimit) return static_cast<int>(1000 + (nTenths - kFineLimit) / 10);
  if (nTenths < kCoarseLimit) return static_cast<int>(1900 + (nTenths - kMediumLimit) / 100);
  return kBuckets - 1;
}

// The inverse of BucketOf, down to the start of the bucket: 1023 gives 1000 + 23 * 10 = 1230. The
// bounds 1000, 1900 and 2800 follow from the limits and widths there and must change with them.
uint32_t CRoundTripHistogram::LowerEdge(int nBucket) {
  const uint32_t n = static_cast<uint32_t>(nBucket);
  if (n < 1000) return n;
  if (n < 1900) return kFineLimit + (n - 1000) * 10;
  if (n < 2800) return kMediumLimit + (n - 1900) * 100;
  return kCoarseLimit;
}

void CRoundTripHistogram::Add(uint32_t nTenths) {
  ++m_counts[static_cast<size_t>(BucketOf(nTenths))];
  // The first sample sets both extremes whatever they held before, so m_nCount may be raised only
  // after these two tests.
  if (m_nCount == 0 || nTenths < m_nMin) m_nMin = nTenths;
  if (m_nCount == 0 || nTenths > m_nMax) m_nMax = nTenths;
  ++m_nCount;
}

void CRoundTripHistogram::Reset() { *this = CRoundTripHistogram(); }

// Walks the buckets until the wanted rank is reached. For the median of 5 samples the rank is (5 *
// 500 + 999) / 1000 = 3. An empty histogram gives 0.
uint32_t CRoundTripHistogram::Percentile(unsigned nPerMille) const {
  if (m_nCount == 0) return 0;
  // The rank of the value asked for, counted from 1: the smallest with at
  // least that share at or below it.
  uint64_t nRank = (m_nCount * nPerMille + 999) / 1000;
  // A share of 0 would give rank 0; rank 1 stands for the smallest sample.
  if (nRank == 0) nRank = 1;
  // The last rank is answered exactly instead of by a bucket edge. With fewer than 100 samples the
  // 99% value is therefore the maximum.
  if (nRank >= m_nCount) return m_nMax;
  uint64_t nSeen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    nSeen += m_counts[static_cast<size_t>(i)];
    // A bucket's edge can lie below every sample: 1234, 1236 and 1238 share the bucket that starts
    // at 1230, and the clamp lifts the result to 1234.
    if (nSeen >= nRank) return std::clamp(LowerEdge(i), m_nMin, m_nMax);
  }
  return m_nMax;
}

// ---- Statistics ----

void CExchangeStats::Add(const SMonitorExchange& exchange) {
  // A new scan number starts the statistics afresh. Reset also zeroes m_nScan, so the number is
  // stored after it.
  if (exchange.nScan != m_nScan) {
    Reset();
    m_nScan = exchange.nScan;
  }
  ++m_nExchanges;
  m_framing = exchange.framing;
  // Each exchange counts once under its verdict; stale replies and discards come on top. The
  // counts can thus add up to more than m_nExchanges: a good reply after two stale ones adds 1 and
  // 2.
  ++m_counts[static_cast<int>(exchange.verdict.reason)];
  m_counts[static_cast<int>(ReplyReason::StaleReply)] += exchange.nStaleReplies;
  if (exchange.nDiscardedBytes > 0) {
    // Counts the exchanges that had a discard; the bytes are summed separately.
    ++m_counts[static_cast<int>(ReplyReason::DiscardedBeforeRequest)];
    m_nDiscardedBytes += exchange.nDiscardedBytes;
  }
  // Without a reply the round trip is merely the whole wait and would distort the percentiles.
  // Replies judged bad are included.
  if (exchange.nReplyBytes > 0 && exchange.nRow < kMonitorRows) m_roundTrips[exchange.nRow].Add(exchange.nRoundTrip);
}

void CExchangeStats::Reset() {
  m_nScan = 0;
  m_nExchanges = 0;
  std::fill(std::begin(m_counts), std::end(m_counts), 0);
  m_nDiscardedBytes = 0;
  m_framing = Framing::Rtu;
  for (CRoundTripHistogram& histogram : m_roundTrips) histogram.Reset();
}

// nRow must lie between 0 and kMonitorRows - 1. The shares are per mille: 500 is the median, 990
// the 99% value.
SRoundTripSummary CExchangeStats::RoundTrips(int nRow) const {
  const CRoundTripHistogram& h = m_roundTrips[nRow];
  return {h.Count(), h.Min(), h.Percentile(500), h.Percentile(990), h.Max()};
}

// ---- Texts ----

std::string RowLabel(const ScanRequest& row) {
  // Appended rather than formatted: a label is made for every exchange the
  // monitor shows, and it fits a short string's own room.
  std::string text;
  AppendHex(text, {&row.functionCode, 1});
  const SFunctionInfo* pInfo = FindFunction(row.functionCode);
  // An unknown function code is labelled by its two hex digits alone.
  if (!pInfo) return text;
  text += pInfo->bWrite ? " 写" : " 读";
  text += GroupName(pInfo->group);
  text += std::to_string(unsigned{row.fieldBase});
  text += '-';
  // The last field is inclusive: base 0 with quantity 32 reads 0-31.
  text += std::to_string(unsigned{row.fieldBase} + row.quantity - 1);
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  AppendHex(text, bytes);
  return text;
}

// Integer arithmetic keeps the single decimal exact: 1234 gives 123.4 and 5 gives 0.5.
std::string FormatTenths(uint64_t nTenths) {
  return std::to_string(nTenths / 10) + '.' + static_cast<char>('0' + nTenths % 10);
}

// Must equal the number of lines AppendExchangeLines adds, since Pull reports removed lines by it.
// Request and reply always take one each; with a discard and two dropped frames the count is 5.
size_t ExchangeLineCount(const SMonitorExchange& exchange) {
  return 2 + (exchange.nDiscardedBytes > 0 ? 1 : 0) + SplitFrames(exchange.DroppedReplies()).size();
}

void AppendExchangeLines(const SMonitorExchange& exchange, std::vector<std::string>& lines) {
  const std::string strRow = RowLabel(exchange.row);
  // Only the end of the read is timed, so dropped replies and the judged reply share this time.
  const uint64_t nReceivedAt = exchange.nSentAt + exchange.nRoundTrip;
  auto start = [&strRow](uint64_t nTenths, size_t nBytes) {
    std::string line;
    // Time, row and words take under 64 bytes; each byte three columns.
    line.reserve(64 + nBytes * 3);
    AppendLineStart(line, nTenths, strRow);
    return line;
  };
  if (exchange.nDiscardedBytes > 0) {
    std::string line = start(exchange.nSentAt, 0);
    line += "  接收  (";
    line += std::to_string(exchange.nDiscardedBytes);
    line += " 字节)  ";
    line += VerdictText(ReplyReason::DiscardedBeforeRequest);
    lines.push_back(std::move(line));
  }
  std::string sent = start(exchange.nSentAt, exchange.nRequestBytes);
  sent += "  发送  ";
  AppendHex(sent, exchange.Request());
  lines.push_back(std::move(sent));
  for (std::span<const uint8_t> frame : SplitFrames(exchange.DroppedReplies())) {
    std::string line = start(nReceivedAt, frame.size());
    line += "  接收  ";
    AppendHex(line, frame);
    line += "  ";
    line += VerdictText(ReplyReason::StaleReply);
    lines.push_back(std::move(line));
  }
  std::string received = start(nReceivedAt, exchange.nReplyBytes);
  received += "  接收  ";
  // A silent exchange still gets its line, with a dash for the bytes, so that the line count
  // holds.
  if (exchange.nReplyBytes > 0)
    AppendHex(received, exchange.Reply());
  else
    received += '-';
  received += "  ";
  received += FormatVerdict(exchange.verdict);
  received += "  ";
  received += FormatTenths(exchange.nRoundTrip);
  received += " ms";
  lines.push_back(std::move(received));
}

const char* FramingName(Framing framing) { return framing == Framing::Rtu ? "Modbus RTU" : "Modbus TCP"; }

const char* FramingKey(Framing framing) { return framing == Framing::Rtu ? "rtu" : "mbap"; }

namespace {

// The header; with bSample every count and time as wide as a day's scan at
// 10 ms makes them, for sizing the window.
std::string StatsText(const CExchangeStats& stats, bool bSample) {
  // Six exchanges every 10 ms make 600 a second and 51,840,000 a day, hence eight digits.
  auto count = [bSample](uint64_t n) { return bSample ? std::string(8, '9') : std::to_string(n); };
  auto time = [bSample](uint32_t n) { return bSample ? std::string("9999.9") : FormatTenths(n); };
  // The replies' own verdicts on two lines, the channel's discards on a third.
  const std::vector<std::vector<ReplyReason>> lines = {
      {ReplyReason::Good, ReplyReason::NoReply, ReplyReason::TooShort, ReplyReason::WrongAddress,
       ReplyReason::WrongCrc},
      {ReplyReason::Exception, ReplyReason::OtherFunction, ReplyReason::ByteCountMismatch, ReplyReason::CutShort},
      {ReplyReason::StaleReply, ReplyReason::DiscardedBeforeRequest}};
  static_assert(kReplyReasonCount == 11, "every verdict has its place in the header");
  std::string text = "交换 " + count(stats.Exchanges());
  for (size_t nLine = 0; nLine < lines.size(); ++nLine) {
    for (size_t i = 0; i < lines[nLine].size(); ++i) {
      // The first verdict line continues after the exchange count; the later ones begin with a
      // line break.
      text += (nLine > 0 && i == 0) ? "\n" : "  ";
      text += VerdictText(lines[nLine][i]);
      text += ' ';
      text += count(stats.Count(lines[nLine][i]));
    }
  }
  // This attaches to the count written last, so DiscardedBeforeRequest must stay at the end of the
  // lists.
  text += " (" + count(stats.DiscardedBytes()) + " 字节)";
  constexpr size_t kLabel = 16, kColumn = 10;
  text += '\n' + PadRight("往返时间 ms", kLabel);
  for (const char* pszHead : {"次数", "最小", "中位数", "99%", "最大"}) text += PadLeft(pszHead, kColumn);
  for (int nRow = 0; nRow < kMonitorRows; ++nRow) {
    const SRoundTripSummary s = stats.RoundTrips(nRow);
    text += '\n' + PadRight(RowLabel(scanTable[nRow]), kLabel) + PadLeft(count(s.nCount), kColumn);
    // A row without replies has no times to show, so its columns stay blank.
    if (s.nCount > 0 || bSample) {
      for (uint32_t n : {s.nMin, s.nMedian, s.nP99, s.nMax}) text += PadLeft(time(n), kColumn);
    }
  }
  // Before the first exchange the stored framing is only the default set by Reset.
  if (stats.Exchanges() > 0 || bSample) text += std::string("\n帧格式 ") + FramingName(stats.LastFraming());
  return text;
}

}  // namespace

std::string FormatStats(const CExchangeStats& stats) { return StatsText(stats, false); }

std::string StatsSample() { return StatsText(CExchangeStats(), true); }

// ---- Verdicts for people ----

const char* VerdictText(ReplyReason reason) {
  switch (reason) {
    case ReplyReason::Good:
      return "正常";
    case ReplyReason::NoReply:
      return "无应答";
    case ReplyReason::TooShort:
      return "应答过短";
    case ReplyReason::WrongAddress:
      return "地址或单元号不符";
    case ReplyReason::WrongCrc:
      return "CRC错误";
    case ReplyReason::Exception:
      return "异常应答";
    case ReplyReason::OtherFunction:
      return "功能码不符";
    case ReplyReason::ByteCountMismatch:
      return "字节数不符";
    case ReplyReason::CutShort:
      return "应答不完整";
    case ReplyReason::StaleReply:
      return "丢弃过时应答";
    case ReplyReason::DiscardedBeforeRequest:
      return "请求前丢弃";
  }
  return "?";
}

const char* ExceptionText(uint8_t nCode) {
  switch (nCode) {
    case 0x01:
      return "非法功能";
    case 0x02:
      return "非法数据地址";
    case 0x03:
      return "非法数据值";
    case 0x04:
      return "从站设备故障";
    case 0x05:
      return "确认";
    case 0x06:
      return "从站设备忙";
    case 0x08:
      return "存储奇偶性差错";
    case 0x0A:
      return "网关路径不可用";
    case 0x0B:
      return "网关目标设备响应失败";
    default:
      // FormatVerdict then shows the code without a name.
      return nullptr;
  }
}

std::string FormatVerdict(const SReplyVerdict& verdict) {
  // A reply can carry an exception code and yet be judged by another reason. That reason then
  // leads and the exception follows in brackets: WrongCrc with code 2 gives "CRC错误 (异常应答 02
  // 非法数据地址)".
  const bool bException = verdict.reason == ReplyReason::Exception || verdict.nExceptionCode != 0;
  if (!bException) return VerdictText(verdict.reason);
  char szCode[4];
  std::snprintf(szCode, sizeof szCode, "%02X", verdict.nExceptionCode);
  std::string exception = std::string(VerdictText(ReplyReason::Exception)) + ' ' + szCode;
  if (const char* pszName = ExceptionText(verdict.nExceptionCode)) exception += std::string(" ") + pszName;
  if (verdict.reason == ReplyReason::Exception) return exception;
  return std::string(VerdictText(verdict.reason)) + " (" + exception + ")";
}

// The names must keep the order in which CsvRow writes its sixteen fields.
std::string CsvHeader() {
  return "scan,cycle,row,function,label,sent_ms,round_trip_ms,request,reply,verdict,exception_code,"
         "exception_name,discarded_bytes,stale_replies,dropped_replies,framing";
}

std::string CsvRow(const SMonitorExchange& e) {
  char szFunction[8];
  // Decimal here but hexadecimal in the label: function 0x10 appears as 16 in this column while
  // its label starts with 10.
  std::snprintf(szFunction, sizeof szFunction, "%u", unsigned{e.row.functionCode});
  const char* pszName = e.verdict.nExceptionCode ? ExceptionName(e.verdict.nExceptionCode) : nullptr;
  // Numbers and hex text contain no separators; the fields made from words go through CsvField.
  // Dropped replies stay one run of bytes, not split into frames as in the list.
  std::string row = std::to_string(e.nScan) + ',' + std::to_string(e.nCycle) + ',' + std::to_string(e.nRow) + ',' +
                    szFunction + ',' + CsvField(RowLabel(e.row)) + ',' + FormatTenths(e.nSentAt) + ',' +
                    FormatTenths(e.nRoundTrip) + ',' + HexBytes(e.Request()) + ',' + HexBytes(e.Reply()) + ',' +
                    CsvField(ReplyReasonText(e.verdict.reason)) + ',' +
                    (e.verdict.nExceptionCode ? std::to_string(e.verdict.nExceptionCode) : "") + ',' +
                    CsvField(pszName ? pszName : "") + ',' + std::to_string(e.nDiscardedBytes) + ',' +
                    std::to_string(e.nStaleReplies) + ',' + HexBytes(e.DroppedReplies()) + ',' + FramingKey(e.framing);
  return row;
}

// ---- The monitor ----

void CTrafficMonitor::Observe(const SExchangeRecord& record, void* pContext) {
  // pContext must be the monitor itself, given as the context when this function is set as
  // observer.
  static_cast<CTrafficMonitor*>(pContext)->OnExchange(record);
}

// The copy is made before the other overload takes the lock, which keeps the lock short.
void CTrafficMonitor::OnExchange(const SExchangeRecord& record) { OnExchange(SMonitorExchange(record)); }

void CTrafficMonitor::OnExchange(SMonitorExchange exchange) {
  std::lock_guard lock(m_mutex);
  // The statistics come first because the move empties the exchange. They also count exchanges
  // that arrive during a pause or are later pushed out of m_pending.
  m_stats.Add(exchange);
  m_pending.push_back(std::move(exchange));
  // More than the list can hold would only push itself out again.
  if (m_pending.size() > kMonitorRingSize) m_pending.pop_front();
}

CTrafficMonitor::SBatch CTrafficMonitor::Pull() {
  std::deque<SMonitorExchange> arrived;
  {
    std::lock_guard lock(m_mutex);
    // While paused, m_pending goes on filling up to its limit and loses its oldest entries. What
    // is left arrives with the first Pull after the pause.
    if (m_bPaused) return {};
    // A swap is all that happens under the lock, so the worker never waits for the text to be
    // built.
    arrived.swap(m_pending);
  }
  SBatch batch;
  for (SMonitorExchange& exchange : arrived) {
    // The lines are built before the exchange is moved away.
    AppendExchangeLines(exchange, batch.lines);
    m_ring.push_back(std::move(exchange));
  }
  // Neither container starts with more than kMonitorRingSize entries, so the loop removes only
  // exchanges from before this batch. nRemovedLines therefore never counts a line in batch.lines.
  while (m_ring.size() > kMonitorRingSize) {
    batch.nRemovedLines += ExchangeLineCount(m_ring.front());
    m_ring.pop_front();
  }
  return batch;
}

void CTrafficMonitor::SetPaused(bool bPaused) {
  std::lock_guard lock(m_mutex);
  m_bPaused = bPaused;
}

bool CTrafficMonitor::Paused() const {
  std::lock_guard lock(m_mutex);
  return m_bPaused;
}

// Leaves m_pending and the statistics alone, so exchanges not yet pulled still appear afterwards.
void CTrafficMonitor::Clear() { m_ring.clear(); }

// Unlike Clear, this also drops waiting exchanges and statistics and ends a pause.
void CTrafficMonitor::Reset() {
  {
    std::lock_guard lock(m_mutex);
    m_pending.clear();
    m_stats.Reset();
    m_bPaused = false;
  }
  m_ring.clear();
}

// Rebuilds the text from the stored exchanges; those still waiting in m_pending are not included.
std::vector<std::string> CTrafficMonitor::Lines() const {
  std::vector<std::string> lines;
  for (const SMonitorExchange& exchange : m_ring) AppendExchangeLines(exchange, lines);
  return lines;
}

std::string CTrafficMonitor::StatsText() const {
  // Held through the formatting so that all figures belong to the same moment.
  std::lock_guard lock(m_mutex);
  return FormatStats(m_stats);
}

CExchangeStats CTrafficMonitor::StatsSnapshot() const {
  std::lock_guard lock(m_mutex);
  return m_stats;
}

bool CTrafficMonitor::SaveText(const char* pszPath) const { return WriteAll(pszPath, Lines()); }

bool CTrafficMonitor::SaveCsv(const char* pszPath) const {
  std::vector<std::string> rows{CsvHeader()};
  // Takes m_ring only, one row per exchange, whereas SaveText writes several lines for each.
  for (const SMonitorExchange& exchange : m_ring) rows.push_back(CsvRow(exchange));
  return WriteAll(pszPath, rows);
}

const char* ReplyReasonKey(ReplyReason reason) {
  switch (reason) {
    case ReplyReason::Good:
      return "good";
    case ReplyReason::NoReply:
      return "no_reply";
    case ReplyReason::TooShort:
      return "too_short";
    case ReplyReason::WrongAddress:
      return "wrong_address";
    case ReplyReason::WrongCrc:
      return "wrong_crc";
    case ReplyReason::Exception:
      return "exception";
    case ReplyReason::OtherFunction:
      return "other_function";
    case ReplyReason::ByteCountMismatch:
      return "byte_count_mismatch";
    case ReplyReason::CutShort:
      return "cut_short";
    case ReplyReason::StaleReply:
      return "stale_reply";
    case ReplyReason::DiscardedBeforeRequest:
      return "discarded_before_request";
  }
  // Reached only by a value that matches no case above.
  return "?";
}
