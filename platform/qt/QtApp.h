// The application entry of a dialog program on Qt:
//
//   CMyApp theApp;   // derived from CWinApp
//   int main(int argc, char** argv) { return RunDialogApplication(argc, argv); }
//
// RunDialogApplication creates the Qt application, prepares the dialog layer
// (fonts, style, the dialog runner), calls the application object's
// InitInstance once (which runs the main dialog with DoModal) and returns 0.
#pragma once

#include "App.h"

int RunDialogApplication(int argc, char** argv, CWinApp* pApp = AfxGetApp());

// For programs and tests that make their own QApplication: installs the font
// substitutions, the style, the application font and icon and a Qt dialog
// runner for CDialog::DoModal. Call once, after the QApplication exists.
void InitDialogApplication();
