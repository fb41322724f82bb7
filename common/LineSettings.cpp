/*
 * Turns a settings text into checked line parameters and derives whole-microsecond timings from
 * them. Parsing fills a local copy and hands it over only after the last check. The timings share
 * one bit count and one rounding-up division, so a fraction of a microsecond lengthens a result.
 */
#include "LineSettings.h"

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint32_t kMaxBaudRate = 4000000;
constexpr uint32_t kLastScaledBaudRate = 19200;

uint64_t DivideRoundingUp(uint64_t nDividend, uint64_t nDivisor) { return (nDividend + nDivisor - 1) / nDivisor; }

}  // namespace

bool ParseLineSettings(const char* pszText, SSerialLineSettings& settings) {
  if (pszText == nullptr) return true;
  const char* p = pszText;
  uint64_t nBaudRate = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    nBaudRate = nBaudRate * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the sum peaks at 40000009 and a long run of digits cannot
    // overflow it.
    if (nBaudRate > kMaxBaudRate) return true;
  }
  if (p == pszText || nBaudRate == 0) return true;
  SSerialLineSettings parsed;
  parsed.nBaudRate = static_cast<uint32_t>(nBaudRate);
  if (*p == ',') {
    // Each character is looked at only when the one before it was not the end.
    const char cData = p[1];
    const char cParity = cData == '\0' ? '\0' : p[2];
    const char cStop = cParity == '\0' ? '\0' : p[3];
    // p[4] is read only once cStop is '1' or '2', so the read stays within the terminated text.
    if ((cData != '7' && cData != '8') || (cStop != '1' && cStop != '2') || p[4] != '\0') return true;
    parsed.nDataBits = static_cast<uint8_t>(cData - '0');
    parsed.nStopBits = static_cast<uint8_t>(cStop - '0');
    switch (cParity) {
      case 'N':
      case 'n':
        parsed.parity = SerialParity::None;
        break;
      case 'O':
      case 'o':
        parsed.parity = SerialParity::Odd;
        break;
      case 'E':
      case 'e':
        parsed.parity = SerialParity::Even;
        break;
      default:
        return true;
    }
  } else if (*p != '\0') {
    return true;
  }
  settings = parsed;
  return false;
}

uint32_t BitsPerCharacter(const SSerialLineSettings& settings) {
  // 8E1 gives 1 + 8 + 1 + 1 = 11 bits.
  return 1u + settings.nDataBits + (settings.parity == SerialParity::None ? 0u : 1u) + settings.nStopBits;
}

uint64_t WireTimeUs(const SSerialLineSettings& settings, uint64_t nCharacters) {
  if (settings.nBaudRate == 0) return 0;
  // At 9600 8N1 one character takes 1042 us, but ten take 10417, not 10420.
  return DivideRoundingUp(nCharacters * BitsPerCharacter(settings) * kMicrosecondsPerSecond, settings.nBaudRate);
}

uint32_t CharacterTimeUs(const SSerialLineSettings& settings) { return static_cast<uint32_t>(WireTimeUs(settings, 1)); }

uint32_t FrameSilenceUs(const SSerialLineSettings& settings) {
  if (settings.nBaudRate == 0) return 0;
  // Exactly 19200 baud still scales: 8E1 gives 77000000 / 38400, rounded up to 2006 us.
  if (settings.nBaudRate > kLastScaledBaudRate) return kFixedFrameSilenceUs;
  // 3.5 characters, kept in whole numbers as 7 half characters.
  return static_cast<uint32_t>(
      DivideRoundingUp(7u * BitsPerCharacter(settings) * kMicrosecondsPerSecond, 2u * settings.nBaudRate));
}
