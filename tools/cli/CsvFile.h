// The CSV file of --csv, appended to after every cycle. Its first failure is
// reported, once; a removed file is written no more.
#pragma once

#include <cstdio>
#include <string>

#include "FileProbe.h"

class CCsvFile {
 public:
  // Opens pszPath to append, with the header line when it is empty; true on
  // failure (errno tells why).
  bool Open(const char* pszPath);
  void Append(const std::string& rows);
  void Close();

 private:
  void Report(const char* pszWhy);
  std::string m_strPath;
  std::FILE* m_pFile = nullptr;
  CFileProbe m_probe;
  bool m_bReported = false;
};
