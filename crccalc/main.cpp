// Ferrow: the Modbus RTU CRC-16 calculator.
#include "FerrowDlg.h"
#include "QtApp.h"

CCrcCalcApp theApp;

int main(int argc, char** argv) { return RunDialogApplication(argc, argv, &theApp); }
