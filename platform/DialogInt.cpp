/*
 * Two digit scanners that report no errors: one turns doubtful text into 0, the other keeps the
 * leading number.
 */
#include "DialogInt.h"

#include <cctype>

unsigned int ReadDialogUnsigned(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so the 64-bit value cannot itself overflow: 4294967295 passes,
    // 4294967296 gives 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? static_cast<unsigned int>(value) : 0;
}

int AtoiWrapped(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  // Unsigned negation wraps: "-1" becomes 0xFFFFFFFF, then -1.
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}
