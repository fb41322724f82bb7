/*
 * Connects dialogs to the process's runner and main dialog, both kept as atomic pointers that this
 * code does not own. DoModal passes the dialog to the runner; menu entries and message boxes go
 * through a dialog's host and are dropped when it has none.
 */
#include "Dialog.h"

#include <atomic>
#include <string>

#include "ProgramFolder.h"

namespace {
std::atomic<CDialogRunner*> g_pDialogRunner{nullptr};
std::atomic<CDialog*> g_pMainWnd{nullptr};
}  // namespace

int CDialog::DoModal() {
  CDialogRunner* pRunner = g_pDialogRunner.load();
  // Without a runner nothing is shown and the result is -1, which is neither IDOK nor IDCANCEL.
  return pRunner ? pRunner->RunModal(*this) : -1;
}

void AfxSetDialogRunner(CDialogRunner* pRunner) { g_pDialogRunner.store(pRunner); }
void AfxSetMainWnd(CDialog* pDialog) { g_pMainWnd.store(pDialog); }
CDialog* AfxGetMainWnd() { return g_pMainWnd.load(); }

void AppendSystemMenuEntry(CDialog& dialog, int nCommand, const char* pszText, bool bCheckable) {
  if (pszText && *pszText && dialog.GetHost()) dialog.GetHost()->AppendSystemMenu(nCommand, pszText, bCheckable);
}

void CheckSystemMenuEntry(CDialog& dialog, int nCommand, bool bChecked) {
  if (dialog.GetHost()) dialog.GetHost()->CheckSystemMenuItem(nCommand, bChecked);
}

void AfxMessageBox(const char* pszText) {
  CDialog* pMain = g_pMainWnd.load();
  if (pMain && pMain->GetHost()) pMain->MessageBox(pszText);
}

const char* AfxGetAppName() {
  // The name a message box shows must be the file's own, whatever argv[0]
  // says.
  static const std::string name = [] {
    const std::string full = GetProgramPath();
#ifdef _WIN32
    std::string base = full.substr(full.find_last_of("\\/") + 1);
#else
    std::string base = full.substr(full.find_last_of('/') + 1);
#endif
    const size_t dot = base.find_last_of('.');
    // Cuts only the last extension: a.b.exe gives a.b, and a name whose only dot comes first stays
    // whole.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
  }();
  return name.c_str();
}
