/*
 * Holds the current application object and the icons registered by number. The CWinApp constructor
 * publishes the object for AfxGetApp; LoadIcon looks in the same locked table that AfxRegisterIcon
 * fills.
 */
#include "App.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {
std::atomic<CWinApp*> g_pApp{nullptr};

struct IconTable {
  std::mutex mutex;
  std::map<int, const char* const*> icons;
};
IconTable& Icons() {
  static IconTable* table = new IconTable;  // never destroyed: static initialisers of other files use it
  return *table;
}
}  // namespace

CWinApp::CWinApp() { g_pApp.store(this); }

CWinApp::~CWinApp() {
  // The exchange clears the pointer only if it still names this object, so a later one stays in
  // place.
  CWinApp* self = this;
  g_pApp.compare_exchange_strong(self, nullptr);
}

int CWinApp::LoadIcon(int nID) const { return AfxFindIcon(nID) ? nID : 0; }

CWinApp* AfxGetApp() { return g_pApp.load(); }

void AfxRegisterIcon(int nID, const char* const* ppszXpm) {
  IconTable& table = Icons();
  std::lock_guard lock(table.mutex);
  table.icons[nID] = ppszXpm;
}

const char* const* AfxFindIcon(int nID) {
  IconTable& table = Icons();
  std::lock_guard lock(table.mutex);
  auto it = table.icons.find(nID);
  return it == table.icons.end() ? nullptr : it->second;
}
