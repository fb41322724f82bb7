// The calculator's handlers through the in-memory host: the byte-count check,
// the compute command and its failure paths, the more note and the About box.
// CRC values are the Modbus CRC-16 computed independently (by hand / a
// separate bitwise implementation), not by this program's code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrowDlg.h"
#include "MemoryDialogHost.h"
#include "crc16.h"

namespace {

// Shown when a single typed character is no valid count. The wording differs from the next message
// only in how the range is written, so the two are easily confused.
const char kOneCharMessage[] = "请输入一个1到50间的整数!";
// Shown for an empty field and for two characters that give no count from 1 to 50.
const char kCountMessage[] = "请输入一个1-50间的整数!";
const char kLengthMessage[] = "请检查输入条件先!";
const char kHexMessage[] = "输入Hex值应该在0x0-0xF之间!";

// Each test gets a freshly opened dialog driven through the in-memory host, without Qt. The host
// is declared after the dialog, so it is destroyed first, while the dialog it has opened still
// exists.
class FerrowLogic : public ::testing::Test {
 protected:
  FerrowLogic() : m_host(kCrcCalcDialogTemplate) { m_host.Open(m_dlg); }

  // Types a count and a frame and presses Enter.
  void Compute(const char* pszCount, const char* pszFrame) {
    // Typing replaces the old content, so Compute can be called repeatedly on one dialog. The
    // count is checked as it is typed, the frame only on Enter.
    m_host.Type(IDC_BYTE_COUNT, pszCount);
    m_host.Type(IDC_HEX_FRAME, pszFrame);
    m_host.PressEnter();
  }

  CCrcCalcDlg m_dlg;
  CMemoryDialogHost m_host;
};

}  // namespace

TEST_F(FerrowLogic, OpensWithCountOneLimitsAndTheAboutEntry) {
  EXPECT_EQ(m_host.Text(IDC_BYTE_COUNT), "1");
  EXPECT_EQ(m_host.Text(IDC_HEX_FRAME), "");
  EXPECT_EQ(m_host.Text(IDC_FRAME_ECHO), "");
  EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), "");
  EXPECT_EQ(m_host.Limit(IDC_BYTE_COUNT), 2);
  // Fifty bytes of two digits with 49 dots between them: 50 * 2 + 49 = 149.
  EXPECT_EQ(m_host.Limit(IDC_HEX_FRAME), 149);
  EXPECT_EQ(m_host.SystemMenu(), (std::vector<std::string>{"", "关于 Ferrow(&A)..."}));
  EXPECT_TRUE(m_host.MessageBoxes().empty());
  // The register is a global that outlives the dialog. 0xFFFF is the Modbus start value, and it
  // must be back there whenever no computation is running.
  EXPECT_EQ(g_crcRegister, 0xFFFFu);
}

TEST_F(FerrowLogic, ByteCountCheck) {
  struct Case {
    const char* typed;
    const char* message;  // nullptr: accepted
  };
  // The choice of message goes by length in code page 936: "一" is one character but two bytes, so
  // it gets the message for two. A leading zero or blank is accepted, a trailing letter is not.
  const Case cases[] = {
      {"", kCountMessage},    {"0", kOneCharMessage}, {"1", nullptr},        {"9", nullptr},
      {"a", kOneCharMessage}, {" ", kOneCharMessage}, {"00", kCountMessage}, {"01", nullptr},
      {"05", nullptr},        {" 5", nullptr},        {"10", nullptr},       {"50", nullptr},
      {"51", kCountMessage},  {"99", kCountMessage},  {"ab", kCountMessage}, {"-5", kCountMessage},
      {"5a", kCountMessage},  {"一", kCountMessage},
  };
  // Messages pile up in a host, so each case opens its own dialog and host to compare against a
  // list of exactly one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("typed '") + c.typed + "'");
    CCrcCalcDlg dlg;
    CMemoryDialogHost host(kCrcCalcDialogTemplate);
    host.Open(dlg);
    host.Type(IDC_BYTE_COUNT, c.typed);
    if (c.message) {
      // One message; the "1" put back is a change too, accepted silently.
      EXPECT_EQ(host.MessageBoxes(), std::vector<std::string>{c.message});
      EXPECT_EQ(host.Text(IDC_BYTE_COUNT), "1");
    } else {
      EXPECT_TRUE(host.MessageBoxes().empty());
      // An accepted text stays as typed: " 5" is not tidied to "5".
      EXPECT_EQ(host.TextUtf8(IDC_BYTE_COUNT), c.typed);
    }
  }
}

