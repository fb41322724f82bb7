#include "Win32App.h"

#include "Clock.h"
#include "Dialog.h"
#include "Win32DialogHost.h"
#include "WinApi.h"

namespace {
CWin32DialogRunner g_runner;
}  // namespace

int RunDialogApplication(int /*argc*/, char** /*argv*/, CWinApp* pApp) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  AfxSetDialogRunner(&g_runner);
  if (pApp) pApp->InitInstance();
  // The program ends with its main dialog: whatever still waits is woken.
  RequestShutdown();
  AfxSetDialogRunner(nullptr);
  return 0;
}
