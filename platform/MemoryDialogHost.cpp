/*
 * Runs a dialog without a window: controls are records in a map keyed by ID, which the dialog
 * changes through the host calls while a driver types, clicks and reads results. Open comes first,
 * since input made without an attached dialog reaches no handler. Control text is held in code
 * page 936 and converted to UTF-8 for readers such as TextUtf8 and Items. One mutex guards the
 * records and is released before the dialog or a hook is called, so that these may call back in.
 * EndDialog sets a flag after which user input no longer reaches the dialog and text changes from
 * the dialog are ignored.
 */
#include "MemoryDialogHost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Cp936.h"
#include "Ipv4.h"

namespace {

// The bytes of the code page 936 character that starts at `at`.
size_t CharLength(const std::string& text, size_t at) {
  // A lead byte with nothing after it counts as one byte, so a caller stepping by this length
  // never passes the end of the text.
  return static_cast<unsigned char>(text[at]) >= 0x81 && at + 1 < text.size() ? 2 : 1;
}

}  // namespace

CMemoryDialogHost::CMemoryDialogHost(const SDialogTemplate& dialogTemplate) {
  for (int i = 0; i < dialogTemplate.nControls; ++i) {
    const SControlTemplate& t = dialogTemplate.pControls[i];
    // Controls that share IDC_STATIC cannot be told apart by ID; in the map they would all fall on
    // one entry.
    if (t.nID == IDC_STATIC) continue;
    Control& c = m_controls[t.nID];
    c.kind = t.kind;
    c.nStyle = t.nStyle;
    // A drop list shows its selected item and an icon shows no text, so the template's text is not
    // taken for either.
    c.strText =
        (t.kind == ControlKind::DropList || t.kind == ControlKind::Icon || !t.pszText) ? "" : Utf8ToCp936(t.pszText);
    c.bEnabled = !(t.nStyle & ctl::kDisabled);
    c.bVisible = !(t.nStyle & ctl::kHidden);
    for (const char* const* p = t.ppszItems; p && *p; ++p) c.items.push_back(Utf8ToCp936(*p));
  }
}

CMemoryDialogHost::~CMemoryDialogHost() {
  // The dialog keeps a pointer to this host, so it is detached here; the dialog must therefore
  // still exist when its host is destroyed.
  if (m_pDialog) m_pDialog->AttachHost(nullptr);
}

void CMemoryDialogHost::Open(CDialog& dialog) {
  m_pDialog = &dialog;
  // Attached before OnInitDialog, so that whatever the dialog sets up there already has a host to
  // go to.
  dialog.AttachHost(this);
  dialog.OnInitDialog();
}

void CMemoryDialogHost::Close() {
  // Asks the dialog rather than ending it: m_bEnded changes only when the dialog answers with
  // EndDialog.
  if (!Ended() && m_pDialog) m_pDialog->OnCancel();
}

// An unknown ID gets a fresh default record here, whereas FindConst returns null and adds nothing.
// Both expect the caller to hold m_mutex.
CMemoryDialogHost::Control& CMemoryDialogHost::Find(int nID) { return m_controls[nID]; }

const CMemoryDialogHost::Control* CMemoryDialogHost::FindConst(int nID) const {
  auto it = m_controls.find(nID);
  return it == m_controls.end() ? nullptr : &it->second;
}

void CMemoryDialogHost::NotifyChange(int nID, ControlKind kind) {
  // Call this with the mutex released: the handler may read or set controls, which takes the lock
  // again. Only edits report a change.
  if (kind == ControlKind::Edit && m_pDialog && !Ended()) m_pDialog->OnCommand(nID, EN_CHANGE);
}

void CMemoryDialogHost::Type(int nID, const char* pszUtf8) {
  ControlKind kind;
  {
    std::lock_guard lock(m_mutex);
    Control& c = Find(nID);
    if (!c.bEnabled || (c.nStyle & ctl::kReadOnly)) return;
    // Key by key: a character that is not a digit in a digits-only edit, or
    // that would pass the limit, is refused whole; a later one may still fit.
    const std::string typed = Utf8ToCp936(pszUtf8 ? pszUtf8 : "");
    // Starts empty, so typing replaces the old text instead of adding to it.
    std::string text;
    for (size_t at = 0; at < typed.size();) {
      const size_t n = CharLength(typed, at);
      const bool bDigit = n == 1 && typed[at] >= '0' && typed[at] <= '9';
      // The limit counts bytes, not characters. With a limit of 3, "ab", a two-byte character and
      // "c" give "abc": the two-byte one would make 4 and is skipped, then "c" makes 3.
      const bool bFits = c.nLimit <= 0 || text.size() + n <= static_cast<size_t>(c.nLimit);
      if (bFits && (bDigit || !(c.nStyle & ctl::kNumber))) text.append(typed, at, n);
      at += n;
    }
    c.strText = text;
    kind = c.kind;
  }
  NotifyChange(nID, kind);
}

