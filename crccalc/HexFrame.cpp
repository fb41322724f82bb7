#include "HexFrame.h"

#include <cstring>

namespace {

constexpr unsigned char kNoCode = 0xFF;

// '.' maps to the code of a blank, so that a dot in a digit position still
// yields a value (it is 512 as a high digit, gone modulo 256, and 0x20 as a low
// one), just as the calculator has always read such frames.
unsigned char MapCharacter(unsigned char c) {
  if (c == '.') return 0x20;
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return kNoCode;
}

}  // namespace

HexFrameStatus ParseHexFrame(const char* text, int byteCount, unsigned char* bytes) {
  // Never measure past kMaxHexFrameText + 1: a longer text cannot fit any count
  // and must not be copied into the working buffer.
  const size_t length = strnlen(text, kMaxHexFrameText + 1);
  if (length > static_cast<size_t>(kMaxHexFrameText) || (static_cast<int>(length) + 1) / 3 != byteCount)
    return HexFrameStatus::LengthMismatch;

  unsigned char codes[kMaxHexFrameText + 1];
  std::memcpy(codes, text, length + 1);
  for (size_t i = 0; i < length; ++i) {
    codes[i] = MapCharacter(codes[i]);
    if (codes[i] == kNoCode) return HexFrameStatus::BadCharacter;
  }
  for (int j = 0; j < byteCount; ++j) bytes[j] = static_cast<unsigned char>(16 * codes[3 * j] + codes[3 * j + 1]);
  return HexFrameStatus::Ok;
}
