// lindrel-cli: Lindrel's scan without a window. The same dialog logic, channels,
// codec and scan worker run against controls kept in memory; the options are
// typed into those controls as a user would type them, so the same checks and
// messages apply.
#ifdef _WIN32
#include <csignal>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Channel.h"
#include "Clock.h"
#include "Cp936.h"
#include "ExchangeReport.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ProgramFolder.h"
#include "ProjectVersion.h"
#include "ScanCycle.h"

namespace {

constexpr int kExitGood = 0;
constexpr int kExitBad = 1;
constexpr int kExitNoChannel = 2;
constexpr int kExitUsage = 64;

const char kUsage[] =
    "usage: lindrel-cli [options]\n"
    "\n"
    "Scans one Modbus I/O module as Lindrel does, without a window: every cycle\n"
    "reads 32 input registers, reads and writes 8 holding registers, reads 8\n"
    "discrete inputs, reads and writes 8 coils.\n"
    "\n"
    "Settings (defaults as in Lindrel's window; values are typed into the\n"
    "window's fields, so the same checks and messages apply; a value that a\n"
    "field would change as it is typed, such as --address 1234 (the field keeps\n"
    "three digits) or --interval 1.5 (digits only), is refused with status 64):\n"
    "  --interface TCP_CLIENT|TCP_SERVER|RS232/RS485   (RS232/RS485)\n"
    "  --com COMn          serial port COM1..COM15 (COM3); COMn opens the device\n"
    "                      named by $LINDREL_COMn, else /dev/ttyS{n-1}\n"
    "  --baud 38400|19200|9600|4800|2400|1200          (9600)\n"
    "  --parity ODD|EVEN|NONE                          (NONE)\n"
    "  --data-bits 7|8                                 (8)\n"
    "  --stop-bits 1|2                                 (1)\n"
    "  --ip A.B.C.D        module IP address for TCP_CLIENT (192.168.1.75)\n"
    "  --tcp-port TEXT     module port, or the port to listen on (502); a\n"
    "                      TCP_SERVER tells the port it listens on in a line\n"
    "                      \"lindrel-cli: listening on port N\" on stderr (the\n"
    "                      system's choice for 0)\n"
    "  --tcp-framing mbap|rtu  what TCP_CLIENT and TCP_SERVER carry: Modbus TCP\n"
    "                      frames (mbap), or Modbus RTU frames with their CRC\n"
    "                      and no header (rtu), as a serial device server or a\n"
    "                      DTU passes a module's serial line through; RTU\n"
    "                      replies are read to their frame's end within 200 ms\n"
    "                      and judged as on the serial line (mbap)\n"
    "  --address TEXT      module address 0..255 (1)\n"
    "  --interval TEXT     scan interval in ms, at least 10 (10)\n"
    "  --ao-set v0,...,v7  analog output set fields; an empty entry leaves the\n"
    "                      field empty, which writes back what was read\n"
    "  --do-set b0,...,b7  digital output set fields, likewise\n"
    "\n"
    "Serial reads (RS232/RS485 only; over TCP a read always ends with its frame):\n"
    "  --frame-end         end each read as soon as the reply is whole (its\n"
    "                      expected length, or 5 bytes for an exception), or\n"
    "                      when a started reply falls silent for 30 ms (3.5\n"
    "                      characters where that is longer; while the bytes so\n"
    "                      far are a correct beginning of the reply, a silence\n"
    "                      of the response time-out), instead of always reading\n"
    "                      for 150 ms; a cycle then takes about the line's own\n"
    "                      time. After a read that ended cut or wrong, the line\n"
    "                      is let fall silent for the gap (at most the response\n"
    "                      time-out) before the next request; what came then\n"
    "                      counts as discarded before that request\n"
    "  --response-timeout-ms N   with --frame-end: how long to wait for a\n"
    "                      reply's first byte after the request has left the\n"
    "                      line, 1..60000 (150)\n"
    "\n"
    "Run:\n"
    "  --cycles N          stop after N complete cycles (as a click on the stop\n"
    "                      button during the wait after the Nth cycle would);\n"
    "                      without it the scan runs until Ctrl-C, which acts as\n"
    "                      that click: the exchange under way completes, then\n"
    "                      the counters are printed once more. A second Ctrl-C\n"
    "                      ends the program at once (status 130)\n"
    "  --json              one JSON object per completed cycle on stdout:\n"
    "                      cycle, tx, ok, comm_error, exchange_ms, period_ms\n"
    "                      (null for the first), ai (32), ao, ao_set, di, do,\n"
    "                      do_set (8 each; \"\" for an empty field); after\n"
    "                      Ctrl-C one last object with \"interrupted\":true,\n"
    "                      cycles (complete ones), partial_exchanges (those of\n"
    "                      the interrupted cycle, 0 to 6), tx, ok, comm_error\n"
    "                      and the fields. Every cycle's object also holds\n"
    "                      exchanges (six objects: row 0-5, function, verdict,\n"
    "                      exception (0 for none), rtt_ms, stale (replies to\n"
    "                      earlier requests dropped), discarded_bytes (found\n"
    "                      waiting before the request), framing (rtu or\n"
    "                      mbap)) and counts (exchanges and one count per\n"
    "                      verdict since the scan began)\n"
    "  --trace             every frame as a line on stderr as it happens: ms\n"
    "                      since the scan began, the row, 发送 or 接收, the\n"
    "                      bytes in hex, and for a reply its verdict (正常,\n"
    "                      无应答, ... as the monitor window words them) and\n"
    "                      round trip; first a line with the framing (帧格式\n"
    "                      Modbus RTU or 帧格式 Modbus TCP)\n"
    "  --csv FILE          appends one row per exchange to FILE (a header line\n"
    "                      first when FILE is empty), flushed after each cycle;\n"
    "                      a failed write (a full disk) or a removed FILE is\n"
    "                      reported once on stderr and the scan goes on (rows\n"
    "                      are no longer written once FILE is removed)\n"
    "  --help\n"
    "  --version           prints \"lindrel-cli VERSION\"\n"
    "\n"
    "Without --json, a table of the fields and both counters is printed after\n"
    "each cycle (redrawn in place on a terminal). Message boxes and log lines\n"
    "go to stderr.\n"
    "\n"
    "When the scan ends (also after Ctrl-C, before the counters) a summary\n"
    "follows, worded as the monitor window's header: exchanges (交换), the\n"
    "count per verdict and a table of the round trips per row (次数 count,\n"
    "最小 minimum, 中位数 median, 99% 99th percentile, 最大 maximum, in ms;\n"
    "exact to 0.1 ms below 100 ms). It goes to stdout, or to stderr with\n"
    "--json, so that stdout stays JSON lines; JSON and CSV keep their English\n"
    "keys and verdicts.\n"
    "\n"
    "Exit status: 0 the last exchange was good; 1 it was bad; 2 the channel\n"
    "could not be opened or the module address was refused; 64 usage error.\n";

struct SOptions {
  const char* pszInterface = nullptr;
  const char* pszCom = nullptr;
  const char* pszBaud = nullptr;
  const char* pszParity = nullptr;
  const char* pszDataBits = nullptr;
  const char* pszStopBits = nullptr;
  const char* pszIp = nullptr;
  const char* pszTcpPort = nullptr;
  const char* pszAddress = nullptr;
  const char* pszInterval = nullptr;
  const char* pszAoSet = nullptr;
  const char* pszDoSet = nullptr;
  long nCycles = 0;             // 0: until Ctrl-C
  long nResponseTimeoutMs = 0;  // 0: not given
  bool bJson = false;
  bool bFrameEnd = false;
  bool bTrace = false;
  const char* pszCsv = nullptr;
  const char* pszTcpFraming = nullptr;
};

// The CSV file of --csv, appended to after every cycle. Its first failure is
// reported, once; a removed file is written no more.
class CCsvFile {
 public:
  bool Open(const char* pszPath) {
    m_strPath = pszPath;
    m_pFile = std::fopen(pszPath, "a");
    if (!m_pFile) return true;
#ifndef _WIN32
    struct stat info {};
    if (fstat(fileno(m_pFile), &info) == 0) {
      m_nDevice = info.st_dev;
      m_nInode = info.st_ino;
    }
#endif
    std::fseek(m_pFile, 0, SEEK_END);
    if (std::ftell(m_pFile) <= 0) Append(CsvHeader() + "\n");
    return false;
  }
  void Append(const std::string& rows) {
    if (!m_pFile || rows.empty()) return;
    if (Removed()) {
      Report("was removed; no more rows are written");
      std::fclose(m_pFile);
      m_pFile = nullptr;
      return;
    }
    errno = 0;
    const bool bFailed = std::fputs(rows.c_str(), m_pFile) < 0 || std::fflush(m_pFile) != 0;
    if (bFailed) {
      Report(std::strerror(errno ? errno : EIO));
      std::clearerr(m_pFile);
    }
  }
  void Close() {
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
  }

