// The Qt dialog host, offscreen: a template with every kind of control, and
// each CDialogHost operation seen from the window's side.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Cp936.h"
#include "QtControls.h"
#include "QtMetrics.h"
#include "qt_test_main.h"

namespace {

// Most tests here build a recording dialog from one shared template and pass RunWith a callback,
// which drives the dialog through its own calls or through raw Qt widgets and compares the two
// views. The dialog must be ended from inside, by EndDialog, a button, a key or the close box, and
// results are then checked after RunWith returns. Calls that block on a modal box or popup menu
// need their answering callback armed beforehand. The worker tests add a second thread and check
// that its writes are ordered, readable at once and released when the dialog closes.
constexpr int IDC_LINE = 1000;
constexpr int IDC_NUMBER = 1001;
constexpr int IDC_MULTI = 1002;
constexpr int IDC_LOG = 1003;
constexpr int IDC_LABEL = 1004;
constexpr int IDC_COMBO = 1005;
constexpr int IDC_IP = 1006;
constexpr int IDC_BUTTON = 1007;
constexpr int IDC_COUNTER = 1008;
constexpr int IDC_HIDDEN = 1009;
constexpr int IDC_DISABLED = 1010;
constexpr int IDC_GROUP = 1011;

// The null entry ends the list, so the drop list must hold three items; the last is non-ASCII so
// that item texts also go through the code page conversion.
const char* const kItems[] = {"COM1", "COM2", "九六", nullptr};

// Table order matters: the Cancel button comes first, so it is the first tab stop and must have
// the focus when the dialog opens. IDC_STATIC is used twice, so those two controls cannot be told
// apart by ID. Texts are UTF-8 here, although the dialog's read calls answer in code page 936.
const SControlTemplate kControls[] = {
    {ControlKind::PushButton, IDCANCEL, "取消", 150, 180, 50, 14, ctl::kTabStop},
    {ControlKind::GroupBox, IDC_STATIC, "组", 5, 5, 240, 100, 0},
    {ControlKind::Edit, IDC_LINE, "", 10, 20, 80, 12, ctl::kBorder | ctl::kTabStop | ctl::kAutoHScroll},
    {ControlKind::Edit, IDC_NUMBER, "", 100, 20, 40, 12,
     ctl::kBorder | ctl::kTabStop | ctl::kNumber | ctl::kMultiLine | ctl::kWantReturn},
    {ControlKind::Edit, IDC_MULTI, "", 10, 40, 80, 12,
     ctl::kBorder | ctl::kTabStop | ctl::kMultiLine | ctl::kWantReturn},
    {ControlKind::Edit, IDC_LOG, "", 10, 110, 120, 60,
     ctl::kBorder | ctl::kTabStop | ctl::kMultiLine | ctl::kVScroll | ctl::kAutoVScroll | ctl::kWantReturn},
    {ControlKind::Static, IDC_LABEL, "请选择接口:", 100, 40, 60, 10, 0},
    {ControlKind::DropList, IDC_COMBO, "", 10, 60, 60, 80, ctl::kTabStop | ctl::kVScroll, kItems},
    {ControlKind::IpAddress, IDC_IP, "", 100, 60, 80, 13, ctl::kTabStop},
    {ControlKind::Edit, IDC_COUNTER, "", 190, 20, 40, 14,
     ctl::kBorder | ctl::kNumber | ctl::kReadOnly | ctl::kRaised | ctl::kMultiLine | ctl::kWantReturn},
    {ControlKind::Static, IDC_HIDDEN, "隐藏", 190, 40, 40, 10, ctl::kHidden},
    {ControlKind::Edit, IDC_DISABLED, "", 190, 60, 40, 12, ctl::kBorder | ctl::kDisabled | ctl::kMultiLine},
    {ControlKind::GroupBox, IDC_GROUP, "", 140, 110, 100, 60, ctl::kRaised},
    {ControlKind::Icon, IDC_STATIC, "", 150, 120, 21, 20, 0},
    {ControlKind::PushButton, IDC_BUTTON, "按钮", 150, 150, 40, 14, ctl::kTabStop},
    {ControlKind::DefPushButton, IDOK, "确定", 200, 150, 40, 14, ctl::kTabStop},
};
// Position and size are in dialog units, not pixels, and the control count is computed from the
// table so that adding a control needs no second edit. The system menu tests rely on this dialog
// starting with a minimise and a close entry.
const SDialogTemplate kTemplate = {200,
                                   "测试 -- 对话框",
                                   250,
                                   200,
                                   dlg::kSysMenu | dlg::kMinimizeBox,
                                   "宋体",
                                   9,
                                   kControls,
                                   static_cast<int>(std::size(kControls))};

// Records each callback the host makes so that a test can compare counts and order. The flags
// change its behaviour while the dialog is running, so one class serves the nested write and
// repaint tests.
class CTestDlg : public CDialog {
 public:
  CTestDlg() : CDialog(kTemplate) {}
  bool OnInitDialog() override {
    ++m_nInit;
    return true;
  }
  void OnCommand(int nID, int nCode) override {
    // Recorded before the handler reacts, so an outer notification stands ahead of the ones its
    // own write causes.
    m_commands.emplace_back(nID, nCode);
    // The nested write raises EN_CHANGE for the same control again, but the text is then "1" and
    // no longer "bad", so the recursion stops after one level.
    if (nCode == EN_CHANGE && nID == IDC_LINE && m_bResetOnBad) {
      char text[16];
      GetDlgItemText(IDC_LINE, text, sizeof text);
      if (std::string(text) == "bad") SetDlgItemText(IDC_LINE, "1");  // nested change
    }
  }
  void OnSysCommand(unsigned nID) override { m_sysCommands.push_back(nID); }
  bool OnCtlColor(int nID, COLORREF& rgb) override {
    // Counted before any rule is looked at, so asks that end in the default colour are included;
    // the repaint test needs that count for IDC_LINE in both states.
    ++m_nColourAsks[nID];
    if (nID == IDC_LABEL) {
      rgb = RGB(255, 200, 110);
      return true;
    }
    if (nID == IDC_LINE && m_bColourLine) {
      rgb = RGB(0, 128, 255);
      return true;
    }
    if (nID == IDC_COUNTER) {
      // The colour is read from the flag at the moment of painting, so changing m_bError shows
      // nothing until the control is repainted.
      rgb = m_bError ? RGB(255, 0, 0) : RGB(200, 200, 200);
      return true;
    }
    // False means no colour was set, and rgb is left as it came in.
    return false;
  }
  void OnOK() override {
    ++m_nOk;
    // The base class ends the dialog, so a test that gets here needs no EndDialog of its own.
    CDialog::OnOK();
  }
  void OnCancel() override {
    ++m_nCancel;
    CDialog::OnCancel();
  }

