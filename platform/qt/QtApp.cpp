#include "QtApp.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStyleFactory>

#include "Clock.h"
#include "Dialog.h"
#include "QtDialogHost.h"
#include "QtMetrics.h"

namespace {
CQtDialogRunner g_runner;

const SDialogTemplate kFontOnly = {0, "", 0, 0, 0, "宋体", 9, nullptr, 0};
}  // namespace

void InitDialogApplication() {
  InstallFontSubstitutions();
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  // Message boxes and menus use the dialogs' font, as the original's did.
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