 private:
  // Whether the path no longer names the file we write.
  bool Removed() const {
#ifdef _WIN32
    return false;  // a file open for writing cannot be removed there
#else
    struct stat info {};
    return stat(m_strPath.c_str(), &info) != 0 || info.st_dev != m_nDevice || info.st_ino != m_nInode;
#endif
  }
  void Report(const char* pszWhy) {
    if (m_bReported) return;
    m_bReported = true;
    std::fprintf(stderr, "lindrel-cli: --csv %s: %s; the scan goes on\n", m_strPath.c_str(), pszWhy);
  }
  std::string m_strPath;
  std::FILE* m_pFile = nullptr;
#ifndef _WIN32
  dev_t m_nDevice = 0;
  ino_t m_nInode = 0;
#endif
  bool m_bReported = false;
};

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

std::atomic<int> g_nInterrupts{0};

constexpr int kExitInterruptedTwice = 130;  // as a shell reports a program ended by SIGINT

#ifdef _WIN32
// Windows runs the handler on a thread of its own and then forgets it: the
// main loop looks at the count, and the handler puts itself back.
void OnInterrupt(int nSignal) {
  // A second Ctrl-C: do not wait (and give the console its code page back).
  if (g_nInterrupts.fetch_add(1) >= 1) EndProcessNow(kExitInterruptedTwice);
  std::signal(nSignal, OnInterrupt);
}

int g_nInterruptsSeen = 0;

// Waits at most nMilliseconds for a Ctrl-C not yet seen; true when one came.
bool WaitInterrupt(uint32_t nMilliseconds) {
  WaitUntil([] { return g_nInterrupts.load() > g_nInterruptsSeen; }, nMilliseconds);
  if (g_nInterrupts.load() <= g_nInterruptsSeen) return false;
  g_nInterruptsSeen = g_nInterrupts.load();
  return true;
}
#else
int g_wakePipe[2] = {-1, -1};

void OnInterrupt(int) {
  if (g_nInterrupts.fetch_add(1) >= 1) _exit(kExitInterruptedTwice);  // a second Ctrl-C: do not wait
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_wakePipe[1], &byte, 1);
}

