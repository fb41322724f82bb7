// Code page 936 (GBK) conversion.
//
// The programs count and store text the way an ANSI Windows program on a
// Chinese system does: as code page 936 bytes, where a Chinese character takes
// two bytes. Everything that reaches the program logic from the outside world
// (a window, a command line) passes through here first, so that lengths and
// limits mean the same everywhere.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to code page 936. A character that code page 936 cannot hold, and any
// byte that is not valid UTF-8, becomes '?', as Windows substitutes.
std::string Utf8ToCp936(std::string_view utf8);

// Code page 936 to UTF-8. A byte sequence that is not valid code page 936
// becomes U+FFFD.
std::string Cp936ToUtf8(std::string_view cp936);

// The number of leading bytes of `cp936` that fit in `maxBytes` without
// splitting a double-byte character.
size_t Cp936FitPrefix(std::string_view cp936, size_t maxBytes);

// A code page 936 copy of a UTF-8 literal, for the program's fixed texts
// (messages, log lines), which the sources hold in UTF-8.
class CAnsiText {
 public:
  explicit CAnsiText(std::string_view utf8) : m_strText(Utf8ToCp936(utf8)) {}
  const char* c_str() const { return m_strText.c_str(); }
  operator const char*() const { return m_strText.c_str(); }

 private:
  std::string m_strText;
};
