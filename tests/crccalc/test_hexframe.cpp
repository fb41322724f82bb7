/*
 * Checks how ParseHexFrame turns dotted hex text into a requested number of bytes, and which
 * status it returns when it can't. A table pins single texts, then loops sweep lengths against
 * counts, and the last tests try a full-size frame and text far beyond the limit. Within the
 * limit, a text fits a count when (length + 1) / 3, rounded down, equals it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexFrame.h"

namespace {

struct ParseCase {
  std::string text;
  int count;
  HexFrameStatus status;
  std::vector<unsigned char> bytes;  // checked only for Ok
};

// Byte j takes its digits from offsets 3j and 3j + 1, so "01020" gives 01 and 20 and the middle 0
// is skipped. A skipped character must still be a valid one, hence "01 02" fails. A blank is 0x20,
// so "5." gives 0x50 + 0x20 = 0x70, and ".5" gives 0x205, cut to 0x05.
const ParseCase kCases[] = {
    {"", 1, HexFrameStatus::LengthMismatch, {}},
    {"0", 1, HexFrameStatus::LengthMismatch, {}},
    {"01", 1, HexFrameStatus::Ok, {0x01}},
    {"FF", 1, HexFrameStatus::Ok, {0xFF}},
    {"ff.", 1, HexFrameStatus::Ok, {0xFF}},
    {"c4", 1, HexFrameStatus::Ok, {0xC4}},
    {"C4", 1, HexFrameStatus::Ok, {0xC4}},
    {"01.02.00.C4.00.16", 6, HexFrameStatus::Ok, {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}},
    {"01.02.00.C4.00.16.", 6, HexFrameStatus::Ok, {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}},
    {"01.02.00.C4.00.16.B", 6, HexFrameStatus::Ok, {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}},
    {"01.02.00.C4.00.16.G", 6, HexFrameStatus::BadCharacter, {}},
    {"01.02.00.C4.00.16.B8", 6, HexFrameStatus::LengthMismatch, {}},
    {"01.02.00.C4.00.16.B8.39", 8, HexFrameStatus::Ok, {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16, 0xB8, 0x39}},
    {"0102", 2, HexFrameStatus::LengthMismatch, {}},
    {"01020", 2, HexFrameStatus::Ok, {0x01, 0x20}},
    {"01A02", 2, HexFrameStatus::Ok, {0x01, 0x02}},
    {"01502", 2, HexFrameStatus::Ok, {0x01, 0x02}},
    {"01 02", 2, HexFrameStatus::BadCharacter, {}},
    {"01-02", 2, HexFrameStatus::BadCharacter, {}},
    {"01/02", 2, HexFrameStatus::BadCharacter, {}},
    {"01:02", 2, HexFrameStatus::BadCharacter, {}},
    {"0x01", 1, HexFrameStatus::BadCharacter, {}},
    {"0g", 1, HexFrameStatus::BadCharacter, {}},
    // A dot in a digit position is read with the code of a blank.
    {"5.", 1, HexFrameStatus::Ok, {0x70}},
    {".5", 1, HexFrameStatus::Ok, {0x05}},
    {"..", 1, HexFrameStatus::Ok, {0x20}},
    // The length rule wins over bad characters.
    {"zzzz", 2, HexFrameStatus::LengthMismatch, {}},
    // Code page 936 bytes of a Chinese character (two bytes, both above 'f').
    {"\xD6\xD0", 1, HexFrameStatus::BadCharacter, {}},
    {"01.\xD6\xD0", 2, HexFrameStatus::BadCharacter, {}},
};

}  // namespace

TEST(ParseHexFrame, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE("text '" + c.text + "' count " + std::to_string(c.count));
    unsigned char bytes[kMaxFrameBytes] = {};
    ASSERT_EQ(ParseHexFrame(c.text.c_str(), c.count, bytes), c.status);
    if (c.status == HexFrameStatus::Ok) {
      EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + c.count), c.bytes);
    }
  }
}

TEST(ParseHexFrame, EachLengthFitsExactlyOneCount) {
  for (int length = 0; length <= kMaxHexFrameText; ++length) {
    const std::string text(length, '0');
    for (int count = 1; count <= kMaxFrameBytes; ++count) {
      unsigned char bytes[kMaxFrameBytes];
      // Lengths 0 and 1 yield 0, so no count fits them; lengths 2 to 4 all yield 1, which allows a
      // trailing dot or half a pair.
      const bool fits = count == (length + 1) / 3;
      ASSERT_EQ(ParseHexFrame(text.c_str(), count, bytes), fits ? HexFrameStatus::Ok : HexFrameStatus::LengthMismatch)
          << "length " << length << " count " << count;
    }
  }
}

TEST(ParseHexFrame, LongestFrameConvertsWhole) {
  std::string text;
  for (int j = 0; j < kMaxFrameBytes; ++j) {
    static const char kHex[] = "0123456789ABCDEF";
    if (j) text += '.';
    // The shift binds tighter than the mask, so this is the high digit. The largest value, 49 * 5
    // = 245 (F5), still fits a byte.
    text += kHex[(j * 5) >> 4 & 0xF];
    text += kHex[(j * 5) & 0xF];
  }
  // 50 digit pairs and 49 dots between them.
  ASSERT_EQ(text.size(), 149u);
  unsigned char bytes[kMaxFrameBytes];
  ASSERT_EQ(ParseHexFrame(text.c_str(), kMaxFrameBytes, bytes), HexFrameStatus::Ok);
  for (int j = 0; j < kMaxFrameBytes; ++j) EXPECT_EQ(bytes[j], static_cast<unsigned char>(j * 5));
  text.back() = 'x';  // the very last character is mapped too
  EXPECT_EQ(ParseHexFrame(text.c_str(), kMaxFrameBytes, bytes), HexFrameStatus::BadCharacter);
}

TEST(ParseHexFrame, TextLongerThanTheFieldIsAMismatch) {
  const std::string text(100000, '0');
  unsigned char bytes[kMaxFrameBytes];
  // 33333 equals (100000 + 1) / 3, so the length rule alone would accept it and overrun bytes; the
  // size limit must refuse it.
  for (int count : {1, 50, 33333}) EXPECT_EQ(ParseHexFrame(text.c_str(), count, bytes), HexFrameStatus::LengthMismatch);
}
