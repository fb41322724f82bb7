// The application entry of a dialog program on Windows:
//
//   CMyApp theApp;   // derived from CWinApp
//   int main(int argc, char** argv) { return RunDialogApplication(argc, argv, &theApp); }
//
// RunDialogApplication prepares the common controls (the IP address control
// among them) and the Win32 dialog runner, calls the application object's
// InitInstance once (which runs the main dialog with DoModal) and returns 0.
#pragma once

#include "App.h"

int RunDialogApplication(int argc, char** argv, CWinApp* pApp = AfxGetApp());
