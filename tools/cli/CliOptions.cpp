/*
 * Turns the command line into an SOptions and produces the help text, both from the single table
 * kOptions. ParseOptions looks each argument up with FindRow and writes through the row's member
 * pointer, so a new option needs a member in SOptions and a row here but no new parsing code.
 * UsageText walks the same rows in order and lays each out with UsageRow. Checks that involve two
 * options, or a fixed set of words, run after the loop, once the whole command line has been read.
 * Refusals go through UsageError to stderr.
 */
#include "CliOptions.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The values index kSectionHeadings, so both lists must keep the same order.
enum class ESection { kSettings, kSerialReads, kRun };

// One option: how it is named and described, and what it sets. A row sets one
// of: a text (kept as given, checked where it is typed into the window), a
// switch, or a count (a whole number from 1 to nMaxCount, else pszBadCount).
// --help and --version set nothing: they answer at once.
struct SOptionRow {
  ESection section;
  const char* pszName;
  const char* pszArgument;  // nullptr: takes no value
  // Continuation lines are indented under the first. A help that is only a
  // default in parentheses stands in the column of defaults; a head past the
  // help column starts its help with the gap it wants.
  const char* pszHelp;
  // Pointers to members of SOptions, applied with options.*p. A null pointer means the row is not
  // of that kind; ParseOptions tests the switch first, because a switch takes no value and must
  // not consume the next argument.
  const char* SOptions::*pText = nullptr;
  bool SOptions::*pSwitch = nullptr;
  long SOptions::*pCount = nullptr;
  // Read only where pCount is set. Such a row must give a limit, since the default of 0 would
  // refuse every count, and a pszBadCount, which becomes the message.
  long nMaxCount = 0;
  const char* pszBadCount = nullptr;
  // Anything but kRun makes ParseOptions return this value as soon as it meets the option.
  EParsed answer = EParsed::kRun;  // kHelp, kVersion: ends the parsing
  const char* pszAlias = nullptr;
};

