// lindrel-cli's options: one table from which both the parsing and the usage
// text come.
#pragma once

#include <string>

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

constexpr int kExitGood = 0;
constexpr int kExitBad = 1;
constexpr int kExitNoChannel = 2;
constexpr int kExitUsage = 64;
constexpr int kExitInterruptedTwice = 130;  // as a shell reports a program ended by SIGINT

enum class EParsed { kRun, kHelp, kVersion, kRefused };

// Reads the command line into options, in order; a refusal has its usage
// message out (UsageError) by the time it returns.
EParsed ParseOptions(int argc, char** argv, SOptions& options);
// The --help text.
std::string UsageText();
// Writes why the command line is refused, and returns kExitUsage.
int UsageError(const std::string& strWhy);
