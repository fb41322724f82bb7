// The calculator as a real Qt dialog, offscreen: typing, Enter, the refused
// byte count's message box, the About box from the window menu.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFontInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include "Cp936.h"
#include "FerrowDlg.h"
#include "qt_test_main.h"

namespace {

// The dialog holds its texts in code page 936, while the expectations are UTF-8 literals, so the
// text is converted before it is compared. The buffer has room to spare for the longest field, the
// frame with its 149 characters.
std::string Utf8Text(CDialog& dialog, int nID) {
  char text[256];
  dialog.GetDlgItemText(nID, text, sizeof text);
  return Cp936ToUtf8(text);
}

// Selecting the old text first makes the first typed character replace it. Without that, typing 6
// into the count field, which opens with "1", would leave two digits. The widget must be a
// QLineEdit, since the cast result is used unchecked.
void Retype(QWidget* edit, const QString& text) {
  edit->setFocus();
  qobject_cast<QLineEdit*>(edit)->selectAll();
  Type(edit, text);
}

// The defaults differ from what a real box is expected to report (one button, no icon), so a box
// that did not open fails those checks. An empty text stands for no box seen.
struct SBoxSeen {
  QString title, text;
  int nButtons = -1;
  QMessageBox::Icon icon = QMessageBox::Warning;
};

// Records the next message box and closes it with its button.
void RecordBox(QWidget* pDialog, SBoxSeen& seen) {
  // Must be armed before the action that opens the box, because that action does not return until
  // the box is closed. The callback writes through a reference, so seen has to outlive the dialog
  // run.
  WhenModal(pDialog, [&seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_TRUE(box);
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.nButtons = static_cast<int>(box->buttons().size());
    seen.icon = box->icon();
    // Everything is read before this click, which closes the box and lets the blocked caller go
    // on.
    box->buttons().front()->click();
  });
}

class FerrowDialog : public ::testing::Test {
 protected:
  // Widgets need a QApplication, so this comes before a test body runs a dialog. The icon
  // registered here is the one the first test expects on the window.
  void SetUp() override {
    RegisterFerrowIcon();
    TestApplication();
  }
};

}  // namespace

TEST_F(FerrowDialog, TypingACountAndAFrameAndEnterShowsTheCrc) {
  CCrcCalcDlg dlg;
  std::string echo, crc;
  RunWith(dlg, [&](CQtDialogHost& host) {
    QDialog* w = host.Window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Ferrow -- www.tamsel.example"));
    // Horizontally 254 * 6 / 4 = 381; vertically 211 * 12 / 8 = 316.5, rounded up to 317.
    EXPECT_EQ(w->size(), QSize(381, 317));  // 254 x 211 units at 6 x 12 base units
    EXPECT_EQ(QFontInfo(w->font()).family(), QStringLiteral("AR PL UMing CN"));
    EXPECT_FALSE(w->windowIcon().isNull());
    // IDCANCEL is the first tab stop of the template, so it gets the focus at the start.
    EXPECT_EQ(w->focusWidget(), host.Control(IDCANCEL));
    EXPECT_EQ(qobject_cast<QLineEdit*>(host.Control(IDC_BYTE_COUNT))->text(), QStringLiteral("1"));

    // The count must match the frame: six bytes take 6 * 3 - 1 = 17 characters, and (17 + 1) / 3 =
    // 6.
    Retype(host.Control(IDC_BYTE_COUNT), QStringLiteral("6"));
    Retype(host.Control(IDC_HEX_FRAME), QStringLiteral("01.02.00.C4.00.16"));
    Key(host.Control(IDC_HEX_FRAME), Qt::Key_Return, QStringLiteral("\r"));
    // Copied while the dialog is still open, for comparison after RunWith has returned.
    echo = Utf8Text(dlg, IDC_FRAME_ECHO);
    crc = Utf8Text(dlg, IDC_CRC_VALUE);
    // Qt takes the focus away from a widget that is disabled, so an edit left disabled here would
    // also break the second Enter.
    EXPECT_TRUE(host.Control(IDC_BYTE_COUNT)->isEnabled());
    EXPECT_TRUE(host.Control(IDC_HEX_FRAME)->isEnabled());
    // The frame edit keeps the focus: a second Enter computes again.
    EXPECT_EQ(w->focusWidget(), host.Control(IDC_HEX_FRAME));
    // Escape ends the dialog; without it RunWith would go on waiting.
    Key(host.Control(IDC_HEX_FRAME), Qt::Key_Escape);
  });
  EXPECT_EQ(echo, "01.02.00.C4.00.16");
  // The value is padded with blanks on the left to eight columns.
  EXPECT_EQ(crc, "    39B8");
}

