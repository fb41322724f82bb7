// The program's folder on Windows, from the module's own file name (wide, so
// that a folder of any name is found), given as UTF-8.
#include "ProgramFolder.h"

#include <mutex>

#include "WinApi.h"

namespace {
std::mutex g_overrideMutex;
bool g_bOverride = false;
std::string g_strOverride;

// The running program's folder, without a trailing backslash.
std::wstring ModuleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A cut path would name some other folder: grow until the whole fits.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const size_t nSlash = path.find_last_of(L"\\/");
  if (nSlash == std::wstring::npos) return {};
  path.resize(nSlash);
  return path;
}
}  // namespace

std::string GetProgramFolder() {
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_bOverride) return g_strOverride;
  }
  return WideToUtf8(ModuleFolder());
}

void SetProgramFolderOverride(const char* pszFolder) {
  std::lock_guard lock(g_overrideMutex);
  g_bOverride = pszFolder != nullptr;
  g_strOverride = pszFolder ? pszFolder : "";
}

bool ProgramFolderHasEntry(const char* pszName) {
  std::wstring path;
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_bOverride) path = Utf8ToWide(g_strOverride);
  }
  if (path.empty()) path = ModuleFolder();
  path += L'\\';
  path += Utf8ToWide(pszName ? pszName : "");
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
