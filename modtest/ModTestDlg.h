// Lindrel's main dialog, its application and About box.
#pragma once

#include <atomic>
#include <cstdint>

#include "Dialog.h"
#include "resource.h"

// Set while the last exchange of a scan failed; the good-reply counter paints
// red while it is set. Written by the scan worker, read by the colour rule.
extern std::atomic<uint8_t> g_commError;

extern const SDialogTemplate kModTestDialogTemplate;
extern const SDialogTemplate kModTestAboutTemplate;

class CModTestDlg : public CDialog {
 public:
  CModTestDlg();

  bool OnInitDialog() override;
  void OnCommand(int nID, int nCode) override;
  void OnSysCommand(unsigned nID) override;
  bool OnCtlColor(int nID, COLORREF& rgbTextBackground) override;

  void OnClearLog();
  void OnStartStop();  // the scan cycle's start/stop handler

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
};

class CModTestAboutDlg : public CDialog {
 public:
  CModTestAboutDlg() : CDialog(kModTestAboutTemplate) {}
};

// Appends one line (code page 936) and a line break to the info box and
// shows the end of the log. Either thread.
void AppendLog(CModTestDlg& dialog, const char* pszText);