TEST_F(FerrowDialog, ARefusedCountShowsItsMessageAndPutsOneBack) {
  CCrcCalcDlg dlg;
  SBoxSeen seen;
  std::string after;
  RunWith(dlg, [&](CQtDialogHost& host) {
    // The box opens while the "0" is being typed, so the recorder has to be waiting already.
    RecordBox(host.Window(), seen);
    Retype(host.Control(IDC_BYTE_COUNT), QStringLiteral("0"));
    after = Utf8Text(dlg, IDC_BYTE_COUNT);
    // The field takes two characters at most.
    Retype(host.Control(IDC_BYTE_COUNT), QStringLiteral("123"));
    // The "1" and "12" on the way are valid counts, so no second box opens; one would find no
    // recorder waiting.
    EXPECT_EQ(Utf8Text(dlg, IDC_BYTE_COUNT), "12");
    dlg.EndDialog(IDCANCEL);
  });
  EXPECT_EQ(seen.title, QStringLiteral("Ferrow"));
  EXPECT_EQ(seen.text, QString::fromUtf8("请输入一个1到50间的整数!"));
  EXPECT_EQ(seen.nButtons, 1);
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_EQ(after, "1");
}

TEST_F(FerrowDialog, EditsAreDisabledWhileTheComputeMessageIsOpen) {
  CCrcCalcDlg dlg;
  // Both start as true, so the checks for false also prove that the callback ran.
  bool countEnabled = true, frameEnabled = true;
  SBoxSeen seen;
  RunWith(dlg, [&](CQtDialogHost& host) {
    // RecordBox is not enough here: the state of the edits has to be read while the box is still
    // open.
    WhenModal(host.Window(), [&](QWidget* modal) {
      countEnabled = host.Control(IDC_BYTE_COUNT)->isEnabled();
      frameEnabled = host.Control(IDC_HEX_FRAME)->isEnabled();
      seen.text = qobject_cast<QMessageBox*>(modal)->text();
      qobject_cast<QMessageBox*>(modal)->buttons().front()->click();
    });
    // An empty frame gives (0 + 1) / 3 = 0 bytes, which is not the count of 1, so the length
    // message appears. The click returns after the callback has closed it.
    qobject_cast<QPushButton*>(host.Control(IDOK))->click();  // count 1, empty frame
    EXPECT_TRUE(host.Control(IDC_BYTE_COUNT)->isEnabled());
    EXPECT_TRUE(host.Control(IDC_HEX_FRAME)->isEnabled());
    dlg.EndDialog(IDCANCEL);
  });
  EXPECT_FALSE(countEnabled);
  EXPECT_FALSE(frameEnabled);
  EXPECT_EQ(seen.text, QString::fromUtf8("请检查输入条件先!"));
}

