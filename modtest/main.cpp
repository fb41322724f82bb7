// Lindrel: the Modbus I/O module tester.
#include "ModTestApp.h"
#include "QtApp.h"

CModTestApp theApp;

int main(int argc, char** argv) { return RunDialogApplication(argc, argv); }
