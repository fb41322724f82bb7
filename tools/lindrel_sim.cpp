// lindrel-sim: a simulated I/O module for trying out and testing the module
// tester without hardware. It answers the tester's six requests from a small
// data map over a serial line, a pseudo-terminal or Modbus TCP, and can be told
// to answer late, not at all, or wrongly.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ipv4.h"
#include "ProjectVersion.h"
#include "SerialSettings.h"
#include "lindrel_sim_io.h"

namespace {

constexpr int kExitUsage = 64;

// The ranges and defaults named here are written out by hand. A changed limit or default in the
// parsing below needs the same change in this text.
const char kUsage[] =
    "usage: lindrel-sim CHANNEL [options]\n"
    "\n"
    "A simulated Modbus I/O module: 32 input registers, 8 holding registers,\n"
    "8 discrete inputs and 8 coils, each from address 0.\n"
    "\n"
    "Channel (exactly one):\n"
    "  --rtu DEVICE               Modbus RTU on a serial device\n"
    "  --pty LINK                 Modbus RTU on a new pseudo-terminal whose name is\n"
    "                             linked at LINK (removed again on exit)\n"
    "  --tcp-listen [HOST:]PORT   Modbus TCP server; HOST (an IPv4 address or\n"
    "                             localhost) defaults to 127.0.0.1, PORT 0 picks a\n"
    "                             free port\n"
    "  --tcp-connect HOST:PORT    Modbus TCP, dialing a tester that listens; retries\n"
    "                             every 200 ms and redials after the connection ends\n"
    "  --tcp-framing mbap|rtu     what --tcp-listen and --tcp-connect carry: Modbus\n"
    "                             TCP frames (mbap, the default), or Modbus RTU\n"
    "                             frames with their CRC and no header (rtu), as a\n"
    "                             module behind a serial device server or a DTU;\n"
    "                             requests are found by length and CRC, and bytes\n"
    "                             that cannot begin one are dropped\n"
    "\n"
    "Serial line (--rtu and --pty; a pty takes the format but ignores it):\n"
    "  --baud N                   1200 to 115200, default 9600\n"
    "  --parity ODD|EVEN|NONE     default NONE\n"
    "  --data-bits 7|8            default 8\n"
    "  --stop-bits 1|2            default 1\n"
    "  --line BAUD[,DPS]          the same settings in one, such as 9600,8E1\n"
    "                             (D 7|8, P N|O|E, S 1|2; BAUD alone is 8N1), and\n"
    "                             answers paced as on a real line: each byte at\n"
    "                             the character time (start, data, parity and stop\n"
    "                             bits), the first one not before the request could\n"
    "                             have ended on the wire\n"
    "  --turnaround-ms N          think time from the end of the request to the\n"
    "                             first answer byte, default 0\n"
    "  --burst-ms N               hand answer bytes over in bursts N ms apart, as a\n"
    "                             USB serial adapter's latency timer does\n"
    "  --gap-after N,MS[,K]       pause MS ms after the Nth byte of the first\n"
    "                             answer, or of every Kth answer\n"
    "  --full-duplex              listen while answering (RS-232, four-wire\n"
    "                             RS-422/485): a request heard during an answer\n"
    "                             is answered after it instead of being ignored\n"
    "A request ends at a silence longer than 3.5 character times of these\n"
    "settings (1750 us above 19200 baud), measured between the arrival times of\n"
    "its bytes; bytes that are no valid frame by then are dropped, never joined\n"
    "with later ones. Unless --full-duplex, while it answers the module does not\n"
    "listen.\n"
    "\n"
    "Module:\n"
    "  --address N                slave address / unit identifier, 1 to 255,\n"
    "                             default 1; requests to other addresses get no\n"
    "                             answer. On a serial line broadcasts (0) are\n"
    "                             applied silently; over TCP units 0 and 255\n"
    "                             address the module itself and are answered\n"
    "\n"
    "Quantities of 0 or above the function's maximum (2000 bits, 125 registers;\n"
    "1968 coils, 123 registers written) get exception 03, ranges outside the map\n"
    "02, functions other than 01 to 06, 0F and 10 exception 01.\n"
    "  --animate                  moving values instead of fixed ones\n"
    "\n"
    "Faults (N counts answered requests, from 1):\n"
    "  --delay-ms N               answer N ms late\n"
    "  --drop-every N             leave every Nth request unanswered\n"
    "  --exception-every N[,CODE] answer every Nth request with exception CODE\n"
    "                             (1 to 255, default 4), after carrying it out\n"
    "  --bad-crc-every N          corrupt every Nth answer (RTU: its CRC; TCP: its\n"
    "                             last byte)\n"
    "  --wrong-address-every N    answer every Nth request from address + 1\n"
    "\n"
    "Output:\n"
    "  --quiet                    no notices on stderr\n"
    "  --verbose                  every request and answer in hex on stderr\n"
    "  --help                     this text\n"
    "  --version                  prints \"lindrel-sim VERSION\"\n"
    "\n"
    "Fixed values (without --animate): input register i = 100 + i, holding\n"
    "registers 0, discrete inputs 1,0,1,0,0,1,0,1 (input 0 first), coils 0.\n"
    "With --animate: input register 0 counts tenths of seconds, 1 seconds,\n"
    "2 is a sine wave 0..1000 (20 s), 3 a ramp 0..4095 (10 s), 4 the answer\n"
    "count, 8..15 read back holding registers 0..7; discrete inputs 0..6\n"
    "follow coils 0..6 and input 7 blinks.\n"
    "\n"
    "Once the channel is up one line goes to stdout, such as\n"
    "  lindrel-sim: listening on 127.0.0.1:40123\n"
    "  lindrel-sim: pty /dev/pts/5 linked at /tmp/com1\n"
    "and on a serial line a last one when it ends, telling how many answers went\n"
    "out and how far their bytes fell behind the line's schedule (a loaded\n"
    "machine stalls the simulator too):\n"
    "  lindrel-sim: answers 120, bytes late 0, latest by 310 us\n"
    "A byte counts as late more than 1 ms behind its time.\n"
    "SIGINT or SIGTERM ends it with status 0; 1 means the channel failed, 64 a\n"
    "usage error.\n";

// Reads a whole decimal number in [nMin, nMax]; true on failure.
bool ParseNumber(const char* pszText, unsigned long nMin, unsigned long nMax, unsigned long& nValue) {
  // strtoul by itself would skip leading blanks and accept a sign, turning "-1" into a huge
  // number. Asking for a digit first rules that out, and an empty string too.
  if (pszText == nullptr || *pszText < '0' || *pszText > '9') return true;
  char* pszEnd = nullptr;
  // strtoul reports an overflow through errno but does not clear it on success, so an old error
  // would otherwise look like a new one.
  errno = 0;
  nValue = std::strtoul(pszText, &pszEnd, 10);
  // Text left after the digits, as in "12x", is a failure. nValue has been written by now even
  // when it is out of range, so a caller must look at the result before using it.
  return errno != 0 || *pszEnd != '\0' || nValue < nMin || nValue > nMax;
}

// "[HOST:]PORT" or "HOST:PORT"; true on failure.
bool ParseEndpoint(const std::string& strText, bool bHostRequired, CSimOptions& options) {
  const size_t nColon = strText.rfind(':');
  if (nColon == std::string::npos && bHostRequired) return true;
  const std::string strPort = nColon == std::string::npos ? strText : strText.substr(nColon + 1);
  if (nColon != std::string::npos) options.m_strHost = strText.substr(0, nColon);
  // The name is replaced by its address because the text goes to ParseIPv4 below, which reads
  // addresses; no name lookup takes place here.
  if (options.m_strHost == "localhost") options.m_strHost = "127.0.0.1";
  unsigned long nPort = 0;
  // Port 0 asks the system for a free port, which makes sense for listening but not for dialling.
  // bHostRequired is set for dialling, so it raises the lower limit to 1.
  if (ParseNumber(strPort.c_str(), bHostRequired ? 1 : 0, 65535, nPort)) return true;
  options.m_nPort = static_cast<uint16_t>(nPort);
  // A host that is no IPv4 address is refused here, for dialling as for
  // listening: read as an address it would have been 0.0.0.0, and a dial
  // would have gone to this machine.
  return options.m_strHost.empty() || ParseIPv4(options.m_strHost.c_str(), options.m_dwHost);
}

// "N,M" or "N,M,K" style lists: nMin to nMax whole numbers, each in
// [0, nLimit]; true on failure.
bool ParseList(const char* pszText, size_t nMin, size_t nMax, unsigned long nLimit, unsigned long* pValues,
               size_t& nCount) {
  std::string strRest = pszText;
  nCount = 0;
  // Cuts one item off the front in each round. For "12,500" the first round stores 12 and leaves
  // "500"; the second stores 500, finds no comma and ends with nCount at 2. Entries beyond nCount
  // are not written, so a caller can preset them with defaults.
  for (;;) {
    const size_t nComma = strRest.find(',');
    // Without a comma nComma is npos, and substr then takes the whole rest as the last item.
    const std::string strItem = strRest.substr(0, nComma);
    // The count is compared first, so that an item too many is refused before it could be written
    // behind the caller's nMax entries. An empty item, as in "5,", fails in ParseNumber.
    if (nCount == nMax || ParseNumber(strItem.c_str(), 0, nLimit, pValues[nCount])) return true;
    ++nCount;
    if (nComma == std::string::npos) break;
    strRest = strRest.substr(nComma + 1);
  }
  return nCount < nMin;
}

// Prints the two texts with nothing between them, so a message that is followed by an argument
// must bring its own trailing space. The status is returned for main to pass on.
int UsageError(const char* pszMessage, const char* pszArgument) {
  std::fprintf(stderr, "lindrel-sim: %s%s\n(see lindrel-sim --help)\n", pszMessage, pszArgument);
  return kExitUsage;
}

}  // namespace