  int m_nInit = 0, m_nOk = 0, m_nCancel = 0;
  bool m_bResetOnBad = false;
  std::atomic<bool> m_bError{false};
  bool m_bColourLine = false;
  std::vector<std::pair<int, int>> m_commands;
  std::vector<unsigned> m_sysCommands;
  std::map<int, int> m_nColourAsks;

  // Counts since the dialog was constructed, not since the last call. Tests therefore take a
  // starting value and compare differences.
  int Changes(int nID) const {
    int n = 0;
    for (auto& c : m_commands) n += c.first == nID && c.second == EN_CHANGE;
    return n;
  }
};

// The result is in code page 936 bytes and holds at most nSize - 1 of them, because the terminator
// needs one. nSize must be at least 1; raise it for long texts, as the log test does.
std::string Text(CDialog& dialog, int nID, int nSize = 256) {
  std::vector<char> buffer(static_cast<size_t>(nSize));
  dialog.GetDlgItemText(nID, buffer.data(), nSize);
  return buffer.data();
}

}  // namespace

TEST(QtHost, DialogUnitsComeFromTheSongFace) {
  TestApplication();
  const QFont font = DialogFont(kTemplate);
  // QFontInfo reports the font really in use, not the one asked for, so this fails on a machine
  // where the template's 宋体 resolves to some other face.
  EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("AR PL UMing CN"));
  const SDialogBaseUnits units = DialogBaseUnits(font);
  EXPECT_EQ(units.cx, 6);
  // The height may differ a little between font renderings, so a range is accepted; the width is
  // exact because the positions below depend on it.
  EXPECT_GE(units.cy, 12);
  EXPECT_LE(units.cy, 14);
  // Horizontal units are quarters of the base width: x is 10 * 6 / 4 = 15 and the width is 80 * 6
  // / 4 = 120.
  const QRect r = MapDialogRect(units, 10, 20, 80, 12);
  EXPECT_EQ(r.x(), 15);
  EXPECT_EQ(r.width(), 120);
}

