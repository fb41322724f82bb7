#include "ProgramFolder.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace {
std::mutex g_overrideMutex;
bool g_bOverride = false;
std::string g_strOverride;
}  // namespace

std::string GetProgramPath() {
  // A full PATH_MAX buffer rather than a short one: a cut path would name
  // some other file, and whatever was found beside it would mean nothing.
  char szPath[PATH_MAX];
  const ssize_t nLength = readlink("/proc/self/exe", szPath, sizeof szPath);
  if (nLength <= 0 || static_cast<size_t>(nLength) >= sizeof szPath) return {};
  return std::string(szPath, static_cast<size_t>(nLength));
}

std::string GetProgramFolder() {
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_bOverride) return g_strOverride;
  }
  std::string strPath = GetProgramPath();
  const size_t nSlash = strPath.find_last_of('/');
  if (nSlash == std::string::npos) return {};
  strPath.resize(nSlash);
  return strPath;
}

void SetProgramFolderOverride(const char* pszFolder) {
  std::lock_guard lock(g_overrideMutex);
  g_bOverride = pszFolder != nullptr;
  g_strOverride = pszFolder ? pszFolder : "";
}
