// What the POSIX pieces of the platform share among themselves and Windows
// has no use for: the request to end as a descriptor, and the one wait that
// every descriptor of ours goes through.
#pragma once

#include <cstdint>

// Readable once the process is asked to end (RequestShutdown), for poll.
int ShutdownFd();
// Waits until fd reports one of `events`, the deadline (on MonotonicMs) passes
// or the process is asked to end. Returns fd's revents; 0 when the time ran
// out, the request came or poll failed.
short PollUntil(int fd, short events, int64_t deadlineMs);
