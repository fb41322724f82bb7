#include <gtest/gtest.h>

#include "Cp936.h"

TEST(Cp936, ConvertsBothWaysAndCountsChineseAsTwoBytes) {
  // 中 is D6 D0 and 文 is CE C4 in code page 936.
  EXPECT_EQ(Utf8ToCp936("\xE4\xB8\xAD\xE6\x96\x87"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(Cp936ToUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(Utf8ToCp936("01.02"), "01.02");
  EXPECT_EQ(Utf8ToCp936(""), "");
}

TEST(Cp936, SubstitutesWhatItCannotHold) {
  // An emoji (not in GBK) is one '?', as is each invalid UTF-8 byte.
  EXPECT_EQ(Utf8ToCp936("a\xF0\x9F\x98\x80z"), "a?z");
  EXPECT_EQ(Utf8ToCp936("a\xFF\xFEz"), "a??z");
  EXPECT_EQ(Utf8ToCp936("\xE4\xB8"), "?");  // truncated sequence at the end
  EXPECT_EQ(Utf8ToCp936(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Cp936, PrefixNeverSplitsADoubleByteCharacter) {
  const std::string text =
      "1\xD6\xD0"
      "2";
  EXPECT_EQ(Cp936FitPrefix(text, 0), 0u);
  EXPECT_EQ(Cp936FitPrefix(text, 1), 1u);
  EXPECT_EQ(Cp936FitPrefix(text, 2), 1u);
  EXPECT_EQ(Cp936FitPrefix(text, 3), 3u);
  EXPECT_EQ(Cp936FitPrefix(text, 10), 4u);
}
