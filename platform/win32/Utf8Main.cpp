// The entry of the command-line programs on Windows: their arguments reach
// them as UTF-8, as on Linux, whatever the ANSI code page, and what they print
// goes out byte for byte (no CR before LF), UTF-8 on the console too, whose
// own code page comes back when the program ends.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "WinApi.h"

int Utf8Main(int argc, char** argv);

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(WideToUtf8(wargv[i]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputUtf8();
  const int nStatus = Utf8Main(argc, argv.data());
  RestoreConsoleOutput();
  return nStatus;
}
