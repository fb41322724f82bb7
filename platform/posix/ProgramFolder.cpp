#include "ProgramFolder.h"

#include <unistd.h>

#include <climits>

#include "Environment.h"

std::string GetProgramPath() {
  // A full PATH_MAX buffer rather than a short one: a cut path would name
  // some other file, and whatever was found beside it would mean nothing.
  char szPath[PATH_MAX];
  const ssize_t nLength = readlink("/proc/self/exe", szPath, sizeof szPath);
  if (nLength <= 0 || static_cast<size_t>(nLength) >= sizeof szPath) return {};
  return std::string(szPath, static_cast<size_t>(nLength));
}

std::string GetProgramFolder() {
  if (!Environment().strProgramFolder.empty()) return Environment().strProgramFolder;
  std::string strPath = GetProgramPath();
  const size_t nSlash = strPath.find_last_of('/');
  if (nSlash == std::string::npos) return {};
  strPath.resize(nSlash);
  return strPath;
}

bool FileExists(const std::string& strPath) { return access(strPath.c_str(), F_OK) == 0; }

std::FILE* OpenFileUtf8(const std::string& strPath, const char* pszMode) {
  return std::fopen(strPath.c_str(), pszMode);
}

void EndProcessNow(int nStatus) { _exit(nStatus); }