TEST(QtHost, BuildsTheTemplateAndRunsTheHandlers) {
  CTestDlg dialog;
  const int result = RunWith(dialog, [&](CQtDialogHost& host) {
    QDialog* w = host.Window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("测试 -- 对话框"));
    const SDialogBaseUnits units = DialogBaseUnits(DialogFont(kTemplate));
    EXPECT_EQ(w->size(), MapDialogRect(units, 0, 0, 250, 200).size());
    EXPECT_FALSE(w->isSizeGripEnabled());
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_TRUE(qobject_cast<QLineEdit*>(host.Control(IDC_LINE)));
    EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(host.Control(IDC_MULTI)));
    EXPECT_TRUE(qobject_cast<QComboBox*>(host.Control(IDC_COMBO)));
    EXPECT_TRUE(host.Control(IDC_HIDDEN)->isHidden());
    EXPECT_FALSE(host.Control(IDC_DISABLED)->isEnabled());
    EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(host.Control(IDC_COUNTER))->isReadOnly());
    // First tab stop has the focus.
    EXPECT_EQ(w->focusWidget(), host.Control(IDCANCEL));
    // Buttons.
    qobject_cast<QPushButton*>(host.Control(IDC_BUTTON))->click();
    // back() on an empty vector is undefined, so the emptiness check has to come first.
    ASSERT_FALSE(dialog.m_commands.empty());
    EXPECT_EQ(dialog.m_commands.back(), std::make_pair(IDC_BUTTON, BN_CLICKED));
    // The click goes through OnCancel, which ends the dialog; that is where the IDCANCEL result
    // and the single cancel count come from.
    qobject_cast<QPushButton*>(host.Control(IDCANCEL))->click();
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(dialog.m_nInit, 1);
  EXPECT_EQ(dialog.m_nCancel, 1);
}

TEST(QtHost, TextsCrossAsCodePage936) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.SetDlgItemText(IDC_LINE, CAnsiText("模块ab"));
    EXPECT_EQ(qobject_cast<QLineEdit*>(host.Control(IDC_LINE))->text(), QString::fromUtf8("模块ab"));
    EXPECT_EQ(Text(dialog, IDC_LINE), std::string(CAnsiText("模块ab")));
    char buffer[4];
    // The text takes 2 + 2 + 1 + 1 = 6 bytes. A buffer of 4 leaves 3 beside the terminator: the
    // first character uses 2, and the remaining byte cannot hold the next one, so 2 is returned.
    EXPECT_EQ(dialog.GetDlgItemText(IDC_LINE, buffer, 4), 2);  // never half of 块
    EXPECT_EQ(std::string(buffer), std::string(CAnsiText("模")));
    // With size 0 there is no room even for a terminator, so the call must report 0.
    EXPECT_EQ(dialog.GetDlgItemText(IDC_LINE, buffer, 0), 0);
    // A null text clears the control, just as an empty string would.
    dialog.SetDlgItemText(IDC_LINE, nullptr);
    EXPECT_EQ(Text(dialog, IDC_LINE), "");
    // Statics and buttons.
    dialog.SetDlgItemText(IDC_BUTTON, CAnsiText("停止"));
    EXPECT_EQ(qobject_cast<QPushButton*>(host.Control(IDC_BUTTON))->text(), QString::fromUtf8("停止"));
    EXPECT_EQ(Text(dialog, IDC_LABEL), std::string(CAnsiText("请选择接口:")));
    // Multi-line: "\r\n" for the program, a line break in the window.
    dialog.SetDlgItemText(IDC_MULTI, "a\r\nb");
    EXPECT_EQ(qobject_cast<QPlainTextEdit*>(host.Control(IDC_MULTI))->toPlainText(), QStringLiteral("a\nb"));
    EXPECT_EQ(Text(dialog, IDC_MULTI), "a\r\nb");
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, EditChangesReachOnCommandAlsoForProgramWrites) {
  CTestDlg dialog;
  dialog.m_bResetOnBad = true;
  RunWith(dialog, [&](CQtDialogHost& host) {
    const int before = dialog.Changes(IDC_LINE);
    dialog.SetDlgItemText(IDC_LINE, "x");
    EXPECT_EQ(dialog.Changes(IDC_LINE), before + 1);
    dialog.SetDlgItemText(IDC_LINE, "bad");  // the handler writes "1" from inside
    // One notification for "x", one for "bad" and one for the nested "1" make three.
    EXPECT_EQ(dialog.Changes(IDC_LINE), before + 3);
    EXPECT_EQ(Text(dialog, IDC_LINE), "1");
    // Typing.
    auto* line = host.Control(IDC_LINE);
    line->setFocus();
    Type(line, QStringLiteral("2"));
    EXPECT_EQ(dialog.Changes(IDC_LINE), before + 4);
    // The typed character lands after the "1" the handler wrote, so the caret stood at the end of
    // the line.
    EXPECT_EQ(Text(dialog, IDC_LINE), "12");
    // Multi-line edits too.
    const int multi = dialog.Changes(IDC_MULTI);
    dialog.SetDlgItemText(IDC_MULTI, "z");
    Type(host.Control(IDC_MULTI), QStringLiteral("q"));
    EXPECT_EQ(dialog.Changes(IDC_MULTI), multi + 2);
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, LimitsCountBytesAndDigitsOnlyRefusesOthers) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.GetHost()->LimitItemText(IDC_LINE, 3);
    QWidget* line = host.Control(IDC_LINE);
    Type(line, QString::fromUtf8("模a模b"));  // 2 + 1 bytes fit, the rest not
    EXPECT_EQ(Text(dialog, IDC_LINE), std::string(CAnsiText("模a")));
    // The program's own write is not limited.
    dialog.SetDlgItemText(IDC_LINE, "12345");
    EXPECT_EQ(Text(dialog, IDC_LINE), "12345");

    dialog.GetHost()->LimitItemText(IDC_NUMBER, 3);
    QWidget* number = host.Control(IDC_NUMBER);
    Type(number, QStringLiteral("1a2-34"));
    // The letter and the dash are refused without using up the limit; the digits 1, 2 and 3 fill
    // it, and the 4 no longer fits.
    EXPECT_EQ(Text(dialog, IDC_NUMBER), "123");
    // A one-line multi-line edit with want-return takes Enter as a line break.
    dialog.SetDlgItemText(IDC_MULTI, "");
    Type(host.Control(IDC_MULTI), QStringLiteral("x"));
    Key(host.Control(IDC_MULTI), Qt::Key_Return, QStringLiteral("\r"));
    Type(host.Control(IDC_MULTI), QStringLiteral("y"));
    EXPECT_EQ(Text(dialog, IDC_MULTI), "x\r\ny");
    // Enter was taken by the edit as text; had it also reached the default button, OnOK would have
    // run and closed the dialog.
    EXPECT_EQ(dialog.m_nOk, 0);
    dialog.EndDialog(IDOK);
  });
}

