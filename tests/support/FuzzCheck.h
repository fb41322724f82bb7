// A fuzz target's checks: a failed one names its file and line and stops the
// fuzzer on the spot, so that a finding reads at once.
#pragma once

#include <cstdio>

[[noreturn]] inline void FuzzFail(const char* pszFile, int nLine) {
  std::fprintf(stderr, "%s: check on line %d failed\n", pszFile, nLine);
  __builtin_trap();
}

#define Fail() FuzzFail(__FILE_NAME__, __LINE__)
#define Check(bOk)      \
  do {                  \
    if (!(bOk)) Fail(); \
  } while (false)
