// A dialog host without a window: the controls live in memory. It serves the
// tests (which act as the user through Type, Click and Select and inspect the
// controls afterwards) and the command-line programs (which run the dialog
// logic headless and print what a window would show).
//
// Thread-safe: any thread may call any operation. Handlers of the dialog run
// on the thread that caused them, with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dialog.h"

// A list window kept in memory: what it was told, and the user's actions.
class CMemoryListWindow : public CListWindow {
 public:
  CMemoryListWindow(CMemoryListWindow*& pRegistered, SListWindowSpec spec, SListWindowEvents events);
  ~CMemoryListWindow() override;

  // The user's side.
  void Tick();
  void ClickButton(int nButton);
  void CloseByUser();
  // What the next AskSaveFile answers (false: cancelled).
  void SetSaveAnswer(bool bSave, std::string strPath, int nFilter);

  const SListWindowSpec& Spec() const { return m_spec; }
  const std::string& Header() const { return m_strHeader; }
  const std::vector<std::string>& Lines() const { return m_lines; }
  const std::vector<std::string>& Messages() const { return m_messages; }
  bool IsOpen() const { return m_bOpen; }

  void SetHeaderText(const std::string& strText) override;
  void AppendLines(const std::vector<std::string>& lines) override;
  void RemoveFirstLines(size_t nCount) override;
  void ClearLines() override;
  size_t LineCount() const override { return m_lines.size(); }
  void SetButtonText(int nButton, const std::string& strText) override;
  bool AskSaveFile(const std::vector<std::string>& filters, std::string& strPath, int& nFilter) override;
  void ShowMessage(const std::string& strText) override;

 private:
  CMemoryListWindow*& m_pRegistered;
  SListWindowSpec m_spec;
  SListWindowEvents m_events;
  std::string m_strHeader;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_messages;
  bool m_bOpen = true;
  bool m_bSave = false;
  std::string m_strSavePath;
  int m_nSaveFilter = 0;
};

class CMemoryDialogHost : public CDialogHost {
 public:
  explicit CMemoryDialogHost(const SDialogTemplate& dialogTemplate);
  ~CMemoryDialogHost() override;

  // Attaches the dialog and runs its OnInitDialog.
  void Open(CDialog& dialog);
  // Closes the dialog as the close box would (OnCancel), unless already ended.
  void Close();

  // Acting as the user. Type replaces the text as typing would: an edit's
  // length limit and digits-only style apply, then the dialog hears of the
  // change. Keys: Enter runs OnOK unless an edit with want-return has the
  // focus; Escape runs OnCancel.
  void Type(int nID, const char* pszUtf8);
  void Click(int nID);
  void Select(int nID, int nIndex);
  void PressEnter();
  void PressEscape();
  void ChooseSystemMenu(int nCommand);

  // Inspecting.
  std::string Text(int nID) const;      // code page 936
  std::string TextUtf8(int nID) const;  // the same, as UTF-8
  bool IsEnabled(int nID) const;
  bool IsVisible(int nID) const;
  int Limit(int nID) const;  // 0: no limit set
  int CurSel(int nID) const;
  std::vector<std::string> Items(int nID) const;  // UTF-8
  std::vector<std::string> SystemMenu() const;    // UTF-8, "" for a separator
  int SystemMenuCheck(int nCommand) const;        // 1 checked, 0 not, -1 no checkable entry
  // The list window opened last, while it exists; nullptr otherwise.
  CMemoryListWindow* ListWindow() const;
  int InvalidateCount(int nID) const;
  bool Ended() const;
  int Result() const;
  // Texts of every message box shown so far, UTF-8, oldest first.
  std::vector<std::string> MessageBoxes() const;
  // Called on the showing thread while a box is "open" (before MessageBox
  // returns), with its UTF-8 text: tests look at the dialog at that moment, the
  // command-line programs print the text.
  void SetMessageBoxHook(std::function<void(const std::string&)> fnHook);
  // Called with every text appended to a control (UTF-8), on the appending
  // thread, after the append: the command-line programs print the log with it.
  void SetAppendHook(std::function<void(int nID, const std::string&)> fnHook);
  // The colour the dialog's rule gives a control's text background now, or -1.
  long long TextBackground(int nID);

  // CDialogHost
  void SetItemText(int nID, const char* pszText) override;
  int GetItemText(int nID, char* pszBuffer, int nMaxCount) override;
  void EnableItem(int nID, bool bEnable) override;
  void ShowItem(int nID, bool bShow) override;
  void LimitItemText(int nID, int nMaxBytes) override;
  void SetItemCurSel(int nID, int nIndex) override;
  void SetItemAddress(int nID, uint32_t dwAddress) override;
  uint32_t GetItemAddress(int nID) override;
  void AppendItemText(int nID, const char* pszText) override;
  void InvalidateItem(int nID) override;
  void MessageBox(const char* pszText) override;
  void AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) override;
  void CheckSystemMenuItem(int nCommand, bool bChecked) override;
  std::unique_ptr<CListWindow> OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) override;
  void SetItemToolTip(int nID, const char* pszText) override;
  void EndDialog(int nResult) override;
  std::string ToolTip(int nID) const;

 private:
  struct Control {
    ControlKind kind = ControlKind::Edit;
    unsigned nStyle = 0;
    std::string strText;  // code page 936
    std::vector<std::string> items;
    int nCurSel = -1;
    bool bEnabled = true;
    bool bVisible = true;
    int nLimit = 0;
    uint32_t dwAddress = 0;
    int nInvalidates = 0;
    std::string strToolTip;
  };
  Control& Find(int nID);  // creates an edit for a number the template lacks
  const Control* FindConst(int nID) const;
  void NotifyChange(int nID, ControlKind kind);

  // The text a read of the control gives (the lock held).
  static std::string TextOf(const Control& c);

  mutable std::mutex m_mutex;
  // Hashed: the worker looks a control up for every field it writes, several
  // dozen times a scan cycle. Nodes stay where they are, so a reference
  // outlives later insertions.
  std::unordered_map<int, Control> m_controls;
  struct SMenuEntry {
    int nCommand;  // 0: a separator
    std::string text;
    bool bCheckable;
    bool bChecked;
  };
  std::vector<SMenuEntry> m_systemMenu;
  CMemoryListWindow* m_pListWindow = nullptr;
  std::vector<std::string> m_messageBoxes;
  std::function<void(const std::string&)> m_fnMessageBoxHook;
  std::function<void(int, const std::string&)> m_fnAppendHook;
  CDialog* m_pDialog = nullptr;
  // Written under the lock; read without it where a stale answer only
  // means one more write that an ended dialog ignores.
  std::atomic<bool> m_bEnded{false};
  int m_nResult = 0;
};
