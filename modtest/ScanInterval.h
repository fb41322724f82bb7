// The scan interval from the text of its field.
#pragma once

#include <cstdint>

// The C library's atoi as Windows' run time has it: leading white space, one
// optional sign, decimal digits up to the first other character, 0 when there
// are none; a number beyond the int range saturates at INT_MAX or INT_MIN
// instead of wrapping.
int AtoiSaturated(const char* pszText);

// The interval in milliseconds that a field text asks for. Anything below
// kScanIntervalMinMs, a negative number or no number at all included, scans
// every kScanIntervalMinMs; a number too large for the field's int gives
// INT_MAX milliseconds, never a wrapped short one.
uint32_t ScanIntervalFromText(const char* pszText);
