#include "CsvFile.h"

#include <cerrno>
#include <cstring>

#include "ProgramFolder.h"
#include "TrafficMonitor.h"

bool CCsvFile::Open(const char* pszPath) {
  m_strPath = pszPath;
  // The path comes as UTF-8; on Windows a plain fopen would read it in the
  // ANSI code page, and a folder named in Chinese would not open.
  m_pFile = OpenFileUtf8(m_strPath, "a");
  if (!m_pFile) return true;
  m_probe.Note(m_pFile, m_strPath);
  std::fseek(m_pFile, 0, SEEK_END);
  if (std::ftell(m_pFile) <= 0) Append(CsvHeader() + "\n");
  return false;
}

void CCsvFile::Append(const std::string& rows) {
  if (!m_pFile || rows.empty()) return;
  if (m_probe.Removed()) {
    Report("was removed; no more rows are written");
    std::fclose(m_pFile);
    m_pFile = nullptr;
    return;
  }
  errno = 0;
  const bool bFailed = std::fputs(rows.c_str(), m_pFile) < 0 || std::fflush(m_pFile) != 0;
  if (bFailed) {
    Report(std::strerror(errno ? errno : EIO));
    std::clearerr(m_pFile);
  }
}

void CCsvFile::Close() {
  if (m_pFile) std::fclose(m_pFile);
  m_pFile = nullptr;
}

void CCsvFile::Report(const char* pszWhy) {
  if (m_bReported) return;
  m_bReported = true;
  std::fprintf(stderr, "lindrel-cli: --csv %s: %s; the scan goes on\n", m_strPath.c_str(), pszWhy);
}