// The two dialogs show both sides of the rule. In a single-line edit Enter falls through to OnOK,
// which ends the first dialog. On a focused ordinary button it clicks that button instead, so the
// second dialog stays open until Escape runs OnCancel.
TEST(QtHost, EnterRunsOnOkUnlessTheFocusTakesIt) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    host.Control(IDC_LINE)->setFocus();
    Key(host.Control(IDC_LINE), Qt::Key_Return, QStringLiteral("\r"));
  });
  EXPECT_EQ(dialog.m_nOk, 1);

  CTestDlg second;
  const int result = RunWith(second, [&](CQtDialogHost& host) {
    host.Control(IDC_BUTTON)->setFocus();
    Key(host.Control(IDC_BUTTON), Qt::Key_Return, QStringLiteral("\r"));  // presses the focused button
    EXPECT_EQ(second.m_nOk, 0);
    EXPECT_EQ(second.m_commands.back(), std::make_pair(IDC_BUTTON, BN_CLICKED));
    Key(host.Control(IDC_BUTTON), Qt::Key_Escape);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(second.m_nCancel, 1);
}

TEST(QtHost, CloseBoxRunsOnCancel) {
  CTestDlg dialog;
  // Closing the window must go through OnCancel rather than just hide it, so a dialog that
  // overrides OnCancel still gets its say.
  const int result = RunWith(dialog, [&](CQtDialogHost& host) { host.Window()->close(); });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(dialog.m_nCancel, 1);
}

TEST(QtHost, DropListsAndIpAddress) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    auto* combo = qobject_cast<QComboBox*>(host.Control(IDC_COMBO));
    EXPECT_EQ(combo->count(), 3);
    // Nothing is selected at the start, although the list has items, and the text then reads as
    // empty.
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(Text(dialog, IDC_COMBO), "");
    dialog.GetHost()->SetItemCurSel(IDC_COMBO, 2);
    EXPECT_EQ(Text(dialog, IDC_COMBO), std::string(CAnsiText("九六")));
    // An index past the end removes the selection instead of keeping the earlier one or failing.
    dialog.GetHost()->SetItemCurSel(IDC_COMBO, 7);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(Text(dialog, IDC_COMBO), "");
    combo->setCurrentIndex(1);  // the user picks
    EXPECT_EQ(Text(dialog, IDC_COMBO), "COM2");

    // The first field is the highest byte: 0xC0, 0xA8, 0x01, 0x4B are 192, 168, 1 and 75.
    dialog.GetHost()->SetItemAddress(IDC_IP, 0xC0A8014Bu);
    auto* ip = dynamic_cast<CQtIpAddress*>(host.Control(IDC_IP));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->Field(0)->text(), QStringLiteral("192"));
    EXPECT_EQ(ip->Field(3)->text(), QStringLiteral("75"));
    EXPECT_EQ(dialog.GetHost()->GetItemAddress(IDC_IP), 0xC0A8014Bu);
    ip->Field(2)->clear();
    Type(ip->Field(2), QStringLiteral("9x99"));              // a fourth digit does not fit
    EXPECT_EQ(ip->Field(2)->text(), QStringLiteral("255"));  // 999 is corrected
    // Just the third byte changed, from 0x01 to 0xFF, so correcting one field leaves its
    // neighbours alone.
    EXPECT_EQ(dialog.GetHost()->GetItemAddress(IDC_IP), 0xC0A8FF4Bu);
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, AppendKeepsWhatWasTypedAndShowsTheEnd) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    auto* log = qobject_cast<QPlainTextEdit*>(host.Control(IDC_LOG));
    Type(log, QStringLiteral("typed"));
    for (int i = 0; i < 40; ++i) dialog.GetHost()->AppendItemText(IDC_LOG, CAnsiText("行\r\n"));
    const std::string text = Text(dialog, IDC_LOG, 1000);
    // Nine bytes cover the start: 5 for the typed word, 2 for the Chinese character and 2 for the
    // line break. The first append must therefore follow the typed text directly, with no break
    // put in between.
    EXPECT_EQ(text.substr(0, 9), std::string("typed") + std::string(CAnsiText("行")) + "\r\n");
    QApplication::processEvents();
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    // Without this check the one above would also pass for a log too short to scroll, where value
    // and maximum are both 0.
    EXPECT_GT(log->verticalScrollBar()->maximum(), 0);
    dialog.SetDlgItemText(IDC_LOG, "");
    dialog.GetHost()->AppendItemText(IDC_LOG, "x\r\n");
    // After clearing, an append starts at the very beginning, with no empty line left over.
    EXPECT_EQ(Text(dialog, IDC_LOG), "x\r\n");
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, ColourRuleIsAskedAtEveryPaint) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.SetDlgItemText(IDC_COUNTER, "123");
    QWidget* label = host.Control(IDC_LABEL);
    // The pixel counts are lower bounds because glyph rendering decides the exact number; a colour
    // that must not appear is compared with exactly 0.
    EXPECT_GT(CountColour(label, QColor(255, 200, 110)), 100);
    auto* counter = qobject_cast<QPlainTextEdit*>(host.Control(IDC_COUNTER));
    EXPECT_GT(CountColour(counter, QColor(200, 200, 200)), 40);
    EXPECT_EQ(CountColour(counter, QColor(255, 0, 0)), 0);
    dialog.m_bError = true;
    const int asked = dialog.m_nColourAsks[IDC_COUNTER];
    dialog.GetHost()->InvalidateItem(IDC_COUNTER);
    EXPECT_GT(CountColour(counter, QColor(255, 0, 0)), 40);
    EXPECT_EQ(CountColour(counter, QColor(200, 200, 200)), 0);
    // A single-line edit takes the colour as its background, and settles.
    QWidget* line = host.Control(IDC_LINE);
    EXPECT_EQ(CountColour(line, QColor(0, 128, 255)), 0);
    dialog.m_bColourLine = true;
    dialog.GetHost()->InvalidateItem(IDC_LINE);
    EXPECT_GT(CountColour(line, QColor(0, 128, 255)), 100);
    const int before = dialog.m_nColourAsks[IDC_LINE];
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // Applying a background can itself cause a repaint, which asks for the colour again. The bound
    // catches a control that keeps repainting itself on every pass of the event loop.
    EXPECT_LT(dialog.m_nColourAsks[IDC_LINE] - before, 4);
    // A worker's thread asks a repaint too.
    std::thread([&] { dialog.GetHost()->InvalidateItem(IDC_COUNTER); }).join();
    EXPECT_GT(dialog.m_nColourAsks[IDC_COUNTER], asked);
    dialog.EndDialog(IDOK);
  });
}

