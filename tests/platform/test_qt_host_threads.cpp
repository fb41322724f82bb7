// A worker hammers the Qt host (writes, reads, appends, message boxes) while
// the user-interface thread clears the log and then closes the dialog. Run
// under ThreadSanitizer too: the host's only shared state is behind its own
// mutex, and the worker never touches a Qt object.
//
// Qt's raster painter splits big fills and image copies across its global
// thread pool, whose own locking ThreadSanitizer cannot see (Qt is not built
// with it); the copies and frees that Qt's painting makes itself are
// therefore left out (see the sanitizer defaults in platform/qt/QtApp.cpp).
// Everything this host does stays checked: its worker side calls no Qt. The
// store and queue the threads share are tested on their own, with nothing
// left out, in test_field_store.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <string>
#include <thread>

#include "qt_test_main.h"

namespace {

constexpr int IDC_LOG = 1016;
constexpr int IDC_FIELD0 = 2000;
constexpr int kFields = 8;

SControlTemplate MakeField(int n) {
  return {ControlKind::Edit,
          IDC_FIELD0 + n,
          "",
          static_cast<short>(10 + 35 * n),
          10,
          31,
          12,
          ctl::kBorder | ctl::kTabStop | ctl::kMultiLine | ctl::kWantReturn};
}
const SControlTemplate kControls[] = {
    MakeField(0),
    MakeField(1),
    MakeField(2),
    MakeField(3),
    MakeField(4),
    MakeField(5),
    MakeField(6),
    MakeField(7),
    {ControlKind::Edit, IDC_LOG, "", 10, 30, 200, 100,
     ctl::kBorder | ctl::kMultiLine | ctl::kVScroll | ctl::kWantReturn},
};
const SDialogTemplate kTemplate = {
    102, "threads", 300, 150, dlg::kSysMenu, "宋体", 9, kControls, static_cast<int>(std::size(kControls))};

class CHammerDlg : public CDialog {
 public:
  CHammerDlg() : CDialog(kTemplate) {}
  bool OnCtlColor(int nID, COLORREF& rgb) override {
    if (nID != IDC_FIELD0) return false;
    rgb = m_bRed.load() ? RGB(255, 0, 0) : RGB(200, 200, 200);
    return true;
  }
  std::atomic<bool> m_bRed{false};
};

void Hammer(CHammerDlg& dialog, std::atomic<bool>& stop, std::atomic<int>& loops, std::atomic<int>& mismatches) {
  char buffer[64];
  for (int i = 0; !stop.load(); ++i) {
    for (int n = 0; n < kFields; ++n) {
      const std::string v = std::to_string(i * 10 + n);
      dialog.SetDlgItemText(IDC_FIELD0 + n, v.c_str());
    }
    dialog.GetDlgItemText(IDC_FIELD0 + 3, buffer, sizeof buffer);
    // Until the dialog closes, the worker reads back what it wrote.
    if (std::string(buffer) != std::to_string(i * 10 + 3) && buffer[0] != '\0') ++mismatches;
    dialog.GetHost()->AppendItemText(IDC_LOG, "line\r\n");
    dialog.m_bRed = (i & 1) != 0;
    dialog.GetHost()->InvalidateItem(IDC_FIELD0);
    dialog.EnableDlgItem(IDC_FIELD0 + 7, (i & 1) != 0);
    if (i % 25 == 5) dialog.MessageBox("worker box");
    ++loops;
  }
}

}  // namespace

TEST(QtHostThreads, WorkerAgainstClearAndClose) {
  CHammerDlg dialog;
  std::atomic<bool> stop{false};
  std::atomic<int> loops{0}, mismatches{0}, clears{0}, boxes{0};
  std::thread worker;
  RunWith(dialog, [&](CQtDialogHost& host) {
    worker = std::thread(Hammer, std::ref(dialog), std::ref(stop), std::ref(loops), std::ref(mismatches));
    auto* timer = new QTimer(host.Window());
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      // Close the worker's message boxes as a user would, clear the log now
      // and then, and close the dialog after a while.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ++boxes;
        if (boxes.load() % 3 != 0) box->buttons().front()->click();
      }
      dialog.SetDlgItemText(IDC_LOG, "");
      ++clears;
      if (clears.load() == 150) {
        timer->stop();
        dialog.EndDialog(IDCANCEL);  // may be while a worker box is open
      }
    });
    timer->start(2);
  });
  // The dialog is closed: every call of the worker returns at once now.
  for (int i = 0; i < 100; ++i) dialog.GetHost()->AppendItemText(IDC_LOG, "after");
  stop = true;
  worker.join();
  EXPECT_GT(loops.load(), 5);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(boxes.load(), 0);
}
