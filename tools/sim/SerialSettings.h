// The simulated module's line settings as given on the command line.
#pragma once

#include "LineSettings.h"

// "ODD", "EVEN" or "NONE", in any letter case; true on failure.
bool ParseParity(const char* pszText, SerialParity& parity);