// The order here is the order of the help text. Rows of one section must stay together, because
// UsageText prints a heading whenever the section changes and would repeat it for a stray row.
// Designated initializers must follow the order of the members in SOptionRow.
const SOptionRow kOptions[] = {
    {.section = ESection::kSettings,
     .pszName = "--interface",
     .pszArgument = "TCP_CLIENT|TCP_SERVER|RS232/RS485",
     .pszHelp = "(RS232/RS485)",
     .pText = &SOptions::pszInterface},
    {.section = ESection::kSettings,
     .pszName = "--com",
     .pszArgument = "COMn",
     .pszHelp = "serial port COM1..COM15 (COM3); COMn opens the device\n"
                "named by $LINDREL_COMn, else /dev/ttyS{n-1}",
     .pText = &SOptions::pszCom},
    {.section = ESection::kSettings,
     .pszName = "--baud",
     .pszArgument = "38400|19200|9600|4800|2400|1200",
     .pszHelp = "(9600)",
     .pText = &SOptions::pszBaud},
    {.section = ESection::kSettings,
     .pszName = "--parity",
     .pszArgument = "ODD|EVEN|NONE",
     .pszHelp = "(NONE)",
     .pText = &SOptions::pszParity},
    {.section = ESection::kSettings,
     .pszName = "--data-bits",
     .pszArgument = "7|8",
     .pszHelp = "(8)",
     .pText = &SOptions::pszDataBits},
    {.section = ESection::kSettings,
     .pszName = "--stop-bits",
     .pszArgument = "1|2",
     .pszHelp = "(1)",
     .pText = &SOptions::pszStopBits},
    {.section = ESection::kSettings,
     .pszName = "--ip",
     .pszArgument = "A.B.C.D",
     .pszHelp = "module IP address for TCP_CLIENT (192.168.1.75)",
     .pText = &SOptions::pszIp},
    {.section = ESection::kSettings,
     .pszName = "--tcp-port",
     .pszArgument = "TEXT",
     .pszHelp = "module port, or the port to listen on (502); a\n"
                "TCP_SERVER tells the port it listens on in a line\n"
                "\"lindrel-cli: listening on port N\" on stderr (the\n"
                "system's choice for 0)",
     .pText = &SOptions::pszTcpPort},
    {.section = ESection::kSettings,
     .pszName = "--tcp-framing",
     .pszArgument = "mbap|rtu",
     .pszHelp = "  what TCP_CLIENT and TCP_SERVER carry: Modbus TCP\n"
                "frames (mbap), or Modbus RTU frames with their CRC\n"
                "and no header (rtu), as a serial device server or a\n"
                "DTU passes a module's serial line through; RTU\n"
                "replies are read to their frame's end within 200 ms\n"
                "and judged as on the serial line (mbap)",
     .pText = &SOptions::pszTcpFraming},
    {.section = ESection::kSettings,
     .pszName = "--address",
     .pszArgument = "TEXT",
     .pszHelp = "module address 0..255 (1)",
     .pText = &SOptions::pszAddress},
    {.section = ESection::kSettings,
     .pszName = "--interval",
     .pszArgument = "TEXT",
     .pszHelp = "scan interval in ms, at least 10 (10)",
     .pText = &SOptions::pszInterval},
    {.section = ESection::kSettings,
     .pszName = "--ao-set",
     .pszArgument = "v0,...,v7",
     .pszHelp = "analog output set fields; an empty entry leaves the\n"
                "field empty, which writes back what was read",
     .pText = &SOptions::pszAoSet},
    {.section = ESection::kSettings,
     .pszName = "--do-set",
     .pszArgument = "b0,...,b7",
     .pszHelp = "digital output set fields, likewise",
     .pText = &SOptions::pszDoSet},
    {.section = ESection::kSerialReads,
     .pszName = "--frame-end",
     .pszArgument = nullptr,
     .pszHelp = "end each read as soon as the reply is whole (its\n"
                "expected length, or 5 bytes for an exception), or\n"
                "when a started reply falls silent for 30 ms (3.5\n"
                "characters where that is longer; while the bytes so\n"
                "far are a correct beginning of the reply, a silence\n"
                "of the response time-out), instead of always reading\n"
                "for 150 ms; a cycle then takes about the line's own\n"
                "time. After a read that ended cut or wrong, the line\n"
                "is let fall silent for the gap (at most the response\n"
                "time-out) before the next request; what came then\n"
                "counts as discarded before that request",
     .pSwitch = &SOptions::bFrameEnd},
    {.section = ESection::kSerialReads,
     .pszName = "--response-timeout-ms",
     .pszArgument = "N",
     .pszHelp = "   with --frame-end: how long to wait for a\n"
                "reply's first byte after the request has left the\n"
                "line, 1..60000 (150)",
     .pCount = &SOptions::nResponseTimeoutMs,
     .nMaxCount = 60000,
     .pszBadCount = "--response-timeout-ms needs a number of 1 to 60000"},
    {.section = ESection::kRun,
     .pszName = "--cycles",
     .pszArgument = "N",
     .pszHelp = "stop after N complete cycles (as a click on the stop\n"
                "button during the wait after the Nth cycle would);\n"
                "without it the scan runs until Ctrl-C, which acts as\n"
                "that click: the exchange under way completes, then\n"
                "the counters are printed once more. A second Ctrl-C\n"
                "ends the program at once (status 130)",
     .pCount = &SOptions::nCycles,
     .nMaxCount = LONG_MAX,
     .pszBadCount = "--cycles needs a positive number"},
    {.section = ESection::kRun,
     .pszName = "--json",
     .pszArgument = nullptr,
     .pszHelp = "one JSON object per completed cycle on stdout:\n"
                "cycle, tx, ok, comm_error, exchange_ms, period_ms\n"
                "(null for the first), ai (32), ao, ao_set, di, do,\n"
                "do_set (8 each; \"\" for an empty field); after\n"
                "Ctrl-C one last object with \"interrupted\":true,\n"
                "cycles (complete ones), partial_exchanges (those of\n"
                "the interrupted cycle, 0 to 6), tx, ok, comm_error\n"
                "and the fields. Every cycle's object also holds\n"
                "exchanges (six objects: row 0-5, function, verdict,\n"
                "exception (0 for none), rtt_ms, stale (replies to\n"
                "earlier requests dropped), discarded_bytes (found\n"
                "waiting before the request), framing (rtu or\n"
                "mbap)) and counts (exchanges and one count per\n"
                "verdict since the scan began)",
     .pSwitch = &SOptions::bJson},
    {.section = ESection::kRun,
     .pszName = "--trace",
     .pszArgument = nullptr,
     .pszHelp = "every frame as a line on stderr as it happens: ms\n"
                "since the scan began, the row, 发送 or 接收, the\n"
                "bytes in hex, and for a reply its verdict (正常,\n"
                "无应答, ... as the monitor window words them) and\n"
                "round trip; first a line with the framing (帧格式\n"
                "Modbus RTU or 帧格式 Modbus TCP)",
     .pSwitch = &SOptions::bTrace},
    {.section = ESection::kRun,
     .pszName = "--csv",
     .pszArgument = "FILE",
     .pszHelp = "appends one row per exchange to FILE (a header line\n"
                "first when FILE is empty), flushed after each cycle;\n"
                "a failed write (a full disk) or a removed FILE is\n"
                "reported once on stderr and the scan goes on (rows\n"
                "are no longer written once FILE is removed)",
     .pText = &SOptions::pszCsv},
    {.section = ESection::kRun,
     .pszName = "--help",
     .pszArgument = nullptr,
     .pszHelp = "",
     .answer = EParsed::kHelp,
     .pszAlias = "-h"},
    {.section = ESection::kRun,
     .pszName = "--version",
     .pszArgument = nullptr,
     .pszHelp = "prints \"lindrel-cli VERSION\"",
     .answer = EParsed::kVersion},
};

