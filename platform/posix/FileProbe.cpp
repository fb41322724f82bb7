#include "FileProbe.h"

#include <sys/stat.h>

void CFileProbe::Note(std::FILE* pFile, const std::string& strPath) {
  m_strPath = strPath;
  struct stat info {};
  // The device and inode of the open file name it, whatever its path does.
  if (fstat(fileno(pFile), &info) == 0) {
    m_nDevice = info.st_dev;
    m_nFile = info.st_ino;
  }
}

bool CFileProbe::Removed() const {
  struct stat info {};
  // The path's file now: gone, or another one than we noted.
  return stat(m_strPath.c_str(), &info) != 0 || info.st_dev != m_nDevice || info.st_ino != m_nFile;
}
