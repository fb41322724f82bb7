// Ferrow's calculator dialog, its About box and its application object.
#pragma once

#include "App.h"
#include "Dialog.h"
#include "resource.h"

extern const SDialogTemplate kCrcCalcDialogTemplate;
extern const SDialogTemplate kCrcAboutTemplate;

// The string table (UTF-8); "" for a number it does not hold.
const char* LoadStringResource(int nID);
// Registers icon IDR_MAINFRAME with the dialog layer.
void RegisterFerrowIcon();
// The version block as lines of text (UTF-8).
const char* FerrowVersionText();

// On Windows, OnPaint and OnQueryDragIcon only draw the icon of the
// minimised window and give it as the drag image; here the window manager does
// both with the window icon (IDR_MAINFRAME), so the dialog has neither.
class CCrcCalcDlg : public CDialog {
 public:
  CCrcCalcDlg();

  bool OnInitDialog() override;
  void OnCommand(int nID, int nCode) override;
  void OnSysCommand(unsigned nID) override;
  void OnOK() override;

  void OnChangeByteCount();
  void OnMore();

  CEdit m_editFrame;
  CEdit m_editByteCount;
  int m_nByteCount = 1;
  int m_hIcon = 0;  // the icon's resource number; the window shows it itself

 protected:
  void DoDataExchange();
};

class CCrcAboutDlg : public CDialog {
 public:
  CCrcAboutDlg() : CDialog(kCrcAboutTemplate) {}
  bool OnInitDialog() override;
};

// No help file ships with the program, so its Help command has no handler.
class CCrcCalcApp : public CWinApp {
 public:
  CCrcCalcApp();
  bool InitInstance() override;
};
