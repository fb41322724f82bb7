/*
 * Turns a parity word into its SerialParity value; an unknown word returns true and leaves parity
 * as it was.
 */
#include "SerialSettings.h"

#include <strings.h>

bool ParseParity(const char* pszText, SerialParity& parity) {
  if (strcasecmp(pszText, "NONE") == 0) {
    parity = SerialParity::None;
  } else if (strcasecmp(pszText, "ODD") == 0) {
    parity = SerialParity::Odd;
  } else if (strcasecmp(pszText, "EVEN") == 0) {
    parity = SerialParity::Even;
  } else {
    return true;
  }
  return false;
}
