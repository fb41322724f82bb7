// The program's file and folder on Windows, from the module's own file name
// (wide, so that a folder of any name is found), given as UTF-8.
#include "ProgramFolder.h"

#include <atomic>
#include <cstdlib>

#include "Environment.h"
#include "WinApi.h"

namespace {

// The console's output code page before SetConsoleOutputUtf8; 0 while it
// has not changed it (or once it is back).
std::atomic<UINT> g_nConsoleCodePage{0};

BOOL WINAPI RestoreOnConsoleEvent(DWORD /*dwEvent*/) {
  RestoreConsoleOutput();
  return FALSE;  // the next handler (the C run time's Ctrl-C, or the end) acts as before
}

}  // namespace

void SetConsoleOutputUtf8() {
  const UINT nCodePage = GetConsoleOutputCP();  // 0 without a console: nothing to change
  if (nCodePage == 0 || nCodePage == CP_UTF8) return;
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  g_nConsoleCodePage.store(nCodePage);
  std::atexit(RestoreConsoleOutput);
  // Runs on the system's thread for console events, before the handlers that
  // the program installs later for Ctrl-C get theirs.
  SetConsoleCtrlHandler(RestoreOnConsoleEvent, TRUE);
}

void RestoreConsoleOutput() {
  const UINT nCodePage = g_nConsoleCodePage.exchange(0);
  if (nCodePage != 0) SetConsoleOutputCP(nCodePage);
}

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

std::FILE* OpenFileUtf8(const std::string& strPath, const char* pszMode) {
  // The narrow fopen reads the path in the ANSI code page.
  return _wfopen(Utf8ToWide(strPath).c_str(), Utf8ToWide(pszMode ? pszMode : "").c_str());
}

// TerminateProcess rather than ExitProcess: no library detach routine and no
// exit handler may run while the last thread still uses the program's objects.
void EndProcessNow(int nStatus) {
  RestoreConsoleOutput();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nStatus));
  for (;;) SleepEx(INFINITE, FALSE);  // not reached: the call above does not return for ourselves
}
