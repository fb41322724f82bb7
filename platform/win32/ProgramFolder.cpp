// The program's file and folder on Windows, from the module's own file name
// (wide, so that a folder of any name is found), given as UTF-8.
#include "ProgramFolder.h"

#include "Environment.h"
#include "WinApi.h"

std::string GetProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A cut path would name some other file: grow until the whole fits.
    if (n < path.size()) {
      path.resize(n);
      return WideToUtf8(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::string GetProgramFolder() {
  if (!Environment().strProgramFolder.empty()) return Environment().strProgramFolder;
  std::string strPath = GetProgramPath();
  const size_t nSlash = strPath.find_last_of("\\/");
  if (nSlash == std::string::npos) return {};
  strPath.resize(nSlash);
  return strPath;
}

bool FileExists(const std::string& strPath) {
  return GetFileAttributesW(Utf8ToWide(strPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// TerminateProcess rather than ExitProcess: no library detach routine and no
// exit handler may run while the last thread still uses the program's objects.
void EndProcessNow(int nStatus) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nStatus));
  for (;;) SleepEx(INFINITE, FALSE);  // not reached: the call above does not return for ourselves
}