TEST_F(FerrowLogic, ComputesAndShowsTheRegisterHighByteFirst) {
  struct Case {
    const char* count;
    const char* frame;
    const char* crc;
  };
  // For the single byte FF the register goes from FFFF to FF00, and eight shifts that push out
  // only zeros leave 00FF. The extra ".B" makes 19 characters, and (19 + 1) / 3 is still 6. A CRC
  // is appended low byte first, so 39B8 follows its frame as B8.39 and brings the register to 0.
  const Case cases[] = {
      {"6", "01.02.00.C4.00.16", "    39B8"},
      {"6", "01.02.00.C4.00.16", "    39B8"},        // again: the register starts anew
      {"6", "01.02.00.C4.00.16.B", "    39B8"},      // tolerated trailing characters, echoed
      {"8", "01.02.00.C4.00.16.B8.39", "       0"},  // followed by its own CRC
      {"1", "FF", "      FF"},
      {"1", "01", "    807E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // All cases run on the same dialog, so a register left over from one case would spoil the
    // next.
    Compute(c.count, c.frame);
    EXPECT_TRUE(m_host.MessageBoxes().empty());
    EXPECT_EQ(m_host.Text(IDC_FRAME_ECHO), c.frame);
    EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), c.crc);
    EXPECT_EQ(g_crcRegister, 0xFFFFu);
    EXPECT_TRUE(m_host.IsEnabled(IDC_BYTE_COUNT));
    EXPECT_TRUE(m_host.IsEnabled(IDC_HEX_FRAME));
  }
}

TEST_F(FerrowLogic, LongestFrameOfFiftyBytes) {
  std::string frame;
  for (int i = 0; i < 50; ++i) {
    char byte[4];
    // Two digits and the terminator need three of the four bytes; the values run from 00 to 31
    // hexadecimal.
    std::snprintf(byte, sizeof byte, "%02X", i);
    frame += (i ? "." : "") + std::string(byte);
  }
  // Guards the test itself: the frame must fill the edit's limit exactly.
  ASSERT_EQ(frame.size(), 149u);
  Compute("50", frame.c_str());
  EXPECT_TRUE(m_host.MessageBoxes().empty());
  EXPECT_EQ(m_host.Text(IDC_FRAME_ECHO), frame);
  EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), "    8119");
}

TEST_F(FerrowLogic, LengthMismatchRightAfterOpening) {
  // The empty text counts as (0 + 1) / 3 = 0 bytes against a count of 1.
  m_host.PressEnter();  // count 1, empty frame
  EXPECT_EQ(m_host.MessageBoxes(), std::vector<std::string>{kLengthMessage});
  EXPECT_EQ(m_host.Text(IDC_FRAME_ECHO), "");
  EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), "");
  EXPECT_EQ(g_crcRegister, 0xFFFFu);
}

TEST_F(FerrowLogic, FailuresKeepTheOldResultsAndDisableTheEditsWhileTheBoxIsOpen) {
  Compute("6", "01.02.00.C4.00.16");
  std::vector<std::pair<bool, bool>> enabledDuringBox;
  // The hook runs while the message is open, the one moment the disabled edits can be seen. It
  // refers to the local vector, so no box may open after the test body ends.
  m_host.SetMessageBoxHook([&](const std::string&) {
    enabledDuringBox.emplace_back(m_host.IsEnabled(IDC_BYTE_COUNT), m_host.IsEnabled(IDC_HEX_FRAME));
    EXPECT_EQ(g_crcRegister, 0xFFFFu);
  });

  // Still 17 characters long, so it passes the length check and fails on the G.
  Compute("6", "01.02.00.C4.00.1G");  // bad character
  // 14 characters give (14 + 1) / 3 = 5 bytes, not 6.
  Compute("6", "01.02.00.C4.00");     // too short for the count
  EXPECT_EQ(m_host.MessageBoxes(), (std::vector<std::string>{kHexMessage, kLengthMessage}));
  EXPECT_EQ(enabledDuringBox, (std::vector<std::pair<bool, bool>>{{false, false}, {false, false}}));
  EXPECT_TRUE(m_host.IsEnabled(IDC_BYTE_COUNT));
  EXPECT_TRUE(m_host.IsEnabled(IDC_HEX_FRAME));
  // Echo and CRC still belong to the valid frame computed first; neither failure touched them.
  EXPECT_EQ(m_host.Text(IDC_FRAME_ECHO), "01.02.00.C4.00.16");
  EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), "    39B8");
  EXPECT_EQ(g_crcRegister, 0xFFFFu);

  Compute("1", "01");  // the next valid frame gets its own CRC
  EXPECT_EQ(m_host.Text(IDC_CRC_VALUE), "    807E");
}

