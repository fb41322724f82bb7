// A dialog host that keeps nothing: every write is dropped and every read is
// empty. Benchmarks and fuzz targets derive from it and override only the
// calls they look at, so the figures and findings are the code's own.
#pragma once

#include "DialogHost.h"

class CNullDialogHost : public CDialogHost {
 public:
  void SetItemText(int, const char*) override {}
  int GetItemText(int, char* pszBuffer, int nMaxCount) override {
    if (nMaxCount > 0) pszBuffer[0] = '\0';
    return 0;
  }
  void EnableItem(int, bool) override {}
  void ShowItem(int, bool) override {}
  void LimitItemText(int, int) override {}
  void SetItemCurSel(int, int) override {}
  void SetItemAddress(int, uint32_t) override {}
  uint32_t GetItemAddress(int) override { return 0; }
  void AppendItemText(int, const char*) override {}
  void InvalidateItem(int) override {}
  void MessageBox(const char*) override {}
  void AppendSystemMenu(int, const char*, bool) override {}
  void CheckSystemMenuItem(int, bool) override {}
  void SetItemToolTip(int, const char*) override {}
  void EndDialog(int) override {}
};
