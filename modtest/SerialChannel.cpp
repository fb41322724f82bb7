/*
 * Maps four line-setting texts to one settings structure, with a default for each unrecognised
 * parity, data-bit or stop-bit text.
 */
#include "SerialChannel.h"

#include <cstring>

#include "DialogInt.h"

SSerialLineSettings SerialSettingsFromTexts(const char* pszBaud, const char* pszParity, const char* pszDataBits,
                                            const char* pszStopBits) {
  SSerialLineSettings settings;
  settings.nBaudRate = static_cast<uint32_t>(AtoiWrapped(pszBaud));
  // The comparison is exact and case-sensitive, so "odd" selects no parity.
  if (std::strcmp(pszParity, "ODD") == 0)
    settings.parity = SerialParity::Odd;
  else if (std::strcmp(pszParity, "EVEN") == 0)
    settings.parity = SerialParity::Even;
  else
    settings.parity = SerialParity::None;
  settings.nDataBits = std::strcmp(pszDataBits, "7") == 0 ? 7 : 8;
  settings.nStopBits = std::strcmp(pszStopBits, "2") == 0 ? 2 : 1;
  return settings;
}
