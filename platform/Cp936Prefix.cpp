// Where a code page 936 text may be cut: the same on every system, since it
// needs only the lead-byte range, not a conversion table.
#include "Cp936.h"

size_t Cp936FitPrefix(std::string_view cp936, size_t maxBytes) {
  size_t i = 0;
  while (i < cp936.size()) {
    const unsigned char c = static_cast<unsigned char>(cp936[i]);
    const size_t width = (c >= 0x81 && c <= 0xFE && i + 1 < cp936.size()) ? 2 : 1;
    if (i + width > maxBytes) break;
    i += width;
  }
  return i;
}
