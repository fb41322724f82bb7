// The stand-in for a dialog's window menu (the system menu of Windows): the
// minimise and close entries and the program's own, opened by a right-click
// on the dialog's background, Alt+Space, Shift+F10 or the keyboard's menu key
// (desktops often keep Alt+Space for their own menu).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QPoint;
class QWidget;

class CQtWindowMenu {
 public:
  // `fnChoose` receives the command of a chosen entry (SC_MINIMIZE, SC_CLOSE
  // or a program's own).
  CQtWindowMenu(bool bMinimizeBox, std::function<void(unsigned)> fnChoose);

  // Makes the keys open the menu in `window`.
  void InstallKeys(QWidget* pWindow);
  // A separator, then an entry (UTF-8) that sends nCommand; a checkable one
  // shows the check mark that SetChecked gives it, none at first.
  void Append(unsigned nCommand, const std::string& text, bool bCheckable = false);
  void SetChecked(unsigned nCommand, bool bChecked);
  // The entries as shown, "" for a separator.
  std::vector<std::string> Entries() const;
  // 1 checked, 0 not, -1 when no checkable entry sends nCommand.
  int Checked(unsigned nCommand) const;
  // Opens the menu over `window` (at the pointer when it is over the window,
  // at the window's top-left corner otherwise) and runs the chosen entry.
  void Show(QWidget* pWindow);

 private:
  bool m_bMinimizeBox;
  std::function<void(unsigned)> m_fnChoose;
  struct SEntry {
    unsigned nCommand;  // 0: a separator
    std::string text;
    bool bCheckable;
    bool bChecked;
  };
  std::vector<SEntry> m_entries;
};
