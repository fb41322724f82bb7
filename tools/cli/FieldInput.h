// The options typed into Lindrel's window as a user would type them, so that
// the window's own checks and messages apply.
#pragma once

#include "CliOptions.h"

class CMemoryDialogHost;

// Picks the lists' items and types the fields the options give. A value the
// window does not offer, or one a field would change as it is typed, is
// refused with its usage message; true when refused.
bool TypeOptions(CMemoryDialogHost& host, const SOptions& options);
