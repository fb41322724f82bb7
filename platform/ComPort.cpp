/*
 * Turns a port name, COM1 to COM15 in capitals, into its number, and anything else into 0.
 */
#include <cstring>

#include "SerialLine.h"

int ComPortNumber(const char* pszName) {
  constexpr int kFirstPort = 1;
  constexpr int kLastPort = 15;
  if (!pszName || std::strncmp(pszName, "COM", 3) != 0) return 0;
  const char* pDigits = pszName + 3;
  if (*pDigits < '1' || *pDigits > '9') return 0;
  int nPort = 0;
  for (const char* p = pDigits; *p; ++p) {
    // Refusing a third digit keeps nPort below 100.
    if (*p < '0' || *p > '9' || p - pDigits >= 2) return 0;
    nPort = nPort * 10 + (*p - '0');
  }
  return nPort >= kFirstPort && nPort <= kLastPort ? nPort : 0;
}