void CMemoryDialogHost::Click(int nID) {
  if (!m_pDialog || Ended()) return;
  {
    std::lock_guard lock(m_mutex);
    const Control* c = FindConst(nID);
    // An ID with no record is still passed on to the dialog; only a known control that is disabled
    // or hidden swallows the click.
    if (c && (!c->bEnabled || !c->bVisible)) return;
  }
  m_pDialog->OnButtonClicked(nID);
}

// Sends the dialog no notification, and an index out of range clears the selection.
void CMemoryDialogHost::Select(int nID, int nIndex) { SetItemCurSel(nID, nIndex); }

void CMemoryDialogHost::PressEnter() {
  if (m_pDialog && !Ended()) m_pDialog->OnOK();
}

void CMemoryDialogHost::PressEscape() {
  if (m_pDialog && !Ended()) m_pDialog->OnCancel();
}

void CMemoryDialogHost::ChooseSystemMenu(int nCommand) {
  if (!m_pDialog || Ended()) return;
  // The window's own entries: Close is the close box; there is nothing to
  // minimise.
  if (static_cast<unsigned>(nCommand) == SC_CLOSE)
    m_pDialog->OnCancel();
  else if (static_cast<unsigned>(nCommand) != SC_MINIMIZE)
    m_pDialog->OnSysCommand(static_cast<unsigned>(nCommand));
}

// Takes no lock itself; callers hold m_mutex. A drop list without a valid selection reads as
// empty, and an address is formatted afresh from its number.
std::string CMemoryDialogHost::TextOf(const Control& c) {
  if (c.kind == ControlKind::DropList)
    return c.nCurSel >= 0 && c.nCurSel < static_cast<int>(c.items.size()) ? c.items[static_cast<size_t>(c.nCurSel)]
                                                                          : std::string();
  if (c.kind == ControlKind::IpAddress) return FormatIPv4(c.dwAddress);
  return c.strText;
}

std::string CMemoryDialogHost::Text(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c ? TextOf(*c) : std::string();
}

std::string CMemoryDialogHost::TextUtf8(int nID) const { return Cp936ToUtf8(Text(nID)); }

bool CMemoryDialogHost::IsEnabled(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c && c->bEnabled;
}

bool CMemoryDialogHost::IsVisible(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c && c->bVisible;
}

int CMemoryDialogHost::Limit(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c ? c->nLimit : 0;
}

int CMemoryDialogHost::CurSel(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c ? c->nCurSel : -1;
}

std::vector<std::string> CMemoryDialogHost::Items(int nID) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  if (const Control* c = FindConst(nID))
    for (const auto& item : c->items) out.push_back(Cp936ToUtf8(item));
  return out;
}

std::vector<std::string> CMemoryDialogHost::SystemMenu() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& entry : m_systemMenu) out.push_back(Cp936ToUtf8(entry.text));
  return out;
}

int CMemoryDialogHost::SystemMenuCheck(int nCommand) const {
  std::lock_guard lock(m_mutex);
  // Answers 1 or 0 for a checkable entry, and -1 when the command is unknown or its entry cannot
  // be checked.
  for (const auto& entry : m_systemMenu)
    if (entry.nCommand == nCommand && entry.bCheckable) return entry.bChecked ? 1 : 0;
  return -1;
}

int CMemoryDialogHost::InvalidateCount(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  return c ? c->nInvalidates : 0;
}

bool CMemoryDialogHost::Ended() const { return m_bEnded.load(); }

int CMemoryDialogHost::Result() const {
  std::lock_guard lock(m_mutex);
  return m_nResult;
}

std::vector<std::string> CMemoryDialogHost::MessageBoxes() const {
  std::lock_guard lock(m_mutex);
  return m_messageBoxes;
}

void CMemoryDialogHost::SetMessageBoxHook(std::function<void(const std::string&)> fnHook) {
  std::lock_guard lock(m_mutex);
  m_fnMessageBoxHook = std::move(fnHook);
}

long long CMemoryDialogHost::TextBackground(int nID) {
  COLORREF colour = 0;
  if (m_pDialog && m_pDialog->OnCtlColor(nID, colour)) return colour;
  // The return type is wider than a COLORREF, so -1 cannot be mistaken for a colour; it means the
  // dialog chose none.
  return -1;
}

