// A QApplication for the Qt host tests (offscreen) and a way to act inside a
// running modal dialog.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTimer>
#include <functional>

#include "Dialog.h"
#include "QtApp.h"
#include "QtDialogHost.h"

inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* a = new QApplication(argc, argv);
    InitDialogApplication();
    return a;
  }();
  return *app;
}

// Runs `dialog` modally; `fnInside` runs once the dialog is open (its host is
// given) and must end the dialog, directly or by acting as the user.
inline int RunWith(CDialog& dialog, std::function<void(CQtDialogHost&)> fnInside) {
  TestApplication();
  QTimer::singleShot(0, [&dialog, fnInside] {
    CQtDialogHost* host = CQtDialogHost::Of(dialog);
    if (host) fnInside(*host);
  });
  return dialog.DoModal();
}

// Runs `fn` as soon as a modal widget other than `pExcept` is active (a
// message box), polling the event loop.
inline void WhenModal(QWidget* pExcept, std::function<void(QWidget*)> fn, int nTries = 200) {
  QTimer::singleShot(5, [pExcept, fn, nTries] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != pExcept) {
      fn(modal);
    } else if (nTries > 0) {
      WhenModal(pExcept, fn, nTries - 1);
    }
  });
}

// A key press and release sent to a widget, as the user's keyboard would.
inline void Key(QWidget* w, int key, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(w, &release);
}

// Types each character of `text` into a widget.
inline void Type(QWidget* w, const QString& text) {
  for (QChar ch : text) Key(w, ch.unicode() < 128 ? QKeySequence(ch)[0].key() : Qt::Key_unknown, QString(ch));
}

// How many pixels of the widget's picture have exactly this colour.
inline int CountColour(QWidget* w, const QColor& colour) {
  const QImage image = w->grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += QColor(image.pixel(x, y)) == colour;
  return n;
}
