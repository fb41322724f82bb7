// Code page 936 on Windows: the system's own tables, through UTF-16, always
// with code page 936 named explicitly (the ANSI code page of the machine may
// be another).
#include "Cp936.h"

#include "WinApi.h"

namespace {

constexpr UINT kCp936 = 936;
constexpr wchar_t kReplacement = 0xFFFD;

// Decodes UTF-8 by the rules the POSIX build follows: an invalid byte is one
// replacement, a character beyond the first plane (which code page 936 cannot
// hold) is one replacement, an incomplete sequence at the end is one.
std::wstring DecodeUtf8(std::string_view in, bool bKeepAstral) {
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const size_t len = lead >= 0xF0 && lead <= 0xF4   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead < 0xE0  ? 2
                                                      : 0;
    if (len == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    uint32_t cp = lead & (0x7F >> len);
    size_t k = 1;
    for (; k < len && i + k < in.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k < len) {
      out.push_back(kReplacement);
      if (i + k >= in.size()) break;  // cut short by the end: one replacement
      ++i;
      continue;
    }
    const bool bOverlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (bOverlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      if (bKeepAstral) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(kReplacement);
      }
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string FromWide(UINT nCodePage, std::wstring_view wide) {
  if (wide.empty()) return {};
  const int nWide = static_cast<int>(wide.size());
  const bool bCp936 = nCodePage == kCp936;
  // No best fit: a character the code page lacks is '?', not a look-alike.
  DWORD flags = bCp936 ? WC_NO_BEST_FIT_CHARS : 0;
  const char* pDefault = bCp936 ? "?" : nullptr;
  int n = WideCharToMultiByte(nCodePage, flags, wide.data(), nWide, nullptr, 0, pDefault, nullptr);
  if (n <= 0 && flags) {
    flags = 0;
    n = WideCharToMultiByte(nCodePage, flags, wide.data(), nWide, nullptr, 0, pDefault, nullptr);
  }
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(nCodePage, flags, wide.data(), nWide, out.data(), n, pDefault, nullptr);
  return out;
}

std::wstring ToWide(UINT nCodePage, std::string_view text) {
  if (text.empty()) return {};
  const int nText = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(nCodePage, 0, text.data(), nText, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(nCodePage, 0, text.data(), nText, out.data(), n);
  return out;
}

}  // namespace

std::wstring Cp936ToWide(std::string_view cp936) { return ToWide(kCp936, cp936); }
std::string WideToCp936(std::wstring_view wide) { return FromWide(kCp936, wide); }
std::wstring Utf8ToWide(std::string_view utf8) { return DecodeUtf8(utf8, true); }
std::string WideToUtf8(std::wstring_view wide) { return FromWide(CP_UTF8, wide); }

std::string Utf8ToCp936(std::string_view utf8) { return WideToCp936(DecodeUtf8(utf8, false)); }

// A sequence that is not code page 936 becomes what the system's table gives
// it (a replacement character).
std::string Cp936ToUtf8(std::string_view cp936) { return WideToUtf8(Cp936ToWide(cp936)); }
