// The scan interval read from its field's text: atoi as Windows' run time
// reads a number, saturating rather than wrapping, and nothing below 10 ms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "ScanInterval.h"

TEST(ScanInterval, FromFieldText) {
  struct Case {
    const char* pszText;
    int nAtoi;
    uint32_t nIntervalMs;
  };
  const Case kCases[] = {
      {"10", 10, 10},
      {"1000", 1000, 1000},
      {"", 0, 10},
      {"0", 0, 10},
      {"9", 9, 10},
      {"25abc", 25, 25},
      {"  \t 50", 50, 50},
      {"+75", 75, 75},
      {"abc", 0, 10},
      // Pasted past the digits-only filter: a negative number is below 10.
      {"-5", -5, 10},
      {"-1", -1, 10},
      {"-0", 0, 10},
      {"- 5", 0, 10},
      // The largest number the field's int holds, and what lies beyond it.
      {"2147483647", INT_MAX, 2147483647u},
      {"2147483648", INT_MAX, 2147483647u},
      {"4294967295", INT_MAX, 2147483647u},
      {"4294967306", INT_MAX, 2147483647u},  // wrapped, this would be 10 ms
      {"99999999999999999999999999999999999999999999999", INT_MAX, 2147483647u},
      {"000000000000000000000000000000000000000000000100", 100, 100},
      {"-2147483648", INT_MIN, 10},
      {"-2147483649", INT_MIN, 10},
      {"-4294967286", INT_MIN, 10},  // wrapped, this would be 10 ms too, by luck
      {"-4294967196", INT_MIN, 10},  // wrapped, this would be a 100 ms scan
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("text '") + c.pszText + "'");
    EXPECT_EQ(AtoiSaturated(c.pszText), c.nAtoi);
    EXPECT_EQ(ScanIntervalFromText(c.pszText), c.nIntervalMs);
  }
}
