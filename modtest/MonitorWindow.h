// The traffic monitor window: a modeless list window beside the main dialog,
// opened and closed by a checkable entry of its window menu. It shows the
// monitor model (TrafficMonitor.h): new lines four times a second, the counts
// and round trips twice a second, and buttons to pause, clear and save.
#pragma once

#include <memory>

#include "ListWindow.h"
#include "TrafficMonitor.h"

class CDialog;

// The list takes new lines four times a second, the header twice: often
// enough to follow a 10 ms scan by eye, rarely enough that the window costs
// the user-interface thread less than the dialog itself (bench_ui_cpu).
constexpr unsigned kMonitorTickMs = 250;
constexpr unsigned kMonitorHeaderTicks = 2;

enum MonitorButton { kMonitorPause = 0, kMonitorClear = 1, kMonitorSave = 2 };

class CMonitorWindow {
 public:
  explicit CMonitorWindow(CDialog& owner) : m_owner(owner) {}
  ~CMonitorWindow();

  // The window menu's entry: opens when closed, closes when open, and keeps
  // the check mark in step. User-interface thread.
  void Toggle();
  bool IsOpen() const { return m_pWindow != nullptr; }

  // The model the scan worker fills while the window is open. It outlives
  // every window, so a worker that is handing an exchange over as the window
  // closes never finds it gone.
  static CTrafficMonitor& Model();

 private:
  void Open();
  void Close();
  void OnTick();
  void OnButton(int nButton);
  void Refresh(bool bHeader);

  CDialog& m_owner;
  std::unique_ptr<CListWindow> m_pWindow;
  unsigned m_nTicks = 0;
};
