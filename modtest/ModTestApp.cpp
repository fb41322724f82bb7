#include "ModTestApp.h"

#include "Channel.h"
#include "Clock.h"
#include "ModTestDlg.h"
#include "ProgramFolder.h"
#include "ScanCycle.h"
#include "resource.h"

namespace {
// The program ends within half a second of its window closing, whatever the
// scan was doing; the worker's waits all wake at once on the shutdown request.
constexpr uint32_t kCloseWaitMs = 400;
#include "LindrelIcon.xpm"
}  // namespace

CModTestApp::CModTestApp() { AfxRegisterIcon(IDR_MAINFRAME, kLindrelIconXpm); }

bool CModTestApp::InitInstance() {
  AfxEnableControlContainer();
  Enable3dControls();

  CModTestDlg dlg;
  AfxSetMainWnd(&dlg);
  dlg.DoModal();
  AfxSetMainWnd(nullptr);

  // The window is gone; a scan worker still running must leave its waits now.
  // It holds this dialog, so the dialog must outlive it: wait for the worker,
  // and should it not end in time, end the process here rather than free the
  // dialog under it.
  RequestShutdown();
  InterruptChannel();
  if (!WaitScanWorkerEnd(kCloseWaitMs)) EndProcessNow(0);
  return false;
}
