// Dotted-hex frame text as the calculator receives it: typed as UTF-8,
// converted to code page 936, then parsed.
//
// Input: byte 0 the byte count (as a signed byte), the rest the typed text.
// The status and the bytes are checked against a plain reading of the rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Cp936.h"
#include "FuzzCheck.h"
#include "HexFrame.h"

namespace {

int Code(unsigned char c) {
  if (c == '.') return 32;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const int nByteCount = static_cast<int8_t>(pData[0]);
  const std::string text = Utf8ToCp936(std::string_view(reinterpret_cast<const char*>(pData + 1), nSize - 1));

  // Exactly the caller's array, on the heap, so that a write past it is caught.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[kMaxFrameBytes]);
  const HexFrameStatus status = ParseHexFrame(text.c_str(), nByteCount, bytes.get());

  const size_t nLength = std::strlen(text.c_str());
  HexFrameStatus expected = HexFrameStatus::Ok;
  if (nLength > static_cast<size_t>(kMaxHexFrameText) || (static_cast<int>(nLength) + 1) / 3 != nByteCount) {
    expected = HexFrameStatus::LengthMismatch;
  } else {
    for (size_t i = 0; i < nLength; ++i)
      if (Code(static_cast<unsigned char>(text[i])) < 0) expected = HexFrameStatus::BadCharacter;
  }
  if (status != expected) Fail();
  if (status == HexFrameStatus::Ok) {
    for (int j = 0; j < nByteCount; ++j) {
      const int nValue =
          (16 * Code(static_cast<unsigned char>(text[3 * j])) + Code(static_cast<unsigned char>(text[3 * j + 1]))) %
          256;
      if (bytes[j] != nValue) Fail();
    }
  }
  return 0;
}
