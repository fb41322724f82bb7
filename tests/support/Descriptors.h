// The open descriptors of the test process, to show that a piece of work left
// none behind.
#pragma once

#include <dirent.h>

inline int CountOpenFds() {
  int n = 0;
  if (DIR* pDir = opendir("/proc/self/fd")) {
    while (const dirent* pEntry = readdir(pDir))
      if (pEntry->d_name[0] != '.') ++n;
    closedir(pDir);
  }
  return n;
}
