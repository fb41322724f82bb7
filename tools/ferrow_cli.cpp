// ferrow-cli: the CRC calculator for scripts. Prints what the calculator's two
// result fields would show, computed by the very same code.
#include <cstdio>
#include <cstring>
#include <string>

#include "Cp936.h"
#include "CrcCommand.h"
#include "DialogInt.h"
#include "ProjectVersion.h"

namespace {

// The usage text below repeats these status numbers by hand, so a change here needs one there.
constexpr int kExitOk = 0;
constexpr int kExitFrame = 1;
constexpr int kExitCount = 2;
constexpr int kExitUsage = 64;

const char kUsage[] =
    "usage: ferrow-cli [--wire] BYTECOUNT FRAME\n"
    "       ferrow-cli [--wire] FRAME\n"
    "       ferrow-cli --version\n"
    "\n"
    "Computes the Modbus RTU CRC-16 of FRAME, two hexadecimal digits per byte\n"
    "separated by dots (\"01.02.00.C4.00.16\"), as the Ferrow calculator does.\n"
    "\n"
    "Output, one line each:\n"
    "  1. the frame text as given\n"
    "  2. the CRC register, high byte first, right-aligned in 8 characters\n"
    "     (\"    39B8\"); a frame followed by its own CRC gives \"       0\"\n"
    "  3. with --wire: the frame and its CRC bytes in wire order (low byte\n"
    "     first), dotted upper-case hex (\"01.02.00.C4.00.16.B8.39\")\n"
    "\n"
    "BYTECOUNT is 1 to 50, read as the calculator's byte-count field reads it\n"
    "(at most two characters). Without it the count is (length + 1) / 3.\n"
    "The frame must be 3N-1, 3N or 3N+1 characters long for N bytes; a Chinese\n"
    "character counts as two, as in the calculator.\n"
    "\n"
    "Exit status and messages (on stderr):\n"
    "  0   the CRC was computed\n"
    "  1   请检查输入条件先!            the frame length does not fit the count\n"
    "      输入Hex值应该在0x0-0xF之间!  a character is not a hex digit or '.'\n"
    "  2   请输入一个1-50间的整数!      the byte count is refused\n"
    "      请输入一个1到50间的整数!     the same, for a one-character count\n"
    "  64  usage error\n";

// Hands the status back so that main can report and leave in one statement. Messages go to stderr,
// which keeps stdout for results.
int Fail(const char* message, int status) {
  std::fprintf(stderr, "%s\n", message);
  return status;
}

}  // namespace

// Sorts the arguments into options and operands, settles the byte count, computes the CRC and
// prints. An argument that is none of the options counts as an operand, so --wire may stand
// before, between or after them.
int main(int argc, char** argv) {
  bool wire = false;
  const char* operands[2] = {};
  int operandCount = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("ferrow-cli " MB_VERSION_TEXT);
      return kExitOk;
    }
    if (std::strcmp(argv[i], "--wire") == 0) {
      wire = true;
    } else if (operandCount < 2) {
      operands[operandCount++] = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  if (operandCount == 0) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  // The frame is the last operand in both forms. With two operands, operands[0] is the byte count.
  const char* frameArg = operands[operandCount - 1];
  // Lengths are counted in CP936, where a Chinese character takes two bytes instead of the three
  // of UTF-8.
  const std::string frame = Utf8ToCp936(frameArg);
  int byteCount;
  if (operandCount == 2) {
    // The count is checked before the frame, so when both are wrong the exit status is 2.
    const std::string countText = Utf8ToCp936(operands[0]);
    // The message the calculator's own check gives, one-character counts included.
    if (const char* message = ByteCountMessage(countText.c_str())) return Fail(message, kExitCount);
    byteCount = static_cast<int>(ReadDialogUnsigned(countText.c_str()));
  } else {
    // Only a count from 1 to 50 could have been typed; a frame of any other
    // length cannot fit one.
    const size_t derived = (frame.size() + 1) / 3;
    // The division gives N for 3N-1, 3N and 3N+1 characters alike: 17, 18 and 19 characters all
    // give 6. An empty frame gives 0 and is refused here.
    if (derived < 1 || derived > static_cast<size_t>(kMaxFrameBytes))
      return Fail(HexFrameMessage(HexFrameStatus::LengthMismatch), kExitFrame);
    byteCount = static_cast<int>(derived);
  }

  unsigned char bytes[kMaxFrameBytes];
  unsigned int crcRegister = 0;
  const HexFrameStatus status = ComputeFrameCrc(frame.c_str(), byteCount, bytes, &crcRegister);
  // Nothing has gone to stdout yet, so a refused frame leaves it empty.
  if (status != HexFrameStatus::Ok) return Fail(HexFrameMessage(status), kExitFrame);

  char crcText[16];
  FormatCrcText(crcText, crcRegister);
  // Prints the argument as it was given, not its CP936 copy.
  std::printf("%s\n%s\n", frameArg, crcText);
  if (wire) {
    for (int i = 0; i < byteCount; ++i) std::printf("%02X.", bytes[i]);
    // The loop left a dot after the last frame byte, so the CRC follows directly. A register of
    // 0x39B8 prints as B8.39.
    std::printf("%02X.%02X\n", crcRegister & 0xFFu, (crcRegister >> 8) & 0xFFu);
  }
  return kExitOk;
}
