#include "Dialog.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace {
std::atomic<CDialogRunner*> g_pDialogRunner{nullptr};
std::atomic<CDialog*> g_pMainWnd{nullptr};
}  // namespace

int CDialog::DoModal() {
  CDialogRunner* pRunner = g_pDialogRunner.load();
  return pRunner ? pRunner->RunModal(*this) : -1;
}

void AfxSetDialogRunner(CDialogRunner* pRunner) { g_pDialogRunner.store(pRunner); }
void AfxSetMainWnd(CDialog* pDialog) { g_pMainWnd.store(pDialog); }
CDialog* AfxGetMainWnd() { return g_pMainWnd.load(); }

void AfxMessageBox(const char* pszText) {
  CDialog* pMain = g_pMainWnd.load();
  if (pMain && pMain->GetHost()) pMain->MessageBox(pszText);
}

#ifndef _WIN32  // win32/AppName.cpp asks the system
const char* AfxGetAppName() {
  // Read once from /proc: the name a message box shows must be the file's own,
  // whatever argv[0] says.
  static const std::string name = [] {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string full = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    std::string base = full.substr(full.find_last_of('/') + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
  }();
  return name.c_str();
}
#endif
