/*
 * Runs a procedure on a detached thread, handed over in a heap block; true means no thread
 * started.
 */
#include "Thread.h"

#include <pthread.h>

#include <new>

namespace {

struct SThreadStart {
  void (*pfnThreadProc)(void*);
  void* pParam;
};

void* ThreadEntry(void* pArg) {
  const SThreadStart start = *static_cast<SThreadStart*>(pArg);
  // Freed before the call, so a procedure that calls pthread_exit does not leak it.
  delete static_cast<SThreadStart*>(pArg);
  start.pfnThreadProc(start.pParam);
  return nullptr;
}

}  // namespace

bool AfxBeginThread(void (*pfnThreadProc)(void*), void* pParam) {
  auto* pStart = new (std::nothrow) SThreadStart{pfnThreadProc, pParam};
  if (!pStart) return true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete pStart;
    return true;
  }
  // Detached: nobody joins a scan worker; it ends by itself.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ThreadEntry, pStart);
  pthread_attr_destroy(&attr);
  // No thread took the block, so it is freed here; after success ThreadEntry owns it.
  if (rc != 0) {
    delete pStart;
    return true;
  }
  return false;
}
