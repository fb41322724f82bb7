#include "FileProbe.h"

void CFileProbe::Note(std::FILE* /*pFile*/, const std::string& strPath) { m_strPath = strPath; }

// A file open for writing cannot be removed there: the path names it as long
// as we hold it.
bool CFileProbe::Removed() const { return false; }
