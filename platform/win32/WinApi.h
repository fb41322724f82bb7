// The Windows headers, for the files of this folder only.
//
// Our own platform headers name a few things as Windows does (GetTickCount,
// Sleep, COLORREF, IDOK, MessageBox as a method, RGB); the system headers
// declare them too, some as macros. Here the system's versions are renamed
// or dropped, so that either order of inclusion compiles and our names keep
// their meaning. The system's tick and sleep are reached as GetTickCount64
// and SleepEx.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#define GetTickCount SystemGetTickCount_
#define Sleep SystemSleep_
#define COLORREF SystemColorRef_
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <commctrl.h>
#include <mmsystem.h>
// clang-format on
#undef GetTickCount
#undef Sleep
#undef COLORREF

#undef MessageBox
#undef GetWindowText
#undef SetWindowText
#undef GetDlgItemText
#undef SetDlgItemText
#undef LoadIcon
#undef RGB
#undef IDOK
#undef IDCANCEL
#undef BN_CLICKED
#undef EN_CHANGE
#undef SC_CLOSE
#undef SC_MINIMIZE

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Code page 936 bytes to UTF-16 and back, for the wide calls: the dialogs'
// texts must show on a Windows of any language, whose ANSI code page need
// not be 936.
std::wstring Cp936ToWide(std::string_view cp936);
std::string WideToCp936(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The event that RequestShutdown sets (manual reset, never closed).
HANDLE ShutdownEvent();
// Waits until deadlineMs (MonotonicMs) or the request to end, whichever comes
// first; true when the end was requested.
bool WaitShutdownUntil(int64_t deadlineMs);

// The system's own words for an error code, in code page 936 for the log
// ("" when it has none).
std::string SystemErrorText(DWORD dwError);

// The door to one synchronous call (on a handle opened without overlapped
// I/O) that may block without end, for another thread to end it: a write
// that hardware flow control holds back has no time-out, and only
// CancelSynchronousIo from another thread ends it. One thread at a time goes
// through a gate; any thread may shut it.
class CBlockingCallGate {
 public:
  CBlockingCallGate();
  ~CBlockingCallGate();
  CBlockingCallGate(const CBlockingCallGate&) = delete;
  CBlockingCallGate& operator=(const CBlockingCallGate&) = delete;

  // The calling thread is about to make the call. False when the gate is shut
  // or the program is ending: do not make it.
  bool Enter();
  // The call has returned.
  void Leave();
  // Any thread: ends the call under way (it fails with
  // ERROR_OPERATION_ABORTED) and refuses every later one until Reopen.
  void Shut();
  bool IsShut() const;
  void Reopen();

 private:
  friend void CancelBlockingCalls();
  static void CancelUnderWay(CBlockingCallGate* pGate);

  HANDLE m_hThread = nullptr;  // a real handle to the thread that last entered
  DWORD m_dwThreadId = 0;
  bool m_bInCall = false;
  bool m_bShut = false;
};

// Ends the call under way behind every gate; RequestShutdown calls it after
// setting the request, which every gate then refuses.
void CancelBlockingCalls();

// Switches the console's output to UTF-8 for as long as the program runs: the
// code page it had comes back when the program returns, exits, ends through
// EndProcessNow, or its console is closed or interrupted (the console is the
// user's, shared with the shell that started us).
void SetConsoleOutputUtf8();
void RestoreConsoleOutput();