// Each change goes against the state the template gave the control, so a call that does nothing
// would be noticed.
TEST(QtHost, ShowEnableAndToolTips) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.ShowDlgItem(IDC_HIDDEN, true);
    EXPECT_FALSE(host.Control(IDC_HIDDEN)->isHidden());
    dialog.ShowDlgItem(IDC_LINE, false);
    EXPECT_TRUE(host.Control(IDC_LINE)->isHidden());
    dialog.EnableDlgItem(IDC_DISABLED, true);
    EXPECT_TRUE(host.Control(IDC_DISABLED)->isEnabled());
    dialog.EnableDlgItem(IDC_MULTI, false);
    EXPECT_FALSE(host.Control(IDC_MULTI)->isEnabled());
    dialog.GetHost()->SetItemToolTip(IDC_COMBO, "/dev/ttyS2");
    EXPECT_EQ(host.Control(IDC_COMBO)->toolTip(), QStringLiteral("/dev/ttyS2"));
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, MessageBoxHasTextCaptionOneButtonNoIcon) {
  CTestDlg dialog;
  QString title, text;
  // The starting values of buttons and icon are ones the final checks reject, so the test also
  // fails if the modal callback never runs.
  int buttons = -1;
  QMessageBox::Icon icon = QMessageBox::Warning;
  RunWith(dialog, [&](CQtDialogHost& host) {
    // Armed before MessageBox is called, because that call does not return until the box is
    // answered.
    WhenModal(host.Window(), [&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_TRUE(box);
      title = box->windowTitle();
      text = box->text();
      buttons = static_cast<int>(box->buttons().size());
      icon = box->icon();
      box->buttons().front()->click();
    });
    dialog.MessageBox(CAnsiText("请检查输入条件先!"));
    dialog.EndDialog(IDOK);
  });
  EXPECT_EQ(title, QString::fromUtf8(AfxGetAppName()));
  EXPECT_EQ(text, QString::fromUtf8("请检查输入条件先!"));
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(icon, QMessageBox::NoIcon);
}