void CMemoryDialogHost::SetItemText(int nID, const char* pszText) {
  ControlKind kind;
  {
    std::lock_guard lock(m_mutex);
    // Tested under the lock that EndDialog also takes, so no text changes once the end has been
    // recorded.
    if (m_bEnded) return;
    Control& c = Find(nID);
    kind = c.kind;
    if (kind != ControlKind::DropList && kind != ControlKind::IpAddress) {
      // In place: the control's own buffer is reused, nothing allocated for
      // a text no longer than the last.
      c.strText.assign(pszText ? pszText : "");
    } else if (const std::string text = pszText ? pszText : ""; kind == ControlKind::DropList) {
      // Selects the item that equals the text; any other text changes nothing.
      for (size_t i = 0; i < c.items.size(); ++i)
        if (c.items[i] == text) {
          c.nCurSel = static_cast<int>(i);
          break;
        }
    } else {
      // The result can be ignored: on text that does not parse, such as an empty string, the
      // address stays as it was.
      ParseIPv4Control(text.c_str(), c.dwAddress);
    }
  }
  // Reached with the lock released. Setting an edit's text reports a change just as typing does,
  // even if the text is the same, so a handler that sets its own edit again would recurse.
  NotifyChange(nID, kind);
}

int CMemoryDialogHost::GetItemText(int nID, char* pszBuffer, int nMaxCount) {
  if (nMaxCount < 1 || !pszBuffer) return 0;
  std::lock_guard lock(m_mutex);
  const Control* c = m_bEnded ? nullptr : FindConst(nID);
  // An edit's or a static's text straight from the control, with no copy on
  // the way; the worker reads the set fields every cycle.
  std::string made;
  // Only a view, into the control's record or into `made`; the lock is therefore held until the
  // bytes are copied, and `made` must live as long as the view.
  std::string_view text;
  if (c && c->kind != ControlKind::DropList && c->kind != ControlKind::IpAddress)
    text = c->strText;
  else if (c)
    text = made = TextOf(*c);
  // One byte is kept back for the terminator, which the returned length leaves out. With nMaxCount
  // 1 the buffer gets just the terminator and the result is 0.
  const size_t n = Cp936FitPrefix(text, static_cast<size_t>(nMaxCount - 1));
  if (n > 0) std::memcpy(pszBuffer, text.data(), n);  // an empty view may hold no pointer at all
  pszBuffer[n] = '\0';
  return static_cast<int>(n);
}

void CMemoryDialogHost::EnableItem(int nID, bool bEnable) {
  std::lock_guard lock(m_mutex);
  Find(nID).bEnabled = bEnable;
}

void CMemoryDialogHost::ShowItem(int nID, bool bShow) {
  std::lock_guard lock(m_mutex);
  Find(nID).bVisible = bShow;
}

void CMemoryDialogHost::LimitItemText(int nID, int nMaxBytes) {
  std::lock_guard lock(m_mutex);
  Find(nID).nLimit = nMaxBytes;
}

void CMemoryDialogHost::SetItemCurSel(int nID, int nIndex) {
  std::lock_guard lock(m_mutex);
  Control& c = Find(nID);
  // With three items, 0 to 2 select; 3 or -1 stores -1, which TextOf reads as empty text.
  c.nCurSel = (nIndex >= 0 && nIndex < static_cast<int>(c.items.size())) ? nIndex : -1;
}

void CMemoryDialogHost::SetItemAddress(int nID, uint32_t dwAddress) {
  std::lock_guard lock(m_mutex);
  Find(nID).dwAddress = dwAddress;
}

uint32_t CMemoryDialogHost::GetItemAddress(int nID) {
  std::lock_guard lock(m_mutex);
  if (m_bEnded) return 0;
  return Find(nID).dwAddress;
}

void CMemoryDialogHost::AppendItemText(int nID, const char* pszText) {
  std::function<void(int, const std::string&)> hook;
  {
    std::lock_guard lock(m_mutex);
    if (m_bEnded || !pszText) return;
    Find(nID).strText += pszText;
    // Copied under the lock and called after it, so the hook may use this host or replace itself.
    // It receives only the added piece, in UTF-8.
    hook = m_fnAppendHook;
  }
  if (hook) hook(nID, Cp936ToUtf8(pszText));
}

void CMemoryDialogHost::SetAppendHook(std::function<void(int nID, const std::string&)> fnHook) {
  std::lock_guard lock(m_mutex);
  m_fnAppendHook = std::move(fnHook);
}

void CMemoryDialogHost::InvalidateItem(int nID) {
  std::lock_guard lock(m_mutex);
  ++Find(nID).nInvalidates;
}

void CMemoryDialogHost::MessageBox(const char* pszText) {
  std::function<void(const std::string&)> hook;
  const std::string text = Cp936ToUtf8(pszText ? pszText : "");
  {
    std::lock_guard lock(m_mutex);
    if (m_bEnded) return;
    // Recorded before the hook runs, so a hook that reads MessageBoxes finds this text already in
    // it. Nothing here waits for an answer.
    m_messageBoxes.push_back(text);
    hook = m_fnMessageBoxHook;
  }
  if (hook) hook(text);
}