// Waits at most nMilliseconds for a Ctrl-C not yet seen; true when one came.
bool WaitInterrupt(uint32_t nMilliseconds) {
  pollfd pfd{g_wakePipe[0], POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(nMilliseconds)) <= 0) return false;
  char byte;
  [[maybe_unused]] ssize_t n = read(g_wakePipe[0], &byte, 1);
  return true;
}
#endif

int Usage(const char* pszWhy) {
  std::fprintf(stderr, "lindrel-cli: %s\n(see lindrel-cli --help)\n", pszWhy);
  return kExitUsage;
}

bool ParseCount(const char* text, long& nValue) {
  char* end = nullptr;
  nValue = std::strtol(text, &end, 10);
  return *text && end && *end == '\0' && nValue > 0;
}

bool ParseIp(const char* text, uint32_t& dwAddress) {
  unsigned a[4];
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (unsigned v : a)
    if (v > 255) return false;
  dwAddress = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  return true;
}

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> parts(1);
  for (const char* p = text; *p; ++p) {
    if (*p == ',')
      parts.emplace_back();
    else
      parts.back() += *p;
  }
  return parts;
}

// A drop-down list holds only its own items: pick the one with this text.
bool SelectByText(CMemoryDialogHost& host, int nID, const char* text) {
  const std::vector<std::string> items = host.Items(nID);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) {
      host.Select(nID, static_cast<int>(i));
      return true;
    }
  }
  return false;
}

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