TEST(QtHost, SystemMenuEntriesReachOnSysCommand) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.GetHost()->AppendSystemMenu(0x0010, CAnsiText("关于 Test(&A)..."), false);
    const std::vector<std::string> entries = host.SystemMenuEntries();
    ASSERT_EQ(entries.size(), 4u);
    // The empty third entry is the separator that sets the program's own entry apart from the two
    // standard ones.
    EXPECT_EQ(entries[0], "最小化(&N)");
    EXPECT_EQ(entries[1], "关闭(&C)");
    EXPECT_EQ(entries[2], "");
    EXPECT_EQ(entries[3], "关于 Test(&A)...");
    host.ChooseSystemMenu(0x0010);
    EXPECT_EQ(dialog.m_sysCommands, std::vector<unsigned>{0x0010});
    // Choosing close ends the dialog through OnCancel, so this test needs no EndDialog.
    host.ChooseSystemMenu(SC_CLOSE);
  });
  EXPECT_EQ(dialog.m_nCancel, 1);
}

TEST(QtHost, SystemMenuOpensOnRightClickOfTheBackground) {
  CTestDlg dialog;
  QStringList shown;
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.GetHost()->AppendSystemMenu(0x0010, CAnsiText("关于 Test(&A)..."), false);
    // The timer is started before the event is sent: the menu is answered while it is open, and
    // the dialog is ended after that.
    QTimer::singleShot(50, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_TRUE(menu);
      for (QAction* a : menu->actions()) shown << (a->isSeparator() ? QString() : a->text());
      // Selecting the last entry and pressing Enter goes the way a user would, so OnSysCommand is
      // reached through the menu itself rather than through ChooseSystemMenu.
      menu->setActiveAction(menu->actions().back());
      Key(menu, Qt::Key_Return, QStringLiteral("\r"));
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), host.Window()->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(host.Window(), &event);
    dialog.EndDialog(IDOK);
  });
  EXPECT_EQ(shown.size(), 4);
  EXPECT_EQ(shown.back(), QString::fromUtf8("关于 Test(&A)..."));
  EXPECT_EQ(dialog.m_sysCommands, std::vector<unsigned>{0x0010});
}

// The check mark is the menu action's own, so the desktop draws it.
TEST(QtHost, CheckableSystemMenuEntryShowsItsMark) {
  CTestDlg dialog;
  std::vector<std::pair<bool, bool>> marks;  // checkable, checked, per entry
  RunWith(dialog, [&](CQtDialogHost& host) {
    dialog.GetHost()->AppendSystemMenu(0x0010, CAnsiText("关于 Test(&A)..."), false);
    // The last argument makes the entry checkable; the checks at the end expect false to give a
    // plain entry and true one that carries a mark.
    dialog.GetHost()->AppendSystemMenu(0x0020, CAnsiText("按帧长结束读取"), true);
    dialog.GetHost()->CheckSystemMenuItem(0x0020, true);
    QTimer::singleShot(50, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_TRUE(menu);
      for (QAction* a : menu->actions())
        if (!a->isSeparator()) marks.emplace_back(a->isCheckable(), a->isChecked());
      menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), host.Window()->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(host.Window(), &event);
    dialog.EndDialog(IDOK);
  });
  ASSERT_EQ(marks.size(), 4u);  // minimise, close, about, frame ends
  EXPECT_EQ(marks[2], std::make_pair(false, false));
  EXPECT_EQ(marks[3], std::make_pair(true, true));
  // Setting the mark and closing the menu without a choice must not count as a command.
  EXPECT_TRUE(dialog.m_sysCommands.empty());
}

