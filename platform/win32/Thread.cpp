#include "Thread.h"

#include <process.h>

#include <new>

#include "WinApi.h"

namespace {

struct SThreadStart {
  void (*pfnThreadProc)(void*);
  void* pParam;
};

unsigned __stdcall ThreadEntry(void* pArg) {
  const SThreadStart start = *static_cast<SThreadStart*>(pArg);
  delete static_cast<SThreadStart*>(pArg);
  start.pfnThreadProc(start.pParam);
  return 0;
}

}  // namespace

bool AfxBeginThread(void (*pfnThreadProc)(void*), void* pParam) {
  auto* pStart = new (std::nothrow) SThreadStart{pfnThreadProc, pParam};
  if (!pStart) return true;
  // _beginthreadex rather than CreateThread: the thread uses the C run time.
  const uintptr_t hThread = _beginthreadex(nullptr, 0, ThreadEntry, pStart, 0, nullptr);
  if (hThread == 0) {
    delete pStart;
    return true;
  }
  // Nobody joins a scan worker; it ends by itself.
  CloseHandle(reinterpret_cast<HANDLE>(hThread));
  return false;
}
