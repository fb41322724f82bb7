// Lindrel's main dialog, its About box and the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Dialog.h"
#include "resource.h"

// Set (1) while the last exchange of a scan failed, clear (0) otherwise; the
// good-reply counter paints red while it is set. Only the scan worker writes
// it, through CModTestDlg::SetCommError; the colour rule reads it.
extern std::atomic<uint8_t> g_commError;

extern const SDialogTemplate kModTestDialogTemplate;
extern const SDialogTemplate kModTestAboutTemplate;

// The marker file whose presence beside the program shows the send counter.
constexpr const char* kMarkerFileName = "zavel";

class CMonitorWindow;

class CModTestDlg : public CDialog {
 public:
  CModTestDlg();
  ~CModTestDlg() override;

  bool OnInitDialog() override;
  void OnCommand(int nID, int nCode) override;
  void OnSysCommand(unsigned nID) override;
  bool OnCtlColor(int nID, COLORREF& rgbTextBackground) override;

  void OnClearLog();
  void OnStartStop();

  // Sets or clears g_commError. When the flag changes, the good-reply counter
  // is asked to paint again at once, so its colour follows the flag even when
  // its text stays the same (a failed exchange writes no new count). Either
  // thread; the scan worker is the one caller.
  void SetCommError(bool bError);

  // The traffic monitor window, open or not.
  CMonitorWindow& MonitorWindow() { return *m_pMonitorWindow; }

  // Bound controls, in binding order.
  CEdit m_editRxOkCount;
  CStatic m_staticInterfaceLabel;
  CButton m_groupInterface;
  CComboBox m_comboInterface;
  CIPAddressCtrl m_ipModule;
  CComboBox m_comboStopBits;
  CComboBox m_comboDataBits;
  CComboBox m_comboParity;
  CEdit m_editInfoBox;
  CComboBox m_comboBaud;
  CComboBox m_comboComPort;

 protected:
  void DoDataExchange();

 private:
  std::unique_ptr<CMonitorWindow> m_pMonitorWindow;
};

// The string table (UTF-8); "" for a number it does not hold.
const char* LoadStringResource(int nID);

class CModTestAboutDlg : public CDialog {
 public:
  CModTestAboutDlg() : CDialog(kModTestAboutTemplate) {}
};

// Appends one line (code page 936) and a line break to the info box and
// shows the end of the log. A text that already ends in a line break leaves
// an empty line after it. Either thread: the read, append and write back are
// one step, so lines from the two threads and a clear never lose each other.
void AppendLog(CModTestDlg& dialog, const char* pszText);