TEST_F(FerrowDialog, WindowMenuOpensTheAboutBoxWhichEscapeCloses) {
  CCrcCalcDlg dlg;
  QString aboutTitle;
  QSize aboutSize;
  // Becomes 0 only once ChooseSystemMenu has returned. The ASSERT in the lambda leaves just the
  // lambda, so the -1 also shows an early exit.
  int result = -1;
  RunWith(dlg, [&](CQtDialogHost& host) {
    const std::vector<std::string> entries = host.SystemMenuEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "关于 Ferrow(&A)...");
    WhenModal(host.Window(), [&](QWidget* modal) {
      aboutTitle = modal->windowTitle();
      aboutSize = modal->size();
      // Keys go to the focused child as in real use, or to the box itself when nothing in it has
      // the focus.
      Key(modal->focusWidget() ? modal->focusWidget() : modal, Qt::Key_Escape);
    });
    host.ChooseSystemMenu(IDM_ABOUTBOX);
    result = 0;
    dlg.EndDialog(IDCANCEL);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(aboutTitle, QString::fromUtf8("关于 Ferrow"));
  // 235 * 6 / 4 = 352.5 and 55 * 12 / 8 = 82.5, both rounded up.
  EXPECT_EQ(aboutSize, QSize(353, 83));  // 235 x 55 units
}

TEST_F(FerrowDialog, CancelButtonEndsTheDialog) {
  CCrcCalcDlg dlg;
  const int result = RunWith(dlg, [&](CQtDialogHost& host) {
    Key(host.Control(IDCANCEL), Qt::Key_Return, QStringLiteral("\r"));  // the focused button
  });
  EXPECT_EQ(result, IDCANCEL);
}

TEST_F(FerrowDialog, APastedLineKeepsOnlyTheTextBeforeItsLineBreak) {
  struct SCase {
    const char* clip;
    const char* field;
  };
  // A line break kept in the field would pass the length check, as (18 + 1) / 3 is still 6, and
  // then be refused as a bad character. The text after the break in the third case would make it 8
  // bytes.
  const SCase cases[] = {
      {"01.02.00.C4.00.16\n", "01.02.00.C4.00.16"},
      {"01.02.00.C4.00.16\r\n", "01.02.00.C4.00.16"},
      {"01.02.00.C4.00.16\n01.03", "01.02.00.C4.00.16"},
      {"01.02.00.C4.00.16", "01.02.00.C4.00.16"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.clip);
    CCrcCalcDlg dlg;
    std::string field, crc;
    SBoxSeen seen;
    RunWith(dlg, [&](CQtDialogHost& host) {
      // No box is expected. If one opens all the same, this closes it so that the run does not
      // hang, and its text is printed by the last check.
      RecordBox(host.Window(), seen);
      Retype(host.Control(IDC_BYTE_COUNT), QStringLiteral("6"));
      // The clipboard is shared by the whole process, so it is set anew for each case.
      QGuiApplication::clipboard()->setText(QString::fromUtf8(c.clip));
      QWidget* frame = host.Control(IDC_HEX_FRAME);
      frame->setFocus();
      Key(frame, Qt::Key_V, QStringLiteral("\x16"), Qt::ControlModifier);
      field = Utf8Text(dlg, IDC_HEX_FRAME);
      Key(frame, Qt::Key_Return, QStringLiteral("\r"));
      crc = Utf8Text(dlg, IDC_CRC_VALUE);
      dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(crc, "    39B8");
    EXPECT_TRUE(seen.text.isEmpty()) << seen.text.toStdString();
  }
}

TEST_F(FerrowDialog, TheFocusedButtonShowsTheDefaultFrameAndEnterPressesIt) {
  CCrcCalcDlg dlg;
  const int result = RunWith(dlg, [&](CQtDialogHost& host) {
    auto* compute = qobject_cast<QPushButton*>(host.Control(IDOK));
    auto* bye = qobject_cast<QPushButton*>(host.Control(IDCANCEL));
    auto* more = qobject_cast<QPushButton*>(host.Control(IDC_MORE));
    // Qt delivers focus changes to widgets of the active window, and the default frame follows
    // those changes.
    QApplication::setActiveWindow(host.Window());
    // At start the focus is on button 2: the frame says Enter presses it.
    ASSERT_EQ(host.Window()->focusWidget(), bye);
    EXPECT_TRUE(bye->isDefault());
    EXPECT_FALSE(compute->isDefault());
    // An edit has the focus: the frame goes back to the compute button.
    host.Control(IDC_HEX_FRAME)->setFocus(Qt::TabFocusReason);
    // This is also why Enter in an edit starts the computation.
    EXPECT_TRUE(compute->isDefault());
    EXPECT_FALSE(bye->isDefault());
    // Another button: the frame moves with the focus.
    more->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(more->isDefault());
    EXPECT_FALSE(compute->isDefault());
    bye->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(bye->isDefault());
    EXPECT_FALSE(more->isDefault());
    Key(bye, Qt::Key_Return, QStringLiteral("\r"));
  });
  EXPECT_EQ(result, IDCANCEL);
}

TEST_F(FerrowDialog, ButtonTwoShowsItsWholeText) {
  CCrcCalcDlg dlg;
  RunWith(dlg, [&](CQtDialogHost& host) {
    QWidget* bye = host.Control(IDCANCEL);
    const QString text = QString::fromUtf8("Tamsel欢迎你下次使用！");
    // The columns holding dark (text) pixels in the button's middle band.
    auto inkColumns = [](const QImage& image, int& first, int& last) {
      first = -1;
      last = -1;
      for (int x = 0; x < image.width(); ++x)
        for (int y = image.height() / 2 - 6; y <= image.height() / 2 + 6; ++y)
          if (qGray(image.pixel(x, y)) < 80) {
            if (first < 0) first = x;
            last = x;
          }
    };
    // The same text drawn with room to spare.
    QImage alone(400, bye->height(), QImage::Format_RGB32);
    // A new QImage has undefined pixels, which could be counted as ink.
    alone.fill(Qt::white);
    {
      // The inner block ends the painter before the image is read.
      QPainter painter(&alone);
      painter.setFont(bye->font());
      painter.setPen(Qt::black);
      painter.drawText(alone.rect(), Qt::AlignCenter, text);
    }
    int aloneFirst = 0, aloneLast = 0, first = 0, last = 0;
    inkColumns(alone, aloneFirst, aloneLast);
    inkColumns(bye->grab().toImage(), first, last);
    // Nothing cut at the button's edges (the frame takes 2 pixels), and the
    // text keeps (nearly) its whole width.
    EXPECT_GE(first, 2);
    // The two frame columns are width - 2 and width - 1, so width - 3 is the last one the text may
    // touch.
    EXPECT_LE(last, bye->width() - 3);
    EXPECT_GE(last - first, aloneLast - aloneFirst - 8);
    dlg.EndDialog(IDCANCEL);
  });
}
