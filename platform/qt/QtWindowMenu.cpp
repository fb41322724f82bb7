/*
 * Keeps the program's own entries in a list and builds a fresh menu from it each time one is
 * opened, so a change to an entry shows at the next opening. The installed keys and direct callers
 * both go through Show, which waits for the user's choice and hands its command to the callback.
 */
#include "QtWindowMenu.h"

#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

#include "Dialog.h"

namespace {
const char kMinimize[] = "最小化(&N)";
const char kClose[] = "关闭(&C)";
}  // namespace

CQtWindowMenu::CQtWindowMenu(bool bMinimizeBox, std::function<void(unsigned)> fnChoose)
    : m_bMinimizeBox(bMinimizeBox), m_fnChoose(std::move(fnChoose)) {}

void CQtWindowMenu::InstallKeys(QWidget* pWindow) {
  for (const QKeySequence& keys :
       {QKeySequence(Qt::ALT | Qt::Key_Space), QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
    auto* shortcut = new QShortcut(keys, pWindow);
    // The lambda keeps a bare pointer to this object and the connection lasts as long as pWindow,
    // so this object must still exist whenever a key can fire.
    QObject::connect(shortcut, &QShortcut::activated, pWindow, [this, pWindow] { Show(pWindow); });
  }
}

void CQtWindowMenu::Append(unsigned nCommand, const std::string& text, bool bCheckable) {
  // Command 0 marks a separator, so a program's own command must not be 0.
  m_entries.push_back({0, "", false, false});
  m_entries.push_back({nCommand, text, bCheckable, false});
}

void CQtWindowMenu::SetChecked(unsigned nCommand, bool bChecked) {
  for (SEntry& entry : m_entries)
    if (entry.nCommand == nCommand && entry.bCheckable) entry.bChecked = bChecked;
}

int CQtWindowMenu::Checked(unsigned nCommand) const {
  for (const SEntry& entry : m_entries)
    if (entry.nCommand == nCommand && entry.bCheckable) return entry.bChecked ? 1 : 0;
  return -1;
}

std::vector<std::string> CQtWindowMenu::Entries() const {
  // Same order as Show builds: with a minimise box and one appended entry the result is minimise,
  // close, "", text.
  std::vector<std::string> out;
  if (m_bMinimizeBox) out.push_back(kMinimize);
  out.push_back(kClose);
  for (const auto& entry : m_entries) out.push_back(entry.text);
  return out;
}

void CQtWindowMenu::Show(QWidget* pWindow) {
  QMenu menu(pWindow);
  std::vector<std::pair<QAction*, unsigned>> actions;
  if (m_bMinimizeBox) actions.emplace_back(menu.addAction(QString::fromUtf8(kMinimize)), SC_MINIMIZE);
  QAction* close = menu.addAction(QString::fromUtf8(kClose));
  close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  actions.emplace_back(close, SC_CLOSE);
  for (const auto& entry : m_entries) {
    if (entry.nCommand == 0) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(QString::fromUtf8(entry.text.c_str()));
    // The mark shows the program's state; choosing the entry leaves it to
    // the program to change it.
    action->setCheckable(entry.bCheckable);
    action->setChecked(entry.bChecked);
    actions.emplace_back(action, entry.nCommand);
  }
  const QPoint where = pWindow->underMouse() ? QCursor::pos() : pWindow->mapToGlobal(QPoint(0, 0));
  // Blocks until the menu closes; a dismissed menu gives nullptr, which matches no action, so
  // nothing is sent.
  QAction* chosen = menu.exec(where);
  for (const auto& a : actions)
    if (a.first == chosen) {
      // The menu is still a child of pWindow on this stack frame, so the handler must not delete
      // pWindow directly.
      m_fnChoose(a.second);
      break;
    }
}
