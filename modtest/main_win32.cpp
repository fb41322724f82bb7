// Lindrel on Windows: the same application object, on the system's own dialogs.
#include "ModTestApp.h"
#include "Win32App.h"

CModTestApp theApp;

int main(int argc, char** argv) { return RunDialogApplication(argc, argv); }
