#include "Dialog.h"
#include "WinApi.h"

const char* AfxGetAppName() {
  // The module's own file name, whatever the command line says.
  static const std::string name = [] {
    wchar_t szPath[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring base(szPath, n < MAX_PATH ? n : 0);
    base = base.substr(base.find_last_of(L"\\/") + 1);
    const size_t dot = base.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0) base.resize(dot);
    return WideToUtf8(base);
  }();
  return name.c_str();
}
