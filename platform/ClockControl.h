// The two clock operations that only the environment (Environment.cpp) uses:
// the program never switches its clock or takes back a request to end itself.
#pragma once

class CClock;

void PutClockInPlace(CClock* pClock);
void WithdrawShutdown();