TEST(QtHost, MenuKeysOpenTheSystemMenuToo) {
  // Alt+Space as on Windows; Shift+F10 and the menu key because desktops
  // often keep Alt+Space for their own menu.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::ALT | Qt::Key_Space), QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
    SCOPED_TRACE(keys.toString().toStdString());
    CTestDlg dialog;
    int entries = 0;
    RunWith(dialog, [&](CQtDialogHost& host) {
      QShortcut* shortcut = nullptr;
      for (QShortcut* s : host.Window()->findChildren<QShortcut*>())
        if (s->key() == keys) shortcut = s;
      ASSERT_TRUE(shortcut);
      EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);  // wherever the focus is in the dialog
      QTimer::singleShot(50, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        entries = static_cast<int>(menu->actions().size());
        menu->close();
      });
      // The signal is emitted directly, so this covers what the shortcut does and its context, not
      // the delivery of the key press.
      emit shortcut->activated();
      dialog.EndDialog(IDOK);
    });
    // Nothing was appended, so there is no separator either.
    EXPECT_EQ(entries, 2);  // minimise and close
  }
}

// A worker thread's calls.
TEST(QtHostWorker, WorkerReadsWhatItWroteAndTheWindowFollows) {
  CTestDlg dialog;
  std::vector<std::string> seen;
  uint32_t address = 0;
  RunWith(dialog, [&](CQtDialogHost& host) {
    // Kept on the heap because the callback returns while the worker is still running; the
    // finished handler below owns it from then on.
    auto* worker = new std::thread([&] {
      for (int i = 0; i < 50; ++i) {
        const std::string v = std::to_string(i);
        dialog.SetDlgItemText(IDC_COUNTER, v.c_str());
        seen.push_back(Text(dialog, IDC_COUNTER));
      }
      dialog.GetHost()->SetItemAddress(IDC_IP, 0x7F000001u);
      address = dialog.GetHost()->GetItemAddress(IDC_IP);
      dialog.GetHost()->SetItemCurSel(IDC_COMBO, 1);
      seen.push_back(Text(dialog, IDC_COMBO));
      dialog.GetHost()->AppendItemText(IDC_LOG, "w\r\n");
      seen.push_back(Text(dialog, IDC_LOG));
      dialog.MessageBox("worker");  // waits for the box
      seen.push_back("after box");
      dialog.EndDialog(IDOK);
    });
    WhenModal(
        host.Window(),
        [&](QWidget* modal) {
          // Everything the worker wrote before the box is in the window now.
          EXPECT_EQ(qobject_cast<QPlainTextEdit*>(host.Control(IDC_COUNTER))->toPlainText(), QStringLiteral("49"));
          EXPECT_EQ(qobject_cast<QComboBox*>(host.Control(IDC_COMBO))->currentText(), QStringLiteral("COM2"));
          EXPECT_EQ(qobject_cast<QMessageBox*>(modal)->text(), QStringLiteral("worker"));
          qobject_cast<QMessageBox*>(modal)->buttons().front()->click();
        },
        2000);
    // The join runs on the window's thread, so the worker's EndDialog must return without waiting
    // for this handler, or both would wait for each other. It also puts the worker's writes to
    // seen and address before the checks below.
    QObject::connect(host.Window(), &QDialog::finished, [worker] {
      worker->join();
      delete worker;
    });
  });
  // 50 counter values, the combo text, the log text and the entry added after the box make 53.
  ASSERT_EQ(seen.size(), 53u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_EQ(address, 0x7F000001u);
  EXPECT_EQ(seen[50], "COM2");
  EXPECT_EQ(seen[51], "w\r\n");
  EXPECT_EQ(seen[52], "after box");
}

// A worker writes the same texts at every scan cycle: a text the window
// already shows is not given to the widget again, yet each write still
// notifies, and a text the user (or an append) changed since is restored.
TEST(QtHostWorker, ARepeatedTextNotifiesAndRestoresWhatChangedSince) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    auto* multi = qobject_cast<QPlainTextEdit*>(host.Control(IDC_MULTI));
    // Runs the event loop while waiting, since the worker's writes reach the widgets through it.
    // It gives up after 10 seconds and then reports the state at that moment.
    auto waitFor = [](const std::function<bool()>& fnDone) {
      QElapsedTimer waited;
      waited.start();
      while (!fnDone() && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
      return fnDone();
    };
    // The join blocks the window's thread, so a worker's write has to return without needing the
    // event loop; a write that waited for the window would hang here.
    auto fromWorker = [&](const std::function<void()>& fn) { std::thread(fn).join(); };
    auto shows = [&](const char* psz) { return [=] { return multi->toPlainText() == QString::fromLatin1(psz); }; };

    fromWorker([&] { dialog.SetDlgItemText(IDC_MULTI, "5"); });
    EXPECT_TRUE(waitFor(shows("5")));
    const int changes = dialog.Changes(IDC_MULTI);
    fromWorker([&] {
      for (int i = 0; i < 3; ++i) dialog.SetDlgItemText(IDC_MULTI, "5");
    });
    // Three writes of a text already shown must give three notifications, not one merged or none.
    EXPECT_TRUE(waitFor([&] { return dialog.Changes(IDC_MULTI) == changes + 3; }));

    Type(multi, QStringLiteral("x"));
    EXPECT_EQ(multi->toPlainText(), QStringLiteral("x5"));  // typed at the caret
    // The worker's text is the same as its last one, but the window now shows "x5". Comparing with
    // the last written text alone would skip this write and leave the user's change standing.
    fromWorker([&] { dialog.SetDlgItemText(IDC_MULTI, "5"); });
    EXPECT_TRUE(waitFor(shows("5")));

    fromWorker([&] { dialog.GetHost()->AppendItemText(IDC_MULTI, "6"); });
    EXPECT_TRUE(waitFor(shows("56")));
    fromWorker([&] { dialog.SetDlgItemText(IDC_MULTI, "5"); });
    EXPECT_TRUE(waitFor(shows("5")));
    dialog.EndDialog(IDOK);
  });
}

