#include "QtApp.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStyleFactory>

#include "Clock.h"
#include "Dialog.h"
#include "QtDialogHost.h"
#include "QtMetrics.h"

// Defaults for the sanitizer runtimes (a program linking this layer under a
// sanitizer must not define its own).
// Qt is not built with ThreadSanitizer: its painting hands work to its global
// thread pool under locks the sanitizer cannot see, so the allocations and
// copies that Qt itself makes are left out (our own accesses stay checked).
// Defined strong: the runtime's own weak default would otherwise win.
// Fontconfig and D-Bus keep their caches until the process ends.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MB_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MB_THREAD_SANITIZER 1
#endif
#ifdef MB_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\n";
}
#endif
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\nleak:libdbus-1.so.3\n";
}

namespace {
CQtDialogRunner g_runner;

const SDialogTemplate kFontOnly = {0, "", 0, 0, 0, "宋体", 9, nullptr, 0};
}  // namespace

void InitDialogApplication() {
  InstallFontSubstitutions();
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  // Message boxes and menus use the dialogs' font, as on Windows.
  QApplication::setFont(DialogFont(kFontOnly));
  if (const char* const* xpm = AfxFindIcon(kMainFrameIcon)) QApplication::setWindowIcon(QIcon(QPixmap(xpm)));
  QApplication::setApplicationName(QString::fromUtf8(AfxGetAppName()));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(AfxGetAppName()).toLower());
  AfxSetDialogRunner(&g_runner);
}

int RunDialogApplication(int argc, char** argv, CWinApp* pApp) {
  static int s_argc = argc;  // QApplication keeps a reference
  QApplication app(s_argc, argv);
  InitDialogApplication();
  if (pApp) pApp->InitInstance();
  // The program ends with its main dialog: whatever still waits is woken.
  RequestShutdown();
  AfxSetDialogRunner(nullptr);
  return 0;
}
