// Worker threads that end by themselves.
#pragma once

// Starts pfnThreadProc(pParam) on a new thread at normal priority with the
// default stack size; the thread releases its own resources when the
// procedure returns. Returns true on failure (no thread was started).
bool AfxBeginThread(void (*pfnThreadProc)(void*), void* pParam);