std::string JsonFields(CMemoryDialogHost& host, int nFirstID, int nCount) {
  std::string out = "[";
  for (int i = 0; i < nCount; ++i) {
    if (i) out += ',';
    out += JsonString(host.TextUtf8(nFirstID + i));
  }
  return out + "]";
}

std::string JsonAllFields(CMemoryDialogHost& host) {
  return ",\"ai\":" + JsonFields(host, IDC_AI0, 32) + ",\"ao\":" + JsonFields(host, IDC_AO0, 8) +
         ",\"ao_set\":" + JsonFields(host, IDC_AO_SET0, 8) + ",\"di\":" + JsonFields(host, IDC_DI0, 8) +
         ",\"do\":" + JsonFields(host, IDC_DO0, 8) + ",\"do_set\":" + JsonFields(host, IDC_DO_SET0, 8) + "}\n";
}

// Types an option's value into its field, as a user would. A script must not
// scan with another value than it gave, so a value the field would change
// (cut to its length, stripped to digits) is refused, naming what the field
// would hold. True when refused.
bool TypeExactly(CMemoryDialogHost& host, int nID, const char* pszValue, const std::string& strOption) {
  host.Type(nID, pszValue);
  const std::string strHeld = host.TextUtf8(nID);
  if (strHeld == pszValue) return false;
  Usage((strOption + " " + JsonString(pszValue) + " is refused: the field would hold " + JsonString(strHeld)).c_str());
  return true;
}

// True when refused (the usage message is out).
bool TypeList(CMemoryDialogHost& host, int nFirstID, const char* text, const char* pszOption) {
  const std::vector<std::string> parts = SplitList(text);
  if (parts.size() > 8) {
    Usage((std::string(pszOption) + " takes at most 8 values").c_str());
    return true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string strName = std::string(pszOption) + " value " + std::to_string(i + 1);
    if (TypeExactly(host, nFirstID + static_cast<int>(i), parts[i].c_str(), strName)) return true;
  }
  return false;
}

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

void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
  SRunContext& ctx = *static_cast<SRunContext*>(pContext);
  CMemoryDialogHost& host = *ctx.pHost;
  const double exchangeMs = static_cast<double>(report.nExchangeUs) / 1000.0;
  const bool bFirst = report.nCycle == 1;
  const double periodMs = bFirst ? 0 : static_cast<double>(report.nCycleStartUs - ctx.nPreviousStartUs) / 1000.0;
  ctx.nPreviousStartUs = report.nCycleStartUs;

  if (ctx.pOptions->bJson) {
    char head[256];
    std::snprintf(
        head, sizeof head,
        "{\"cycle\":%u,\"tx\":%u,\"ok\":%u,\"comm_error\":%s,\"exchange_ms\":%.3f,\"period_ms\":", report.nCycle,
        g_sendCount.load(), g_goodReplyCount.load(), g_commError.load() ? "true" : "false", exchangeMs);
    std::string line = head;
    if (bFirst) {
      line += "null";
    } else {
      char period[32];
      std::snprintf(period, sizeof period, "%.3f", periodMs);
      line += period;
    }
    line += ctx.report.TakeJsonMembers();
    line += JsonAllFields(host);
    std::fputs(line.c_str(), stdout);
  } else {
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
    if (ctx.bTerminal && ctx.nLinesDrawn > 0) out += "\x1b[" + std::to_string(ctx.nLinesDrawn) + "F\x1b[J";
    for (const auto& l : lines) out += l + "\n";
    if (!ctx.bTerminal) out += "\n";
    ctx.nLinesDrawn = static_cast<int>(lines.size());
    std::fputs(out.c_str(), stdout);
  }
  std::fflush(stdout);
  ctx.csv.Append(ctx.report.TakeCsvRows());
  ctx.nCyclesDone = report.nCycle;
  ctx.nSentAtLastCycle = g_sendCount.load();

  // The click that ends the scan, made while the worker is about to wait.
  if (ctx.pOptions->nCycles > 0 && static_cast<long>(report.nCycle) >= ctx.pOptions->nCycles) dialog.OnStartStop();
}