TEST(QtHost, AWorkerCannotOpenADialogOfItsOwn) {
  // Called directly because this test does not go through RunWith.
  TestApplication();
  CTestDlg dialog;
  int result = 0;
  std::thread([&] { result = dialog.DoModal(); }).join();
  // The result started at 0, so -1 can only come from DoModal refusing the call on this thread.
  EXPECT_EQ(result, -1);
}

TEST(QtHostWorker, ClosingReleasesAWorkerBlockedInAMessageBox) {
  CTestDlg dialog;
  std::atomic<bool> returned{false};
  std::thread worker;
  RunWith(dialog, [&](CQtDialogHost& host) {
    worker = std::thread([&] {
      dialog.MessageBox("blocked");
      returned = true;
      // Later writes are ignored, reads give empty.
      dialog.SetDlgItemText(IDC_LINE, "late");
      // Filled beforehand so that the empty result proves the call wrote a terminator even though
      // the dialog has ended.
      char text[8] = "x";
      dialog.GetDlgItemText(IDC_LINE, text, sizeof text);
      EXPECT_STREQ(text, "");
      EXPECT_EQ(dialog.GetHost()->GetItemAddress(IDC_IP), 0u);
      // This box must return at once; if it waited for an answer, the join at the end of the test
      // would never finish.
      dialog.MessageBox("ignored");
    });
    WhenModal(
        host.Window(), [&](QWidget*) { dialog.EndDialog(IDCANCEL); }, 2000);
  });
  // The worker uses the dialog and the returned flag, so it has to finish before they go out of
  // scope; destroying a thread that was not joined would also terminate the program.
  worker.join();
  EXPECT_TRUE(returned);
}

TEST(QtHostOrder, AWriteThatReturnedIsSeenAndTheLastWriteWins) {
  CTestDlg dialog;
  RunWith(dialog, [&](CQtDialogHost& host) {
    // The worker's write has returned, but the event loop has not run since.
    std::thread([&] {
      dialog.SetDlgItemText(IDC_LINE, "w");
      dialog.GetHost()->AppendItemText(IDC_LOG, "a\r\n");
    }).join();
    // The worker's writes may still be waiting for the event loop, so a read on the window's
    // thread has to take them into account.
    EXPECT_EQ(Text(dialog, IDC_LINE), "w");
    EXPECT_EQ(Text(dialog, IDC_LOG), "a\r\n");
    // The handler's own write comes later and stays.
    dialog.SetDlgItemText(IDC_LINE, "u");
    dialog.GetHost()->AppendItemText(IDC_LOG, "b\r\n");
    // Anything still queued from the worker runs now; a late "w" must not replace the newer "u",
    // and the log must not receive its first line twice.
    QApplication::processEvents();
    EXPECT_EQ(qobject_cast<QLineEdit*>(host.Control(IDC_LINE))->text(), QStringLiteral("u"));
    EXPECT_EQ(Text(dialog, IDC_LOG), "a\r\nb\r\n");
    std::string seen;
    // The read is made while the window's thread is blocked in join, so it has to be answered
    // without the event loop and still show the window's own last write.
    std::thread([&] { seen = Text(dialog, IDC_LINE); }).join();
    EXPECT_EQ(seen, "u");
    dialog.EndDialog(IDOK);
  });
}
