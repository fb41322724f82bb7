// Lindrel's main dialog in a real window (offscreen): what the user sees and
// types, the colours as painted, and the keys that end it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Channel.h"
#include "Cp936.h"
#include "Environment.h"
#include "ModTestApp.h"
#include "ModTestDlg.h"
#include "ProgramFolder.h"
#include "QtControls.h"
#include "qt_test_main.h"

namespace {

// Files "beside the program" come from a folder of the test's own.
void UseProgramFolder(const std::string& strFolder) {
  // The environment is replaced as a whole: apart from the folder, it holds whatever a fresh
  // SEnvironment holds. It is global, so TearDown has to reset it.
  SEnvironment env;
  env.strProgramFolder = strFolder;
  SetEnvironment(std::move(env));
}

// Expected strings in this file are UTF-8 literals while the dialog hands out CP936, hence the
// conversion. A text has to fit the 4096-byte buffer to be compared to its end, as the log's is.
std::string Text(CDialog& dialog, int nID) {
  char szBuffer[4096];
  dialog.GetDlgItemText(nID, szBuffer, sizeof szBuffer);
  return Cp936ToUtf8(szBuffer);
}

// A missing control or one of another type gives "<no list>", so the comparison fails with a
// readable text instead of a null pointer being followed.
QString ComboText(CQtDialogHost& host, int nID) {
  auto* pCombo = qobject_cast<QComboBox*>(host.Control(nID));
  return pCombo ? pCombo->currentText() : QStringLiteral("<no list>");
}

class LindrelWindow : public ::testing::Test {
 protected:
  // m_dlg is a member, so it is constructed before this runs; the folder is in place only by the
  // time RunWith opens the window.
  void SetUp() override {
    TestApplication();
    // mkdtemp writes the name it made over the XXXXXX, so this has to be a writable array, not a
    // pointer to a literal.
    char szTemplate[] = "/tmp/modtest-qt-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    m_strFolder = szTemplate;
    UseProgramFolder(m_strFolder);  // no marker there
    // A global that outlives the fixture: zeroed here and in TearDown so that no error flag passes
    // from one test to the next.
    g_commError = 0;
  }
  void TearDown() override {
    // Reset first, so the environment no longer names the folder when it is deleted.
    ResetEnvironment();
    std::filesystem::remove_all(m_strFolder);
    g_commError = 0;
  }
  std::string m_strFolder;
  CModTestDlg m_dlg;
};

TEST_F(LindrelWindow, OpensWithEveryDefaultShownAndTheLogAtItsEnd) {
  const int nResult = RunWith(m_dlg, [&](CQtDialogHost& host) {
    EXPECT_EQ(host.Window()->windowTitle(),
              QString::fromUtf8("可编程智能控制器") + QString(22, ' ') + QString::fromUtf8("模块测试软件"));
    EXPECT_EQ(ComboText(host, IDC_COM_PORT), "COM3");
    EXPECT_EQ(ComboText(host, IDC_BAUD), "9600");
    EXPECT_EQ(ComboText(host, IDC_PARITY), "NONE");
    EXPECT_EQ(ComboText(host, IDC_DATA_BITS), "8");
    EXPECT_EQ(ComboText(host, IDC_STOP_BITS), "1");
    EXPECT_EQ(ComboText(host, IDC_INTERFACE), "RS232/RS485");
    EXPECT_EQ(Text(m_dlg, IDC_MODULE_ADDR), "1");
    EXPECT_EQ(Text(m_dlg, IDC_SCAN_INTERVAL), "10");
    EXPECT_EQ(Text(m_dlg, IDC_TCP_PORT), "502");
    EXPECT_EQ(Text(m_dlg, IDC_START_STOP), "开始扫描");
    auto* pIp = dynamic_cast<CQtIpAddress*>(host.Control(IDC_MODULE_IP));
    ASSERT_NE(pIp, nullptr);
    EXPECT_EQ(pIp->Field(0)->text(), "192");
    EXPECT_EQ(pIp->Field(1)->text(), "168");
    EXPECT_EQ(pIp->Field(2)->text(), "1");
    EXPECT_EQ(pIp->Field(3)->text(), "75");
    // A control in a numbered group is reached as the group's first ID plus an index; the ID is
    // streamed so that a failure names the field.
    for (int nID : {IDC_TX_COUNT, IDC_RX_OK_COUNT, IDC_AI0, IDC_AI0 + 31, IDC_AO0, IDC_DO_SET0 + 7})
      EXPECT_EQ(Text(m_dlg, nID), "") << nID;

    // No marker beside the program: the send counter and its label are gone.
    EXPECT_TRUE(host.Control(IDC_TX_COUNT)->isHidden());
    EXPECT_TRUE(host.Control(IDC_TX_LABEL)->isHidden());
    EXPECT_FALSE(host.Control(IDC_RX_OK_COUNT)->isHidden());
    EXPECT_FALSE(host.Control(IDC_AO0)->isEnabled());
    EXPECT_FALSE(host.Control(IDC_DO0 + 7)->isEnabled());

    auto* pLog = qobject_cast<QPlainTextEdit*>(host.Control(IDC_INFO_BOX));
    ASSERT_NE(pLog, nullptr);
    const std::string log = Text(m_dlg, IDC_INFO_BOX);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check
    // that yields 0 or npos.
    EXPECT_EQ(log.rfind(std::string(58, '=') + "\r\n \r\n1. 选择通讯接口", 0), 0u) << log;
    // The distance from the last match to the end equals the phrase's own length (41 bytes in
    // UTF-8) only when nothing follows it. Without a match, npos makes the difference size() + 1.
    EXPECT_EQ(log.size() - log.rfind("咨询或建议请告知，谢谢！\r\n \r\n"),
              std::string("咨询或建议请告知，谢谢！\r\n \r\n").size());
    EXPECT_EQ(pLog->verticalScrollBar()->value(), pLog->verticalScrollBar()->maximum());
    m_dlg.EndDialog(IDOK);
  });
  EXPECT_EQ(nResult, IDOK);
}

TEST_F(LindrelWindow, ModuleAddressTakesAtMostThreeDigits) {
  RunWith(m_dlg, [&](CQtDialogHost& host) {
    QWidget* pEdit = host.Control(IDC_MODULE_ADDR);
    pEdit->setFocus();
    // Emptied first, because the default "1" would use up one of the three digits.
    m_dlg.SetDlgItemText(IDC_MODULE_ADDR, "");
    // Only the 2 and the 5 are accepted; the letters, the minus and the space are dropped.
    Type(pEdit, QStringLiteral("2a-5 x"));
    EXPECT_EQ(Text(m_dlg, IDC_MODULE_ADDR), "25");
    // The 4 fills the third place and the 7 is refused: "25" becomes "254".
    Type(pEdit, QStringLiteral("47"));
    EXPECT_EQ(Text(m_dlg, IDC_MODULE_ADDR), "254");
    // The same keys go into a field without the limit.
    QWidget* pInterval = host.Control(IDC_SCAN_INTERVAL);
    pInterval->setFocus();
    // The caret goes behind the default "10", so the two zeros make "1000", four digits where the
    // address field would stop at three.
    Key(pInterval, Qt::Key_End);
    Type(pInterval, QStringLiteral("00"));
    EXPECT_EQ(Text(m_dlg, IDC_SCAN_INTERVAL), "1000");
    m_dlg.EndDialog(IDOK);
  });
}

TEST_F(LindrelWindow, CounterBackgroundFollowsTheFlagAndTheLabelIsOrange) {
  const QColor red(255, 0, 0), grey(200, 200, 200), orange(255, 200, 110);
  RunWith(m_dlg, [&](CQtDialogHost& host) {
    QWidget* pCounter = host.Control(IDC_RX_OK_COUNT);
    EXPECT_GT(CountColour(host.Control(IDC_INTERFACE_LABEL), orange), 0);
    m_dlg.SetDlgItemText(IDC_RX_OK_COUNT, "65535");
    // Digits and frame paint other colours too, so the checks ask whether a colour occurs at all,
    // and each state also rules out the other background.
    EXPECT_GT(CountColour(pCounter, grey), 0);
    EXPECT_EQ(CountColour(pCounter, red), 0);
    m_dlg.SetCommError(true);
    EXPECT_GT(CountColour(pCounter, red), 0);
    EXPECT_EQ(CountColour(pCounter, grey), 0);
    m_dlg.SetCommError(false);
    EXPECT_EQ(CountColour(pCounter, red), 0);
    EXPECT_GT(CountColour(pCounter, grey), 0);
    m_dlg.EndDialog(IDOK);
  });
}

TEST_F(LindrelWindow, EnterStaysInTheFieldsAndEscapeEndsTheDialog) {
  bool bOpenAfterEnter = false;
  const int nResult = RunWith(m_dlg, [&](CQtDialogHost& host) {
    for (int nID : {IDC_AO_SET0, IDC_SCAN_INTERVAL, IDC_INFO_BOX}) {
      host.Control(nID)->setFocus();
      Key(host.Control(nID), Qt::Key_Return, QStringLiteral("\r"));
    }
    // Noted while the window is still up; once RunWith has returned, the dialog is closed in
    // either case.
    bOpenAfterEnter = !host.IsClosed();
    QWidget* pField = host.Control(IDC_AI0 + 3);
    pField->setFocus();
    Key(pField, Qt::Key_Escape);
  });
  EXPECT_TRUE(bOpenAfterEnter);
  EXPECT_EQ(nResult, IDCANCEL);
}

TEST_F(LindrelWindow, EnterOnADropDownListEndsTheDialog) {
  // No control carries the OK number: Enter that no edit or button takes is
  // the dialog's own OK.
  const int nResult = RunWith(m_dlg, [&](CQtDialogHost& host) {
    QWidget* pList = host.Control(IDC_BAUD);
    pList->setFocus();
    Key(pList, Qt::Key_Return, QStringLiteral("\r"));
    // Should Enter leave the dialog open, it is ended with -1, so the test fails on the result
    // instead of waiting for a window nobody closes.
    if (!host.IsClosed()) m_dlg.EndDialog(-1);
  });
  EXPECT_EQ(nResult, IDOK);
}

TEST_F(LindrelWindow, SystemMenuOpensTheAboutBoxAndOkClosesIt) {
  CModTestApp app;  // the program's resources: its icon
  std::vector<std::string> entries;
  QString aboutTitle;
  int nIconPixels = 0;
  bool bMainOpenAfterAbout = false;
  RunWith(m_dlg, [&](CQtDialogHost& host) {
    entries = host.SystemMenuEntries();
    // Armed before the menu choice, because ChooseSystemMenu blocks until the About box closes;
    // the timer fires while that box is running and does the clicking. The locals captured by
    // reference are still alive then.
    QTimer::singleShot(20, [&] {
      CQtDialogHost* pAbout = CQtDialogHost::Topmost();
      ASSERT_NE(pAbout, nullptr);
      // Topmost could still be the main dialog if no box had opened.
      ASSERT_NE(pAbout, &host);
      aboutTitle = pAbout->Window()->windowTitle();
      nIconPixels = CountColour(pAbout->Window(), QColor(0x2F, 0x64, 0x96));  // the icon's body
      auto* pOk = qobject_cast<QPushButton*>(pAbout->Control(IDOK));
      ASSERT_NE(pOk, nullptr);
      EXPECT_EQ(pOk->text(), QString::fromUtf8("确定"));
      // Title and icon are read before this click, which closes the box and lets ChooseSystemMenu
      // return.
      pOk->click();
    });
    host.ChooseSystemMenu(IDM_ABOUTBOX);  // returns when the About box has closed
    bMainOpenAfterAbout = !host.IsClosed();
    m_dlg.EndDialog(IDOK);
  });
  // The About entry after a separator, then frame-end reads', the traffic
  // monitor's and RTU frames over TCP, each after a separator of its own.
  ASSERT_GE(entries.size(), 8u);
  // The size check above must stop the test on a shorter list, or end() - 8 would point before its
  // beginning. An empty string stands for a separator; entries ahead of these eight are not
  // compared.
  const std::vector<std::string> last(entries.end() - 8, entries.end());
  EXPECT_EQ(last, (std::vector<std::string>{"", "关于 Lindrel(&A)...", "", "按帧长结束读取", "", "通讯监视...", "",
                                            "以太网通道使用RTU帧"}));
  // Listing the menu and opening the About box must leave the read mode as it was.
  EXPECT_EQ(g_serialReadMode.load(), SerialReadMode::Window);
  EXPECT_EQ(aboutTitle, QString::fromUtf8("关于 Lindrel"));
  EXPECT_GT(nIconPixels, 100);
  EXPECT_TRUE(bMainOpenAfterAbout);
}

}  // namespace