// The counters once more after Ctrl-C, with what the interrupted cycle did.
void PrintInterrupted(CMemoryDialogHost& host, const SRunContext& ctx) {
  const uint32_t nSent = g_sendCount.load();
  const uint32_t nPartial = nSent - ctx.nSentAtLastCycle;
  char head[256];
  if (ctx.pOptions->bJson) {
    std::snprintf(head, sizeof head,
                  "{\"interrupted\":true,\"cycles\":%u,\"partial_exchanges\":%u,\"tx\":%u,\"ok\":%u,"
                  "\"comm_error\":%s",
                  ctx.nCyclesDone, nPartial, nSent, g_goodReplyCount.load(), g_commError.load() ? "true" : "false");
    std::fputs((head + JsonAllFields(host)).c_str(), stdout);
  } else {
    std::snprintf(head, sizeof head, "interrupted after %u cycles and %u exchanges  sent %u  good %u  %s\n",
                  ctx.nCyclesDone, nPartial, nSent, g_goodReplyCount.load(), g_commError.load() ? "COMM ERROR" : "ok");
    std::fputs(head, stdout);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  SOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitGood;
    }
    if (arg == "--version") {
      std::puts("lindrel-cli " MB_VERSION_TEXT);
      return kExitGood;
    }
    if (arg == "--json") {
      options.bJson = true;
      continue;
    }
    if (arg == "--trace") {
      options.bTrace = true;
      continue;
    }
    if (arg == "--frame-end") {
      options.bFrameEnd = true;
      continue;
    }
    const char** ppTarget = nullptr;
    const char* pszCycles = nullptr;
    const char* pszResponseTimeout = nullptr;
    if (arg == "--interface")
      ppTarget = &options.pszInterface;
    else if (arg == "--com")
      ppTarget = &options.pszCom;
    else if (arg == "--baud")
      ppTarget = &options.pszBaud;
    else if (arg == "--parity")
      ppTarget = &options.pszParity;
    else if (arg == "--data-bits")
      ppTarget = &options.pszDataBits;
    else if (arg == "--stop-bits")
      ppTarget = &options.pszStopBits;
    else if (arg == "--ip")
      ppTarget = &options.pszIp;
    else if (arg == "--tcp-port")
      ppTarget = &options.pszTcpPort;
    else if (arg == "--address")
      ppTarget = &options.pszAddress;
    else if (arg == "--interval")
      ppTarget = &options.pszInterval;
    else if (arg == "--ao-set")
      ppTarget = &options.pszAoSet;
    else if (arg == "--do-set")
      ppTarget = &options.pszDoSet;
    else if (arg == "--cycles")
      ppTarget = &pszCycles;
    else if (arg == "--csv")
      ppTarget = &options.pszCsv;
    else if (arg == "--response-timeout-ms")
      ppTarget = &pszResponseTimeout;
    else if (arg == "--tcp-framing")
      ppTarget = &options.pszTcpFraming;
    else
      return Usage(("unknown option " + arg).c_str());
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    *ppTarget = argv[++i];
    if (pszCycles && !ParseCount(pszCycles, options.nCycles)) return Usage("--cycles needs a positive number");
    if (pszResponseTimeout &&
        (!ParseCount(pszResponseTimeout, options.nResponseTimeoutMs) || options.nResponseTimeoutMs > 60000))
      return Usage("--response-timeout-ms needs a number of 1 to 60000");
  }
  // Without frame ends the read lasts its fixed window: a time-out would change nothing.
  if (options.nResponseTimeoutMs && !options.bFrameEnd) return Usage("--response-timeout-ms needs --frame-end");
  if (options.pszTcpFraming && std::strcmp(options.pszTcpFraming, "mbap") != 0 &&
      std::strcmp(options.pszTcpFraming, "rtu") != 0)
    return Usage((std::string("--tcp-framing takes mbap or rtu, not ") + options.pszTcpFraming).c_str());
  if (options.pszTcpFraming && std::strcmp(options.pszTcpFraming, "rtu") == 0) g_tcpFraming = TcpFraming::Rtu;
  if (options.bFrameEnd) g_serialReadMode = SerialReadMode::FrameEnd;
  if (options.nResponseTimeoutMs) g_nResponseTimeoutMs = static_cast<uint32_t>(options.nResponseTimeoutMs);

  CModTestDlg dialog;
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dialog);
  AfxSetMainWnd(&dialog);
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

  struct SListOption {
    const char* pszValue;
    int nID;
    const char* pszName;
  } lists[] = {{options.pszInterface, IDC_INTERFACE, "--interface"},
               {options.pszCom, IDC_COM_PORT, "--com"},
               {options.pszBaud, IDC_BAUD, "--baud"},
               {options.pszParity, IDC_PARITY, "--parity"},
               {options.pszDataBits, IDC_DATA_BITS, "--data-bits"},
               {options.pszStopBits, IDC_STOP_BITS, "--stop-bits"}};
  for (const auto& list : lists) {
    if (list.pszValue && !SelectByText(host, list.nID, list.pszValue))
      return Usage((std::string(list.pszName) + " does not offer " + list.pszValue).c_str());
  }
  if (options.pszIp) {
    uint32_t dwAddress = 0;
    if (!ParseIp(options.pszIp, dwAddress)) return Usage("--ip needs four numbers 0..255, as A.B.C.D");
    host.SetItemAddress(IDC_MODULE_IP, dwAddress);
  }
  if (options.pszTcpPort && TypeExactly(host, IDC_TCP_PORT, options.pszTcpPort, "--tcp-port")) return kExitUsage;
  if (options.pszAddress && TypeExactly(host, IDC_MODULE_ADDR, options.pszAddress, "--address")) return kExitUsage;
  if (options.pszInterval && TypeExactly(host, IDC_SCAN_INTERVAL, options.pszInterval, "--interval")) return kExitUsage;
  if (options.pszAoSet && TypeList(host, IDC_AO_SET0, options.pszAoSet, "--ao-set")) return kExitUsage;
  if (options.pszDoSet && TypeList(host, IDC_DO_SET0, options.pszDoSet, "--do-set")) return kExitUsage;

  SRunContext context;
  context.pHost = &host;
  context.pOptions = &options;
