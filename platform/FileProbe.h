// Whether a path still names the file a program has open: a file removed (or
// replaced) under a program that appends to it is written in vain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class CFileProbe {
 public:
  // Notes which file pFile, opened from strPath, is.
  void Note(std::FILE* pFile, const std::string& strPath);
  // Whether the path no longer names the noted file. Always false where a
  // file open for writing cannot be removed (Windows).
  bool Removed() const;

 private:
  std::string m_strPath;
  uint64_t m_nDevice = 0;
  uint64_t m_nFile = 0;
};
