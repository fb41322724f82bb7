// Placeholder so that the library links while the dialog is being built.
#include "ModTestDlg.h"

#include <string>

std::atomic<uint8_t> g_commError{0};

namespace {
const SControlTemplate kNoControls[] = {{ControlKind::Static, IDC_STATIC, "", 0, 0, 1, 1, 0}};
}
const SDialogTemplate kModTestDialogTemplate = {IDD_MODTEST_DIALOG, "", 660, 402, 0, "宋体", 9, kNoControls, 1};
const SDialogTemplate kModTestAboutTemplate = {IDD_ABOUTBOX, "", 235, 55, 0, "宋体", 9, kNoControls, 1};

CModTestDlg::CModTestDlg() : CDialog(kModTestDialogTemplate) {}
bool CModTestDlg::OnInitDialog() { return true; }
void CModTestDlg::OnCommand(int, int) {}
void CModTestDlg::OnSysCommand(unsigned) {}
bool CModTestDlg::OnCtlColor(int, COLORREF&) { return false; }
void CModTestDlg::OnClearLog() {}
void CModTestDlg::DoDataExchange() {}

void AppendLog(CModTestDlg& dialog, const char* pszText) {
  std::string line = pszText;
  line += "\r\n";
  dialog.GetHost()->AppendItemText(IDC_INFO_BOX, line.c_str());
}