TEST_F(FerrowLogic, MoreNoteAndCancel) {
  m_host.Click(IDC_MORE);
  // An ASSERT, because the next check indexes the list.
  ASSERT_EQ(m_host.MessageBoxes().size(), 1u);
  EXPECT_EQ(m_host.MessageBoxes()[0],
            "提示：该程序是计算Dupline与触摸屏之间基于ModBus通信的校验码而设计，主要面向对MODBUS "
            "RTU有一定了解的人使用，祝大家使用愉快！在此感谢帮助过Tamsel的所有人…");
  m_host.PressEscape();
  EXPECT_TRUE(m_host.Ended());
  EXPECT_EQ(m_host.Result(), IDCANCEL);
}

namespace {
// Stands in for the runner that would show a modal dialog: it notes which template was asked for
// and returns at once, so the test does not block.
class CRecordingRunner : public CDialogRunner {
 public:
  int RunModal(CDialog& dialog) override {
    // Keeps the ID rather than the dialog, so the list stays valid after the dialog is gone.
    m_opened.push_back(dialog.GetTemplate().nID);
    return IDOK;
  }
  std::vector<int> m_opened;
};
}  // namespace

TEST_F(FerrowLogic, SystemMenuEntryOpensTheAboutBox) {
  CRecordingRunner runner;
  AfxSetDialogRunner(&runner);
  m_host.ChooseSystemMenu(0xF020);              // minimise: not the program's
  // Windows uses the low four bits of a system command itself, so the handler has to mask them
  // before comparing.
  m_host.ChooseSystemMenu(IDM_ABOUTBOX | 0x3);  // the low four bits do not count
  // The runner is a local object, so the global pointer to it is cleared before it goes out of
  // scope.
  AfxSetDialogRunner(nullptr);
  // Exactly one entry also proves that the minimise command opened nothing.
  EXPECT_EQ(runner.m_opened, std::vector<int>{IDD_ABOUTBOX});
}

// Reads the template tables directly; no dialog or host is needed.
TEST(FerrowTemplates, TextsKeepTheirRunsOfBlanksAndTheTabOrder) {
  const SDialogTemplate& t = kCrcCalcDialogTemplate;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(std::string(t.pszCaption).rfind("Ferrow -- ", 0), 0u);
  EXPECT_EQ(t.cx, 254);
  EXPECT_EQ(t.cy, 211);
  std::vector<int> tabStops;
  bool hint = false, example = false;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    // The order of the controls in the table is the tab order, so the IDs are collected as they
    // come.
    if (c.nStyle & ctl::kTabStop) tabStops.push_back(c.nID);
    // Building a std::string from a null pointer is undefined, so a control without text counts as
    // empty.
    const std::string text = c.pszText ? c.pszText : "";
    // Both runs of blanks, eight and seven long, must occur in the same control's text.
    if (text.find("触摸屏" + std::string(8, ' ') + "之间") != std::string::npos &&
        text.find("而" + std::string(7, ' ') + "设计！") != std::string::npos)
      hint = true;
    example = example || text.find("B8.39" + std::string(18, ' ') + "这个") != std::string::npos;
  }
  EXPECT_EQ(t.nControls, 19);
  EXPECT_EQ(tabStops, (std::vector<int>{IDCANCEL, IDC_BYTE_COUNT, IDC_HEX_FRAME, IDOK, IDC_MORE}));
  EXPECT_TRUE(hint);
  EXPECT_TRUE(example);

  const SDialogTemplate& about = kCrcAboutTemplate;
  EXPECT_STREQ(about.pszCaption, "关于 Ferrow");
  EXPECT_EQ(about.cx, 235);
  EXPECT_EQ(about.cy, 55);
  EXPECT_EQ(about.nControls, 6);
  EXPECT_STREQ(LoadStringResource(IDS_ABOUTBOX), "关于 Ferrow(&A)...");
}