// Collects the command line in options, then checks what depends on several options together, and
// last hands over to RunSimulator. The first error ends the run before a channel is opened. --help
// and --version act as soon as they are reached, so an error further left on the command line
// comes first.
int main(int argc, char** argv) {
  CSimOptions options;
  bool bLineTiming = false;  // an option that only a serial line can honour
  bool bTcpFraming = false;  // an option that only a TCP channel can honour
  for (int i = 1; i < argc; ++i) {
    const std::string strOption = argv[i];
    if (strOption == "--help" || strOption == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (strOption == "--version") {
      std::puts("lindrel-sim " MB_VERSION_TEXT);
      return 0;
    }
    // Options without a value are handled from here down to the check for a missing value, each
    // leaving with continue. A new one belongs in this group; further down it would take the next
    // argument as its value.
    if (strOption == "--animate") {
      options.m_bAnimate = true;
      continue;
    }
    if (strOption == "--quiet") {
      // --quiet and --verbose write the same field, so the later one on the command line counts.
      options.m_nVerbosity = 0;
      continue;
    }
    if (strOption == "--verbose") {
      options.m_nVerbosity = 2;
      continue;
    }
    if (strOption == "--full-duplex") {
      options.m_pacing.m_bFullDuplex = true;
      bLineTiming = true;
      continue;
    }
    // The option's name has not been looked up among those that take a value, so at the end of the
    // command line an unknown option and a missing value look the same. The message names both.
    if (i + 1 >= argc) return UsageError("missing value or unknown option ", strOption.c_str());
    // Takes the next argument whatever it looks like, even one that begins with dashes, and moves
    // i past it.
    const char* pszValue = argv[++i];
    unsigned long nValue = 0;
    // The branches below store what they parsed even when it is bad. The check at the end of the
    // loop body returns before such a value can be used.
    bool bBad = false;
    if (strOption == "--rtu" || strOption == "--pty" || strOption == "--tcp-listen" || strOption == "--tcp-connect") {
      // kNone means that no channel has been chosen yet. Naming the same channel twice is refused
      // as well.
      if (options.m_eChannel != EChannel::kNone) return UsageError("more than one channel: ", pszValue);
      options.m_strTarget = pszValue;
      if (strOption == "--rtu") {
        options.m_eChannel = EChannel::kRtu;
      } else if (strOption == "--pty") {
        options.m_eChannel = EChannel::kPty;
      } else {
        // Dialling needs a host and a port other than 0, so the same flag picks the channel and
        // tells ParseEndpoint to insist on both.
        const bool bConnect = strOption == "--tcp-connect";
        options.m_eChannel = bConnect ? EChannel::kTcpConnect : EChannel::kTcpListen;
        bBad = ParseEndpoint(pszValue, bConnect, options);
      }
      // Catches an empty device or link name for --rtu and --pty. For the TCP channels
      // ParseEndpoint has already refused an empty text.
      bBad = bBad || *pszValue == '\0';
    } else if (strOption == "--tcp-framing") {
      bBad = std::strcmp(pszValue, "mbap") != 0 && std::strcmp(pszValue, "rtu") != 0;
      options.m_eTcpTransport = std::strcmp(pszValue, "rtu") == 0 ? ETransport::kRtu : ETransport::kTcp;
      // Remembers that the option was given, not its value: an explicit "mbap" equals the
      // documented default, yet must still be refused on a serial line.
      bTcpFraming = true;
    } else if (strOption == "--baud") {
      // A rough range that keeps the number within 32 bits. Whether the line can run at this rate
      // is decided by RefusesLineSettings after the loop.
      bBad = ParseNumber(pszValue, 1, 4000000, nValue);
      options.m_serial.nBaudRate = static_cast<uint32_t>(nValue);
    } else if (strOption == "--parity") {
      bBad = ParseParity(pszValue, options.m_serial.parity);
    } else if (strOption == "--data-bits") {
      bBad = ParseNumber(pszValue, 7, 8, nValue);
      options.m_serial.nDataBits = static_cast<uint8_t>(nValue);
    } else if (strOption == "--stop-bits") {
      bBad = ParseNumber(pszValue, 1, 2, nValue);
      options.m_serial.nStopBits = static_cast<uint8_t>(nValue);
    } else if (strOption == "--line") {
      // Writes to the same settings as --baud, --parity, --data-bits and --stop-bits, so where
      // they overlap the later option counts.
      bBad = ParseLineSettings(pszValue, options.m_serial);
      // Pacing is switched on here and not by --baud, which sets the rate but leaves answers
      // unpaced.
      options.m_pacing.m_bPaced = true;
      bLineTiming = true;
    } else if (strOption == "--turnaround-ms" || strOption == "--burst-ms") {
      bBad = ParseNumber(pszValue, 0, 60000, nValue);
      // Both options share one range and one conversion; the reference picks the field. The
      // largest value, 60000 ms, becomes 60000000 us and fits 32 bits.
      uint32_t& nUs = strOption == "--burst-ms" ? options.m_pacing.m_nBurstUs : options.m_pacing.m_nTurnaroundUs;
      nUs = static_cast<uint32_t>(nValue) * 1000u;
      bLineTiming = true;
    } else if (strOption == "--gap-after") {
      // The third value stays 0 when K is left out, which stands for a pause in the first answer
      // alone. "12,500" thus gives 12 bytes, 500000 us and 0.
      unsigned long arrValues[3] = {0, 0, 0};
      size_t nCount = 0;
      // ParseList has one limit for all items, so the tighter rules follow it: N counts from 1,
      // and MS ends at 60000 as for the other times. A K typed as 0 is refused, since it could not
      // be told from one left out; nCount shows which it was.
      bBad = ParseList(pszValue, 2, 3, 1000000, arrValues, nCount) || arrValues[0] == 0 || arrValues[1] > 60000 ||
             (nCount == 3 && arrValues[2] == 0);
      options.m_pacing.m_nGapAfter = static_cast<uint32_t>(arrValues[0]);
      options.m_pacing.m_nGapUs = static_cast<uint32_t>(arrValues[1]) * 1000u;
      options.m_pacing.m_nGapEvery = static_cast<uint32_t>(arrValues[2]);
      bLineTiming = true;
    } else if (strOption == "--exception-every") {
      // The second entry is preset to the default exception code. "10" leaves it at 4, while
      // "10,2" replaces it with 2.
      unsigned long arrValues[2] = {0, 4};
      size_t nCount = 0;
      // The limit given to ParseList suits the count, not the code, which must fit one byte and
      // not be 0. So 256 is refused here instead of being cut to 0 by the cast below.
      bBad = ParseList(pszValue, 1, 2, 1000000000, arrValues, nCount) || arrValues[1] == 0 || arrValues[1] > 255;
      options.m_faults.m_nExceptionEvery = static_cast<uint32_t>(arrValues[0]);
      options.m_faults.m_nExceptionCode = static_cast<uint8_t>(arrValues[1]);
    } else if (strOption == "--address") {
      // Address 0 is left out because Modbus uses it for broadcasts on a serial line.
      bBad = ParseNumber(pszValue, 1, 255, nValue);
      options.m_nAddress = static_cast<uint8_t>(nValue);
    } else if (strOption == "--delay-ms") {
      bBad = ParseNumber(pszValue, 0, 600000, nValue);
      // Stays in milliseconds, unlike the pacing times above, which are converted to microseconds.
      options.m_faults.m_nDelayMs = static_cast<uint32_t>(nValue);
    } else if (strOption == "--drop-every" || strOption == "--bad-crc-every" || strOption == "--wrong-address-every") {
      bBad = ParseNumber(pszValue, 0, 1000000000, nValue);
      // The last arm takes whatever the first two do not name. An option added to the condition
      // above needs an arm of its own, or it would set the wrong-address count.
      uint32_t& nEvery = strOption == "--drop-every"      ? options.m_faults.m_nDropEvery
                         : strOption == "--bad-crc-every" ? options.m_faults.m_nBadCrcEvery
                                                          : options.m_faults.m_nWrongAddressEvery;
      nEvery = static_cast<uint32_t>(nValue);
    } else {
      return UsageError("unknown option ", strOption.c_str());
    }
    // The joined text is a temporary that lives until the call has returned, so its c_str() may be
    // passed on. For --baud with "96x" the message reads "bad value for --baud: 96x".
    if (bBad) return UsageError(("bad value for " + strOption + ": ").c_str(), pszValue);
  }
  // These checks wait until the whole command line is read because options may come in either
  // order, such as --line before --rtu.
  if (options.m_eChannel == EChannel::kNone) {
    return UsageError("no channel given (--rtu, --pty, --tcp-listen or --tcp-connect)", "");
  }
  // Refused rather than ignored, so that nobody takes a TCP run for one with line timing.
  if (bLineTiming && options.m_eChannel != EChannel::kRtu && options.m_eChannel != EChannel::kPty) {
    return UsageError("--line, --turnaround-ms, --burst-ms, --gap-after and --full-duplex need --rtu or --pty", "");
  }
  if (bTcpFraming && options.m_eChannel != EChannel::kTcpListen && options.m_eChannel != EChannel::kTcpConnect) {
    return UsageError("--tcp-framing needs --tcp-listen or --tcp-connect", "");
  }
  // Tries the conversion to termios and drops the result; the serial and pty channels build their
  // own when they open. Asking here turns a rate that cannot be set into a usage error with status
  // 64, before a device is touched, instead of a channel failure with status 1.
  if (RefusesLineSettings(options.m_serial)) return UsageError("unsupported baud rate", "");
  // Returns when a signal has ended the run, with 0, or when the channel or the setup failed, with
  // 1. That becomes the exit status.
  return RunSimulator(options);
}
