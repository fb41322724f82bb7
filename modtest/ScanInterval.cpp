/*
 * Reads a scan interval in milliseconds from a field's text with a saturating decimal parser, then
 * raises it to the minimum.
 */
#include "ScanInterval.h"

#include <cctype>
#include <climits>

#include "ScanCycle.h"

int AtoiSaturated(const char* pszText) {
  const char* p = pszText;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = *p++ == '-';
  // Accumulated as a magnitude up to INT_MAX + 1, the magnitude of INT_MIN.
  const uint32_t nLimit = bNegative ? static_cast<uint32_t>(INT_MAX) + 1u : static_cast<uint32_t>(INT_MAX);
  uint32_t nValue = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint32_t nDigit = static_cast<uint32_t>(*p - '0');
    // The limit is tested before multiplying, so uint32_t never wraps: after 214748364 a digit 8
    // exceeds (2147483647 - 8) / 10 = 214748363 and saturates.
    nValue = nValue > (nLimit - nDigit) / 10 ? nLimit : nValue * 10 + nDigit;
  }
  if (!bNegative) return static_cast<int>(nValue);
  return nValue == nLimit ? INT_MIN : -static_cast<int>(nValue);
}

uint32_t ScanIntervalFromText(const char* pszText) {
  const int nInterval = AtoiSaturated(pszText);
  return nInterval < static_cast<int>(kScanIntervalMinMs) ? kScanIntervalMinMs : static_cast<uint32_t>(nInterval);
}
