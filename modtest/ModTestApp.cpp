#include "ModTestApp.h"

#include "Clock.h"
#include "ModTestDlg.h"
#include "resource.h"

namespace {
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

  // The dialog is gone; a scan worker still running must stop touching it
  // and leave its waits now.
  RequestShutdown();
  return false;
}