void CMemoryDialogHost::AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) {
  std::lock_guard lock(m_mutex);
  // Each call adds two entries, an empty one with command 0 and then the real one, so SystemMenu
  // returns an empty string ahead of each caption.
  m_systemMenu.push_back({0, "", false, false});
  m_systemMenu.push_back({nCommand, pszText ? pszText : "", bCheckable, false});
}

void CMemoryDialogHost::CheckSystemMenuItem(int nCommand, bool bChecked) {
  std::lock_guard lock(m_mutex);
  for (auto& entry : m_systemMenu)
    if (entry.nCommand == nCommand && entry.bCheckable) entry.bChecked = bChecked;
}

std::unique_ptr<CListWindow> CMemoryDialogHost::OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) {
  return std::make_unique<CMemoryListWindow>(m_pListWindow, spec, std::move(events));
}

CMemoryListWindow* CMemoryDialogHost::ListWindow() const { return m_pListWindow; }

// ---- The list window ----

CMemoryListWindow::CMemoryListWindow(CMemoryListWindow*& pRegistered, SListWindowSpec spec, SListWindowEvents events)
    : m_pRegistered(pRegistered), m_spec(std::move(spec)), m_events(std::move(events)) {
  // Writes to the host's m_pListWindow, passed in by reference, which is how ListWindow finds a
  // window that the caller of OpenListWindow owns. The host must outlive the window, as the
  // destructor uses that pointer again.
  m_pRegistered = this;
}

CMemoryListWindow::~CMemoryListWindow() {
  // A window opened later may have taken the registration; only the current holder clears it.
  if (m_pRegistered == this) m_pRegistered = nullptr;
}

void CMemoryListWindow::Tick() {
  if (m_bOpen && m_events.fnTick) m_events.fnTick();
}

void CMemoryListWindow::ClickButton(int nButton) {
  if (m_bOpen && m_events.fnButton) m_events.fnButton(nButton);
}

void CMemoryListWindow::CloseByUser() {
  if (!m_bOpen) return;
  // Cleared before the handler runs, so a second close, a tick or a button click from within it
  // does nothing.
  m_bOpen = false;
  // The handler may destroy this object: a copy of it, and nothing after it.
  if (auto fn = m_events.fnClosed) fn();
}

void CMemoryListWindow::SetSaveAnswer(bool bSave, std::string strPath, int nFilter) {
  m_bSave = bSave;
  m_strSavePath = std::move(strPath);
  m_nSaveFilter = nFilter;
}

void CMemoryListWindow::SetHeaderText(const std::string& strText) { m_strHeader = strText; }

void CMemoryListWindow::AppendLines(const std::vector<std::string>& lines) {
  m_lines.insert(m_lines.end(), lines.begin(), lines.end());
}

void CMemoryListWindow::RemoveFirstLines(size_t nCount) {
  // The count is capped at what is there: asking for 5 of 3 lines removes 3 instead of running
  // past the end.
  m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<long>(std::min(nCount, m_lines.size())));
}

void CMemoryListWindow::ClearLines() { m_lines.clear(); }

void CMemoryListWindow::SetButtonText(int nButton, const std::string& strText) {
  if (nButton >= 0 && nButton < static_cast<int>(m_spec.buttons.size()))
    m_spec.buttons[static_cast<size_t>(nButton)] = strText;
}

bool CMemoryListWindow::AskSaveFile(const std::vector<std::string>&, std::string& strPath, int& nFilter) {
  // A refusal leaves strPath and nFilter untouched. Otherwise the answer prepared by SetSaveAnswer
  // is returned as it stands, without checking its index against the filters offered.
  if (!m_bSave) return false;
  strPath = m_strSavePath;
  nFilter = m_nSaveFilter;
  return true;
}

void CMemoryListWindow::ShowMessage(const std::string& strText) { m_messages.push_back(strText); }

void CMemoryDialogHost::EndDialog(int nResult) {
  std::lock_guard lock(m_mutex);
  // The first result stands; later calls change nothing.
  if (m_bEnded) return;
  // Ended reads this flag without the lock and may see it before the result is stored. Result
  // takes the lock, so it waits for this block and returns the final value.
  m_bEnded = true;
  m_nResult = nResult;
}

void CMemoryDialogHost::SetItemToolTip(int nID, const char* pszText) {
  std::lock_guard lock(m_mutex);
  Find(nID).strToolTip = pszText ? pszText : "";
}

std::string CMemoryDialogHost::ToolTip(int nID) const {
  std::lock_guard lock(m_mutex);
  const Control* c = FindConst(nID);
  // Returned as it was set, without the conversion to UTF-8 that Items and SystemMenu make.
  return c ? c->strToolTip : std::string();
}
