/*
 * Converts between dotted-decimal text and a 32-bit address whose top byte is the first number.
 * Both parsers build the address in a local, so a failure at any point leaves the caller's value
 * alone.
 */
#include "Ipv4.h"

#include <cstdio>

bool ParseIPv4(const char* pszText, uint32_t& dwAddress) {
  if (!pszText) return true;
  uint32_t dwResult = 0;
  const char* p = pszText;
  for (int nPart = 0; nPart < 4; ++nPart) {
    if (nPart > 0 && *p++ != '.') return true;
    uint32_t nValue = 0;
    int nDigits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // Counts digits, not value: "001" passes as 1, "0001" fails, and nValue stays at most 999.
      if (++nDigits > 3) return true;
      nValue = nValue * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (nDigits == 0 || nValue > 255) return true;
    dwResult = dwResult << 8 | nValue;
  }
  if (*p != '\0') return true;
  dwAddress = dwResult;
  return false;
}

std::string FormatIPv4(uint32_t dwAddress) {
  char szText[16];
  std::snprintf(szText, sizeof szText, "%u.%u.%u.%u", (dwAddress >> 24) & 0xFFu, (dwAddress >> 16) & 0xFFu,
                (dwAddress >> 8) & 0xFFu, dwAddress & 0xFFu);
  return szText;
}

bool ParseIPv4Control(const char* pszText, uint32_t& dwAddress) {
  if (!pszText) return true;
  uint32_t dwResult = 0;
  const char* p = pszText;
  for (int nPart = 0; nPart < 4; ++nPart) {
    if (nPart > 0 && *p++ != '.') return true;
    uint32_t nValue = 0;
    int nDigits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++nDigits) {
      nValue = nValue * 10 + static_cast<uint32_t>(*p - '0');
      // "99999" goes 9, 99, 256, 256, 256, so a long run of digits cannot overflow.
      if (nValue > 255) nValue = 256;  // saturates: any larger number is 255 too
    }
    if (nDigits == 0) return true;
    dwResult = dwResult << 8 | (nValue > 255 ? 255u : nValue);
  }
  if (*p != '\0') return true;
  dwAddress = dwResult;
  return false;
}