// Ends with a single line break; UsageText puts the empty line before each heading itself.
const char kIntro[] =
    "usage: lindrel-cli [options]\n"
    "\n"
    "Scans one Modbus I/O module as Lindrel does, without a window: every cycle\n"
    "reads 32 input registers, reads and writes 8 holding registers, reads 8\n"
    "discrete inputs, reads and writes 8 coils.\n";

// Each section's heading, in the order of ESection.
const char* const kSectionHeadings[] = {
    "Settings (defaults as in Lindrel's window; values are typed into the\n"
    "window's fields, so the same checks and messages apply; a value that a\n"
    "field would change as it is typed, such as --address 1234 (the field keeps\n"
    "three digits) or --interval 1.5 (digits only), is refused with status 64):\n",
    "Serial reads (RS232/RS485 only; over TCP a read always ends with its frame):\n",
    "Run:\n",
};

const char kOutro[] =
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

// Where help text starts, counted in characters from the left edge. "  --com COMn" takes 12, so 10
// spaces follow.
constexpr size_t kHelpColumn = 22;
// Far enough right for the longest head that has only a default: "  --interface
// TCP_CLIENT|TCP_SERVER|RS232/RS485" takes 47 characters, which leaves three spaces. A longer list
// of choices would need a larger column.
constexpr size_t kDefaultColumn = 50;

// Builds the head from name and argument, pads it to the column its help belongs in, and indents
// each further help line. An alias such as -h is not shown.
std::string UsageRow(const SOptionRow& row) {
  std::string line = std::string("  ") + row.pszName;
  if (row.pszArgument) line += std::string(" ") + row.pszArgument;
  const std::string help = row.pszHelp;
  // Also keeps front() and back() below from being called on an empty string, which is undefined.
  if (help.empty()) return line + "\n";
  // "(9600)" qualifies. A text that merely ends with its default, such as "module address 0..255
  // (1)", does not begin with a parenthesis and goes to the help column.
  const bool bDefaultOnly = help.front() == '(' && help.back() == ')' && help.find('\n') == std::string::npos;
  const size_t nColumn = bDefaultOnly ? kDefaultColumn : kHelpColumn;
  // A head that already reaches the column gets no padding. "  --response-timeout-ms N" takes 25
  // characters, which is why its help text begins with three spaces of its own.
  if (line.size() < nColumn) line.append(nColumn - line.size(), ' ');
  for (const char c : help) {
    line += c;
    // Continuation lines go to the help column even when the head ran past it.
    if (c == '\n') line.append(kHelpColumn, ' ');
  }
  return line + "\n";
}

