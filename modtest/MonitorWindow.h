// The traffic monitor window: a modeless list window beside the main dialog,
// opened and closed by a checkable entry of its window menu. It shows the
// monitor model (TrafficMonitor.h): new lines every 50 ms, the counts and
// round trips twice a second, and buttons to pause, clear and save.
#pragma once

#include <memory>

#include "ListWindow.h"
#include "TrafficMonitor.h"

class CDialog;

// Ticks between header updates: 10 ticks of 50 ms.
constexpr unsigned kMonitorTickMs = 50;
constexpr unsigned kMonitorHeaderTicks = 10;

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
