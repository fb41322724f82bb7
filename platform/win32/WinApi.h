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
