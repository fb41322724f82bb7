// Ferrow on Windows: the same application object, on the system's own dialogs.
#include "FerrowDlg.h"
#include "Win32App.h"

CCrcCalcApp theApp;

int main(int argc, char** argv) { return RunDialogApplication(argc, argv, &theApp); }
