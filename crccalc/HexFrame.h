// Dotted-hex frame input: "01.02.00.C4.00.16" and a byte count into bytes.
#pragma once

constexpr int kMaxFrameBytes = 50;
constexpr int kMaxHexFrameText = 149;

enum class HexFrameStatus { Ok, LengthMismatch, BadCharacter };

// `text` is the frame as code page 936 bytes, zero-terminated, at most
// kMaxHexFrameText long (a longer text is a length mismatch for every count).
// Byte j comes from the digits at 3j and 3j + 1; the character between two
// bytes, and up to two after the last, only have to be in the character map.
// On Ok the first `byteCount` entries of `bytes` (kMaxFrameBytes long) hold the
// frame; on any other status `bytes` holds nothing meaningful.
HexFrameStatus ParseHexFrame(const char* text, int byteCount, unsigned char* bytes);
