#include "Cp936.h"

#include <iconv.h>

#include <cerrno>

namespace {

// One pair of iconv descriptors per thread, opened at the thread's first
// conversion and kept until it ends: opening one costs far more than
// converting a field's text (the window converts every field it shows), and a
// descriptor keeps shift state, so the user-interface and the scan threads
// must not share one.
struct SConverters {
  iconv_t toGbk = reinterpret_cast<iconv_t>(-1);
  iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);
  ~SConverters() {
    if (toGbk != reinterpret_cast<iconv_t>(-1)) iconv_close(toGbk);
    if (toUtf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(toUtf8);
  }
};

iconv_t ThreadConverter(bool fromUtf8) {
  thread_local SConverters converters;
  iconv_t& cd = fromUtf8 ? converters.toGbk : converters.toUtf8;
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = fromUtf8 ? iconv_open("GBK", "UTF-8") : iconv_open("UTF-8", "GBK");
  return cd;
}

bool IsAscii(std::string_view in) {
  for (char c : in)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// An input sequence that cannot be converted (invalid, or not representable)
// is replaced and skipped: one byte at a time for invalid input, one whole
// UTF-8 character for an unrepresentable one.
std::string Convert(std::string_view in, std::string_view replacement, bool fromUtf8) {
  // Plain ASCII is the same in both (most of what the fields show).
  if (IsAscii(in)) return std::string(in);
  std::string out;
  iconv_t cd = ThreadConverter(fromUtf8);
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.reserve(in.size() * 2 + 4);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char buffer[256];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EINVAL) {  // an incomplete sequence ends the input: one substitute
      out.append(replacement);
      break;
    }
    // EILSEQ: skip the offending sequence and substitute.
    size_t skip = 1;
    if (fromUtf8 && errno == EILSEQ) {
      // A valid UTF-8 character that GBK lacks: skip it whole.
      const unsigned char lead = static_cast<unsigned char>(*inPtr);
      size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
      bool valid = len <= inLeft;
      for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(inPtr[k]) & 0xC0) == 0x80;
      skip = valid ? len : 1;
    }
    out.append(replacement);
    inPtr += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string Utf8ToCp936(std::string_view utf8) { return Convert(utf8, "?", true); }

std::string Cp936ToUtf8(std::string_view cp936) { return Convert(cp936, "\xEF\xBF\xBD", false); }