// Accepts a whole decimal number above 0. "12x" fails because end stops at the x, "" fails on
// *text, and "0" and "-5" fail on the sign test. strtol holds a number too large for a long at
// LONG_MAX; the upper limit is the caller's check. nValue is written even when the result is
// false.
bool ParseCount(const char* text, long& nValue) {
  char* end = nullptr;
  nValue = std::strtol(text, &end, 10);
  return *text && end && *end == '\0' && nValue > 0;
}

// Compares whole names only, so neither an abbreviation nor "--com=COM3" is found. The returned
// pointer leads into the constant table and stays valid for the whole run; nullptr means unknown.
const SOptionRow* FindRow(const std::string& arg) {
  for (const SOptionRow& row : kOptions) {
    if (arg == row.pszName || (row.pszAlias && arg == row.pszAlias)) return &row;
  }
  return nullptr;
}

}  // namespace

std::string UsageText() {
  std::string text = kIntro;
  bool bFirst = true;
  // Value-initialized to kSettings, which is also the section of the first row. Without bFirst the
  // first heading would therefore be left out.
  ESection section{};
  for (const SOptionRow& row : kOptions) {
    if (bFirst || row.section != section) {
      text += "\n";
      text += kSectionHeadings[static_cast<int>(row.section)];
      section = row.section;
      bFirst = false;
    }
    text += UsageRow(row);
  }
  return text + "\n" + kOutro;
}

// The return value lets a caller end with the usage status in one statement; ParseOptions ignores
// it and reports kRefused instead.
int UsageError(const std::string& strWhy) {
  std::fprintf(stderr, "lindrel-cli: %s\n(see lindrel-cli --help)\n", strWhy.c_str());
  return kExitUsage;
}

// Text values are stored as pointers into argv, not copied, so argv must outlive options. An
// option given twice keeps its last value. After a refusal, options holds whatever was set before
// it, and is not meant to be used.
EParsed ParseOptions(int argc, char** argv, SOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const SOptionRow* pRow = FindRow(arg);
    if (!pRow) {
      UsageError("unknown option " + arg);
      return EParsed::kRefused;
    }
    // Returns at once, so "--help --bogus" shows the help while "--bogus --help" is refused; the
    // checks after the loop are skipped too.
    if (pRow->answer != EParsed::kRun) return pRow->answer;
    if (pRow->pSwitch) {
      options.*pRow->pSwitch = true;
      continue;
    }
    // Only the end of the command line counts as a missing value. The next argument is taken as it
    // stands, even if it looks like an option: "--csv --json" names a file "--json".
    if (i + 1 >= argc) {
      UsageError("missing value for " + arg);
      return EParsed::kRefused;
    }
    const char* pszValue = argv[++i];
    if (pRow->pText) options.*pRow->pText = pszValue;
    // ParseCount has to come first, since it stores the number that is then compared with the
    // limit: 60001 for --response-timeout-ms parses well and is refused only by nMaxCount.
    if (pRow->pCount && (!ParseCount(pszValue, options.*pRow->pCount) || options.*pRow->pCount > pRow->nMaxCount)) {
      UsageError(pRow->pszBadCount);
      return EParsed::kRefused;
    }
  }
  // Without frame ends the read lasts its fixed window: a time-out would change nothing.
  if (options.nResponseTimeoutMs && !options.bFrameEnd) {
    // Tested after the loop so that the two options may come in either order.
    UsageError("--response-timeout-ms needs --frame-end");
    return EParsed::kRefused;
  }
  if (options.pszTcpFraming && std::strcmp(options.pszTcpFraming, "mbap") != 0 &&
      std::strcmp(options.pszTcpFraming, "rtu") != 0) {
    // Unlike the other texts, this one is checked here, by exact comparison, so "RTU" is refused.
    // A null pointer means the option was not given and passes.
    UsageError(std::string("--tcp-framing takes mbap or rtu, not ") + options.pszTcpFraming);
    return EParsed::kRefused;
  }
  // Members still null or 0 at this point were not given; choosing their defaults is left to the
  // code that uses them.
  return EParsed::kRun;
}