#ifdef _WIN32
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // No redrawn status lines on a Windows console: one line per cycle.
#else
  if (pipe2(g_wakePipe, O_CLOEXEC) != 0) return kExitNoChannel;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  context.bTerminal = isatty(STDOUT_FILENO) != 0;
#endif
  if (options.bJson) context.bTerminal = false;
  context.nSentAtLastCycle = g_sendCount.load();
  if (options.pszCsv && context.csv.Open(options.pszCsv)) {
    std::fprintf(stderr, "lindrel-cli: --csv %s: %s\n", options.pszCsv, std::strerror(errno));
    return kExitUsage;
  }
  context.report.SetTrace(options.bTrace ? stderr : nullptr);
  context.report.SetCollectCsv(options.pszCsv != nullptr);
  SetScanCycleObserver(OnCycle, &context);
  SetExchangeObserver(CExchangeReport::Observe, &context.report);

  host.Click(IDC_START_STOP);
  bool bClicked = false;
  while (g_scanState.load() != ScanState::Idle) {
    if (WaitInterrupt(20) && !bClicked) {
      bClicked = true;
      std::fputs("lindrel-cli: stopping after the exchange under way (Ctrl-C again ends at once)\n", stderr);
      host.Click(IDC_START_STOP);  // Ctrl-C: the stop button
    }
  }
  SetScanCycleObserver(nullptr, nullptr);
  SetExchangeObserver(nullptr, nullptr);
  // The exchanges of an interrupted cycle are rows too.
  context.csv.Append(context.report.TakeCsvRows());
  context.csv.Close();
  // The summary comes before the counters of an interrupted scan, which stay
  // the last line.
  if (g_lastScanEnd.load() != ScanEnd::OpenFailed) {
    std::FILE* pSummary = options.bJson ? stderr : stdout;
    std::fputs(context.report.Summary().c_str(), pSummary);
    std::fflush(pSummary);
  }
  if (bClicked) PrintInterrupted(host, context);

  switch (g_lastScanEnd.load()) {
    case ScanEnd::OpenFailed:
    case ScanEnd::AddressRefused:
      return kExitNoChannel;
    default:
      return g_commError.load() ? kExitBad : kExitGood;
  }
}
