// The main dialog in memory, as the channel sees it when a scan starts, and
// what a test needs to watch the channel from outside.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "Clock.h"
#include "Cp936.h"
#include "Descriptors.h"
#include "Environment.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "TcpLink.h"

inline double ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class CChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnvironment();
    m_host.Open(m_dlg);
    AfxSetMainWnd(&m_dlg);
    // The help text the dialog writes at start is not the channel's.
    m_host.SetItemText(IDC_INFO_BOX, "");
    SetText(IDC_MODULE_ADDR, "1");
    m_nBalanceBefore = SocketLibraryBalance();
  }

  void TearDown() override {
    CloseChannel();
    AfxSetMainWnd(nullptr);
    ResetEnvironment();
  }

  // Picks the list item with this text (nothing for ""), or sets the text of
  // a control that is not a list.
  void Choose(int nID, const std::string& strUtf8) {
    const std::vector<std::string> items = m_host.Items(nID);
    if (items.empty()) {
      SetText(nID, strUtf8);
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == strUtf8) {
        m_host.Select(nID, static_cast<int>(i));
        return;
      }
    }
    m_host.Select(nID, -1);
    if (!strUtf8.empty()) ADD_FAILURE() << "control " << nID << " offers no item " << strUtf8;
  }

  void SetText(int nID, const std::string& strUtf8) { m_host.SetItemText(nID, Utf8ToCp936(strUtf8).c_str()); }

  std::string Log() const { return m_host.TextUtf8(IDC_INFO_BOX); }
  std::vector<std::string> Boxes() const { return m_host.MessageBoxes(); }

  // Waits (bounded) until the log holds strUtf8; true when it does.
  bool WaitForLog(const std::string& strUtf8, int nMaxMs = 5000) const {
    const auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < nMaxMs) {
      if (Log().find(strUtf8) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  CModTestDlg m_dlg;
  CMemoryDialogHost m_host{kModTestDialogTemplate};
  int m_nBalanceBefore = 0;
};
