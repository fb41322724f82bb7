// Lindrel's main dialog in memory: its template, the defaults it sets when it
// opens, the log, the marker file, the system menu and the colours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "Clock.h"
#include "Cp936.h"
#include "Environment.h"
#include "MemoryDialogHost.h"
#include "ModTestApp.h"
#include "ModTestDlg.h"
#include "ProgramFolder.h"

namespace {

// Files "beside the program" come from a folder of the test's own.
void UseProgramFolder(const std::string& strFolder) {
  // Starts from a default-built environment, so the program folder is the one field that differs
  // from the defaults.
  SEnvironment env;
  env.strProgramFolder = strFolder;
  SetEnvironment(std::move(env));
}

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Linear search that returns the first control with the number, or null when there is none. Many
// callers here dereference the result at once, so the number they pass must be in the template.
// IDC_STATIC is shared by many controls and would give just the first of them.
const SControlTemplate* FindControl(const SDialogTemplate& t, int nID) {
  for (int i = 0; i < t.nControls; ++i)
    if (t.pControls[i].nID == nID) return &t.pControls[i];
  return nullptr;
}

// The item array has no count and ends at a null pointer. A control without a list (a null array)
// gives an empty vector.
std::vector<std::string> Utf8Items(const SControlTemplate& c) {
  std::vector<std::string> items;
  for (const char* const* p = c.ppszItems; p && *p; ++p) items.push_back(*p);
  return items;
}

// ---------------------------------------------------------------- template

struct SExpectedControl {
  int nID;
  ControlKind kind;
  unsigned nRequired;   // styles that must be set
  unsigned nForbidden;  // styles that must not be set
};

// The table that the template is checked against. It holds 19 single controls, 32 analogue inputs
// and five groups of eight, 91 rows in all; a control added to the template under its own number
// needs a row here too.
std::vector<SExpectedControl> ExpectedNumberedControls() {
  using namespace ctl;
  const unsigned kEdit = kMultiLine | kWantReturn;
  // Used as a mask of forbidden styles, not of required ones: an edit field listed with it must be
  // writable, enabled and free to take characters other than digits.
  const unsigned kUserField = kReadOnly | kDisabled | kNumber;
  std::vector<SExpectedControl> v = {
      {1007, ControlKind::DropList, kVScroll, 0},
      {1008, ControlKind::DropList, kVScroll, 0},
      {1031, ControlKind::DropList, kVScroll, 0},
      {1037, ControlKind::DropList, kVScroll, 0},
      {1039, ControlKind::DropList, kVScroll, 0},
      {1052, ControlKind::DropList, kVScroll, 0},
      {1016, ControlKind::Edit, kEdit | kVScroll | kHScroll | kAutoVScroll | kAutoHScroll, kReadOnly | kDisabled},
      {1017, ControlKind::PushButton, 0, 0},
      {1040, ControlKind::GroupBox, kRaised, 0},
      {1043, ControlKind::Edit, kEdit, kUserField},
      {1050, ControlKind::Edit, kEdit | kNumber, kReadOnly | kDisabled},
      {1051, ControlKind::IpAddress, 0, kDisabled},
      {1053, ControlKind::Edit, kEdit | kNumber, kReadOnly | kDisabled},
      {1054, ControlKind::Edit, kEdit | kNumber | kReadOnly | kRaised, kDisabled},
      {1055, ControlKind::Static, 0, 0},
      {1104, ControlKind::Edit, kEdit | kNumber | kReadOnly | kRaised, kDisabled},
      {1105, ControlKind::Static, 0, 0},
      {1106, ControlKind::Static, 0, 0},
      {1112, ControlKind::PushButton, 0, 0},
  };
  for (int n = 0; n < 32; ++n) v.push_back({2000 + n, ControlKind::Edit, kEdit, kUserField});
  // The five groups start at 1064, 1072, 1080, 1088 and 1096, so they fill 1064 to 1103 without a
  // gap and stop just before the single control 1104.
  for (int n = 0; n < 8; ++n) {
    v.push_back({1064 + n, ControlKind::Edit, kEdit | kDisabled, 0});  // AO read back
    v.push_back({1088 + n, ControlKind::Edit, kEdit, kUserField});     // AO set
    v.push_back({1072 + n, ControlKind::Edit, kEdit, kUserField});     // DI
    v.push_back({1080 + n, ControlKind::Edit, kEdit | kDisabled, 0});  // DO read back
    v.push_back({1096 + n, ControlKind::Edit, kEdit, kUserField});     // DO set
  }
  return v;
}

// Checks in both directions: first each expected row must be found once with its kind and styles,
// then each control of the template must either be in the table or carry IDC_STATIC. A missing,
// doubled or extra number therefore fails.
TEST(ModTestTemplate, HoldsExactlyTheMappedControlsWithTheirKindsAndStyles) {
  const SDialogTemplate& t = kModTestDialogTemplate;
  EXPECT_EQ(t.nID, 102);
  EXPECT_STREQ(t.pszCaption, ("可编程智能控制器" + std::string(22, ' ') + "模块测试软件").c_str());
  EXPECT_EQ(t.cx, 660);
  EXPECT_EQ(t.cy, 402);
  EXPECT_EQ(t.nStyle, dlg::kSysMenu | dlg::kMinimizeBox | dlg::kAppWindow);
  EXPECT_STREQ(t.pszFont, "宋体");
  EXPECT_EQ(t.nPointSize, 9);
  ASSERT_EQ(t.nControls, 143);

  const auto expected = ExpectedNumberedControls();
  // 19 + 32 + 5 * 8 = 91. This guards the table itself, because the count of unnumbered controls
  // at the end is derived from it.
  ASSERT_EQ(expected.size(), 91u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.nID);
    int nCopies = 0;
    // Adds one for each match. The assertion that follows demands exactly one, which also makes it
    // valid to dereference the search result after it.
    for (int i = 0; i < t.nControls; ++i) nCopies += t.pControls[i].nID == e.nID;
    ASSERT_EQ(nCopies, 1);
    const SControlTemplate& c = *FindControl(t, e.nID);
    EXPECT_EQ(c.kind, e.kind);
    // Compares with the whole mask, so each required bit must be set, not just one of them. A mask
    // of 0 gives 0 == 0 and asks for nothing.
    EXPECT_EQ(c.nStyle & e.nRequired, e.nRequired);
    EXPECT_EQ(c.nStyle & e.nForbidden, 0u);
    EXPECT_EQ(c.nStyle & ctl::kHidden, 0u);  // the marker rule hides, never the template
  }

  // Everything else is a label or a frame that the program never addresses.
  int nUnnumbered = 0;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    const bool bMapped = std::any_of(expected.begin(), expected.end(), [&](auto& e) { return e.nID == c.nID; });
    if (!bMapped) {
      EXPECT_EQ(c.nID, IDC_STATIC) << c.pszText;
      ++nUnnumbered;
    }
    // Holds for edit fields whether or not they are in the table, so it stands outside the branch
    // above.
    if (c.kind == ControlKind::Edit) {
      EXPECT_EQ(c.nStyle & (ctl::kMultiLine | ctl::kWantReturn), ctl::kMultiLine | ctl::kWantReturn) << c.nID;
    }
  }
  // 143 - 91 leaves 52 controls: the 47 labels and 5 group boxes whose texts the next test lists.
  EXPECT_EQ(nUnnumbered, 143 - 91);
}

TEST(ModTestTemplate, LabelsCaptionsAndFramesCarryTheirTexts) {
  const SDialogTemplate& t = kModTestDialogTemplate;
  std::vector<std::string> labels, groups;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    // Numbered controls are left out here, even group box 1040; their texts are compared by number
    // further down.
    if (c.nID != IDC_STATIC) continue;
    if (c.kind == ControlKind::Static) labels.push_back(c.pszText);
    if (c.kind == ControlKind::GroupBox) groups.push_back(c.pszText);
  }
  std::vector<std::string> expectedLabels = {"0-7",          "8-15",        "16-23",   "24-31",       "设置输出",
                                             "设置输出0、1", "扫描间隔:ms", "串口:",   "波特率:",     "模块地址:",
                                             "校验:",        "数据位:",     "停止位:", "模块IP地址:", "模块端口号:"};
  // Adds AI0 to DO7, 8 * 4 = 32 labels, to the 15 above.
  for (int n = 0; n < 8; ++n)
    for (const char* prefix : {"AI", "AO", "DI", "DO"}) expectedLabels.push_back(prefix + std::to_string(n));
  // The order in the template does not matter, but the number of copies does: the group caption
  // listed twice below must occur exactly twice.
  EXPECT_THAT(labels, UnorderedElementsAreArray(expectedLabels));
  EXPECT_THAT(groups, UnorderedElementsAreArray({"信息框", "信息框", "RS232/RS485通道", "以太网通道", ""}));
  // Box 1040 has an empty caption like one of the unnumbered boxes. The two are told apart by
  // number, which is why GroupRect takes IDC_STATIC boxes alone.
  EXPECT_STREQ(FindControl(t, 1040)->pszText, "");

  const std::map<int, std::string> captions = {
      {1055, "请选择接口:"}, {1105, "正常通讯次数"}, {1106, "发送"}, {1112, "开始扫描"}, {1017, "清屏"}};
  for (const auto& [nID, text] : captions) EXPECT_EQ(FindControl(t, nID)->pszText, text) << nID;
}

TEST(ModTestTemplate, DropDownListsHoldTheirItemsInOrder) {
  const SDialogTemplate& t = kModTestDialogTemplate;
  std::vector<std::string> ports;
  for (int n = 1; n <= 15; ++n) ports.push_back("COM" + std::to_string(n));
  EXPECT_EQ(Utf8Items(*FindControl(t, 1007)), ports);
  EXPECT_THAT(Utf8Items(*FindControl(t, 1008)), ElementsAre("38400", "19200", "9600", "4800", "2400", "1200"));
  EXPECT_THAT(Utf8Items(*FindControl(t, 1031)), ElementsAre("ODD", "EVEN", "NONE"));
  EXPECT_THAT(Utf8Items(*FindControl(t, 1037)), ElementsAre("7", "8"));
  EXPECT_THAT(Utf8Items(*FindControl(t, 1039)), ElementsAre("1", "2"));
  EXPECT_THAT(Utf8Items(*FindControl(t, 1052)), ElementsAre("TCP_CLIENT", "TCP_SERVER", "RS232/RS485"));
}

// A rectangle in the template's own units. Contains accepts shared edges, while Overlaps treats
// right and bottom edges as outside, so neighbours may touch: with {0, 0, 10, 10} and {10, 0, 5,
// 10} the test 10 < 0 + 10 is false and they do not overlap.
struct SRect {
  int x, y, cx, cy;
  bool Contains(const SRect& r) const { return r.x >= x && r.y >= y && r.x + r.cx <= x + cx && r.y + r.cy <= y + cy; }
  bool Overlaps(const SRect& r) const { return r.x < x + cx && x < r.x + r.cx && r.y < y + cy && y < r.y + r.cy; }
};

// A drop-down list's template height is that of its open list; closed, it
// takes one line.
SRect VisibleRect(const SControlTemplate& c) { return {c.x, c.y, c.cx, c.kind == ControlKind::DropList ? 12 : c.cy}; }

// Finds the unnumbered group box with this caption, counting occurrences from 0 in template order.
// A box that is not found records a failure and gives an all-zero rectangle, so the calling test
// runs on.
SRect GroupRect(const char* pszText, int nOccurrence) {
  const SDialogTemplate& t = kModTestDialogTemplate;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    // The countdown stands last in the condition, so it runs for matching boxes alone. With
    // nOccurrence 1 the first match compares 1 and leaves 0, and the second match is returned.
    if (c.kind == ControlKind::GroupBox && c.nID == IDC_STATIC && std::string(c.pszText) == pszText &&
        nOccurrence-- == 0)
      return VisibleRect(c);
  }
  ADD_FAILURE() << "no group " << pszText;
  return {};
}

// Fixes a few sizes and edges exactly and checks the rest by relation (same row, left of, inside),
// so a control can move within its area without a change here. The pairwise pass at the end
// catches collisions that the relations miss.
TEST(ModTestTemplate, LayoutPutsEveryControlInItsArea) {
  const SDialogTemplate& t = kModTestDialogTemplate;
  const SRect dialog = {0, 0, t.cx, t.cy};
  auto rectOf = [&](int nID) { return VisibleRect(*FindControl(t, nID)); };

  // Rows 20 units apart; row n of every column on one line.
  for (int n = 0; n < 8; ++n) {
    // The first analogue input sets the top row and the others follow from it: row 7 must lie 140
    // units lower.
    const int y = FindControl(t, 2000)->y + 20 * n;
    for (int nID : {2000 + n, 2008 + n, 2016 + n, 2024 + n, 1064 + n, 1088 + n, 1072 + n, 1080 + n, 1096 + n})
      EXPECT_EQ(FindControl(t, nID)->y, y) << nID;
    // c picks one of the four analogue input columns; c = 3 with n = 7 is control 2031.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(FindControl(t, 2000 + 8 * c + n)->cx, 31);
    for (int nID : {1064 + n, 1088 + n}) EXPECT_EQ(FindControl(t, nID)->cx, 31);
    for (int nID : {1072 + n, 1080 + n, 1096 + n}) EXPECT_EQ(FindControl(t, nID)->cx, 22);
  }
  // Columns left to right: AI 0-7 .. 24-31, AO, AO set, DI, DO, DO set.
  const std::vector<int> columns = {2000, 2008, 2016, 2024, 1064, 1088, 1072, 1080, 1096};
  // A column may start right at the previous one's right edge but not before it. The list is in
  // screen order, not in order of numbers: 1088 stands before 1072.
  for (size_t i = 1; i < columns.size(); ++i)
    EXPECT_GE(FindControl(t, columns[i])->x, FindControl(t, columns[i - 1])->x + FindControl(t, columns[i - 1])->cx)
        << columns[i];

  // Two boxes share this caption. The first in the template must be the one around the channels
  // and the second the one around the log, so swapping them in the template breaks this test.
  const SRect channelArea = GroupRect("信息框", 0);
  EXPECT_EQ(channelArea.x, 13);
  EXPECT_EQ(channelArea.y, 12);
  EXPECT_EQ(channelArea.x + channelArea.cx, 443);
  EXPECT_EQ(channelArea.y + channelArea.cy, 210);
  for (int nID : columns)
    for (int n = 0; n < 8; ++n) EXPECT_TRUE(channelArea.Contains(rectOf(nID + n))) << nID + n;

  const SRect interfaceArea = rectOf(1040);
  for (int nID : {1055, 1052, 1053, 1054, 1106, 1104, 1105, 1112})
    EXPECT_TRUE(interfaceArea.Contains(rectOf(nID))) << nID;
  EXPECT_EQ(FindControl(t, 1112)->cx, 67);
  EXPECT_EQ(FindControl(t, 1112)->cy, 31);
  EXPECT_LT(rectOf(1052).y, rectOf(1053).y);  // list on top, interval under it
  EXPECT_GT(rectOf(1054).x, rectOf(1052).x);  // counters to the right
  EXPECT_LT(rectOf(1054).y, rectOf(1104).y);  // send over good replies
  EXPECT_GT(rectOf(1112).y, rectOf(1104).y);  // button below

  const SRect serial = GroupRect("RS232/RS485通道", 0);
  const SRect ethernet = GroupRect("以太网通道", 0);
  const SRect settings = GroupRect("", 0);
  EXPECT_TRUE(settings.Contains(serial));
  EXPECT_TRUE(settings.Contains(ethernet));
  EXPECT_LT(serial.y, ethernet.y);
  for (int nID : {1007, 1008, 1050, 1031, 1037, 1039}) EXPECT_TRUE(serial.Contains(rectOf(nID))) << nID;
  EXPECT_LT(rectOf(1007).x, rectOf(1031).x);  // left column, right column
  for (int nID : {1051, 1043}) EXPECT_TRUE(ethernet.Contains(rectOf(nID))) << nID;
  // In whole units, greater than the right edge less one means at or beyond the edge, so the two
  // areas may touch. The check of the clear button under the log works the same way.
  EXPECT_GT(settings.x, interfaceArea.x + interfaceArea.cx - 1);

  const SRect logArea = GroupRect("信息框", 1);
  EXPECT_GE(logArea.x, settings.x + settings.cx);
  EXPECT_EQ(FindControl(t, 1016)->cx, 179);
  EXPECT_EQ(FindControl(t, 1016)->cy, 306);
  EXPECT_TRUE(logArea.Contains(rectOf(1016)));
  EXPECT_TRUE(logArea.Contains(rectOf(1017)));
  EXPECT_GT(rectOf(1017).y, rectOf(1016).y + rectOf(1016).cy - 1);

  // Nothing leaves the dialog and no two controls other than frames overlap.
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& a = t.pControls[i];
    // Stands before the group box is skipped, so frames must fit into the dialog as well.
    EXPECT_TRUE(dialog.Contains(VisibleRect(a))) << i << " " << a.pszText;
    if (a.kind == ControlKind::GroupBox) continue;
    // Starting at i + 1 compares each pair once and never a control with itself. Frames are
    // skipped on both sides because they enclose other controls by design.
    for (int j = i + 1; j < t.nControls; ++j) {
      const SControlTemplate& b = t.pControls[j];
      if (b.kind == ControlKind::GroupBox) continue;
      EXPECT_FALSE(VisibleRect(a).Overlaps(VisibleRect(b)))
          << i << " '" << a.pszText << "' and " << j << " '" << b.pszText << "'";
    }
  }
}

// The three flags collect matches over the whole template, so neither the order of the controls
// nor extra ones matter.
TEST(ModTestTemplate, AboutBoxHasIconVersionCopyrightAndDefaultOk) {
  const SDialogTemplate& t = kModTestAboutTemplate;
  EXPECT_EQ(t.nID, 100);
  EXPECT_STREQ(t.pszCaption, "关于 Lindrel");
  EXPECT_EQ(t.cx, 235);
  EXPECT_EQ(t.cy, 55);
  EXPECT_STREQ(t.pszFont, "宋体");
  bool bIcon = false, bVersion = false, bCopyright = false;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    bIcon |= c.kind == ControlKind::Icon;
    bVersion |= c.kind == ControlKind::Static && std::string(c.pszText) == "Lindrel 3.0 版";
    // A find result of 0 means that the text begins with the word; the rest of the line is left
    // open.
    bCopyright |= c.kind == ControlKind::Static && std::string(c.pszText).find("Copyright") == 0;
  }
  EXPECT_TRUE(bIcon);
  EXPECT_TRUE(bVersion);
  EXPECT_TRUE(bCopyright);
  const SControlTemplate* pOk = FindControl(t, IDOK);
  ASSERT_NE(pOk, nullptr);
  EXPECT_EQ(pOk->kind, ControlKind::DefPushButton);
  EXPECT_STREQ(pOk->pszText, "确定");
}

// ---------------------------------------------------------------- dialog

// Runs every dialog in memory and lets the test act on it while it is open.
class CMemoryRunner : public CDialogRunner {
 public:
  // Opens the dialog on a host built from its own template, runs the hook, closes and hands back
  // the result, all before it returns. The host is local to the call, so a hook must not keep a
  // reference to it.
  int RunModal(CDialog& dialog) override {
    m_vTemplates.push_back(dialog.GetTemplate().nID);
    CMemoryDialogHost host(dialog.GetTemplate());
    host.Open(dialog);
    if (m_fnWhileOpen) m_fnWhileOpen(host);
    host.Close();
    return host.Result();
  }
  // The dialogs' template numbers in the order they were run, noted before opening.
  std::vector<int> m_vTemplates;
  // May be left empty; the dialog is then opened and closed again at once.
  std::function<void(CMemoryDialogHost&)> m_fnWhileOpen;
};

// A folder that stands for the program's own folder.
class ModTestFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char szTemplate[] = "/tmp/modtest-dlg-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    m_strFolder = szTemplate;
    UseProgramFolder(m_strFolder);
    // The flag is global and outlives a test, so it is cleared both here and in TearDown.
    g_commError = 0;
  }
  // Undoes the process-wide state that tests change. The runner goes back to null because tests
  // install the address of a local object, which is already gone when this runs.
  void TearDown() override {
    ResetEnvironment();
    std::filesystem::remove_all(m_strFolder);
    g_commError = 0;
    AfxSetDialogRunner(nullptr);
  }
  std::string m_strFolder;
};

class ModTestDlgTest : public ModTestFolderTest {
 protected:
  void SetUp() override {
    // The base must run first: opening the dialog looks for the marker beside the program, so the
    // test's own folder has to be in place by then.
    ModTestFolderTest::SetUp();
    m_host.Open(m_dlg);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, the host before the dialog, so the dialog lets go of
    // its host first.
    m_dlg.AttachHost(nullptr);
    ModTestFolderTest::TearDown();
  }
  // The control holds code page 936 bytes; they are converted so that they can be compared with
  // this file's UTF-8 literals.
  std::string Log() const { return Cp936ToUtf8(m_host.Text(IDC_INFO_BOX)); }

  CModTestDlg m_dlg;
  CMemoryDialogHost m_host{kModTestDialogTemplate};
};

// Sixteen lines. The empty-looking ones hold a single space, which the exact comparison needs.
const char* const kExpectedHelp =
    "==========================================================\r\n"
    " \r\n"
    "1. 选择通讯接口，如：RS232/RS485、以太网\r\n"
    " \r\n"
    "2. 配置刚才选择的通讯接口参数\r\n"
    " \r\n"
    "3. 点击开始扫描，modbus将模块数据界面上显示\r\n"
    " \r\n"
    "4. “设置输出”自动输出相应值\r\n"
    " \r\n"
    "5. TCP SERVER : 模块主动发起链接，之后PC正常扫描模块\r\n"
    " \r\n"
    "==========================================================\r\n"
    " \r\n"
    "咨询或建议请告知，谢谢！\r\n"
    " \r\n";

TEST_F(ModTestDlgTest, OpensWithEveryDefault) {
  EXPECT_EQ(m_host.TextUtf8(IDC_COM_PORT), "COM3");
  EXPECT_EQ(m_host.TextUtf8(IDC_BAUD), "9600");
  EXPECT_EQ(m_host.TextUtf8(IDC_PARITY), "NONE");
  EXPECT_EQ(m_host.TextUtf8(IDC_DATA_BITS), "8");
  EXPECT_EQ(m_host.TextUtf8(IDC_STOP_BITS), "1");
  EXPECT_EQ(m_host.TextUtf8(IDC_INTERFACE), "RS232/RS485");
  EXPECT_EQ(m_host.TextUtf8(IDC_MODULE_ADDR), "1");
  EXPECT_EQ(m_host.Limit(IDC_MODULE_ADDR), 3);
  EXPECT_EQ(m_host.TextUtf8(IDC_SCAN_INTERVAL), "10");
  // The address is packed with its first part in the highest byte: 192 in bits 24-31 down to 75 in
  // bits 0-7.
  EXPECT_EQ(m_host.GetItemAddress(IDC_MODULE_IP), (192u << 24) | (168u << 16) | (1u << 8) | 75u);
  EXPECT_EQ(m_host.TextUtf8(IDC_TCP_PORT), "502");
  EXPECT_EQ(m_host.TextUtf8(IDC_START_STOP), "开始扫描");
  // Both counters start as empty text, not as "0".
  EXPECT_EQ(m_host.TextUtf8(IDC_TX_COUNT), "");
  EXPECT_EQ(m_host.TextUtf8(IDC_RX_OK_COUNT), "");
  for (int n = 0; n < 32; ++n) EXPECT_EQ(m_host.Text(IDC_AI0 + n), "") << n;
  for (int n = 0; n < 8; ++n)
    for (int nID : {IDC_AO0, IDC_AO_SET0, IDC_DI0, IDC_DO0, IDC_DO_SET0})
      EXPECT_EQ(m_host.Text(nID + n), "") << nID + n;
  EXPECT_FALSE(m_host.Ended());
}

TEST_F(ModTestDlgTest, LogHoldsTheSixteenHelpLinesInCodePage936) {
  EXPECT_EQ(Log(), kExpectedHelp);
  // The bytes as they reach the window: GBK "“" is A1 B0, "，" is A3 AC.
  const std::string raw = m_host.Text(IDC_INFO_BOX);
  EXPECT_NE(raw.find("4. \xA1\xB0"), std::string::npos);
  EXPECT_NE(raw.find("\xA3\xAC"), std::string::npos);
  // One line feed for each help line, so the last line is closed too and the next entry starts on
  // a fresh one.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 16);
}

// The break is added without looking at the text: one that already ends in a break gets a second,
// and an empty one gives a blank line.
TEST_F(ModTestDlgTest, AppendLogAddsOneLineBreakAfterTheText) {
  struct {
    const char* pszText;
    const char* pszAdded;
  } const cases[] = {
      {"plain", "plain\r\n"},
      {"ends in a break\r\n", "ends in a break\r\n\r\n"},
      {"", "\r\n"},
      {"连接成功", "连接成功\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszText);
    // Read again for each case, since the log keeps growing from one to the next.
    const std::string before = Log();
    AppendLog(m_dlg, CAnsiText(c.pszText));
    EXPECT_EQ(Log(), before + c.pszAdded);
  }
}

TEST_F(ModTestDlgTest, ClearEmptiesTheLogAndTheNextLineStartsIt) {
  m_host.Click(IDC_CLEAR_LOG);
  EXPECT_EQ(m_host.Text(IDC_INFO_BOX), "");
  AppendLog(m_dlg, "first");
  EXPECT_EQ(Log(), "first\r\n");
}

TEST_F(ModTestDlgTest, TextTypedIntoTheLogStaysAndTheNextLineFollowsIt) {
  m_host.Type(IDC_INFO_BOX, "note by hand");
  AppendLog(m_dlg, "next");
  // The break comes after an entry, never before it, so the new entry joins the typed text on one
  // line. The help text is absent from the expected value because Type replaces the content.
  EXPECT_EQ(Log(), "note by handnext\r\n");
}

// Two threads append 400 lines each to the same control. An append that overwrote the other
// thread's would lower the count of line feeds below 800.
TEST_F(ModTestDlgTest, AppendsFromTwoThreadsLoseNoLine) {
  m_host.Click(IDC_CLEAR_LOG);
  constexpr int kLines = 400;
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) AppendLog(m_dlg, ("w" + std::to_string(i)).c_str());
  });
  for (int i = 0; i < kLines; ++i) AppendLog(m_dlg, ("u" + std::to_string(i)).c_str());
  // The log is read after the join, when no append can still be running.
  worker.join();
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * kLines);
  // The first and last line of each thread. A probe includes the break, so it fails if the other
  // thread's text slipped in between a line and its end; "w0" cannot be mistaken for "w10" because
  // the letter stands right before the digit.
  for (const char* probe : {"w0\r\n", "u0\r\n", "w399\r\n", "u399\r\n"}) EXPECT_NE(log.find(probe), std::string::npos);
}

// With no host attached the log entry is dropped and nothing is repainted, yet the error flag
// still changes. The host object itself lives on, so its text and repaint count can be compared.
TEST_F(ModTestDlgTest, AppendLogAfterTheDialogHasGoneDoesNothing) {
  const std::string before = m_host.Text(IDC_INFO_BOX);
  m_dlg.AttachHost(nullptr);
  AppendLog(m_dlg, "late");
  m_dlg.SetCommError(true);
  EXPECT_EQ(g_commError.load(), 1);
  EXPECT_EQ(m_host.Text(IDC_INFO_BOX), before);
  EXPECT_EQ(m_host.InvalidateCount(IDC_RX_OK_COUNT), 0);
}

TEST_F(ModTestDlgTest, ColoursFollowTheFlagAndTheCounterRepaintsOnEveryChange) {
  constexpr long long kOrange = 0x6EC8FF;  // R 255, G 200, B 110, red in the low byte
  constexpr long long kRed = 0x0000FF;
  constexpr long long kGrey = 0xC8C8C8;
  EXPECT_EQ(m_host.TextBackground(IDC_INTERFACE_LABEL), kOrange);
  EXPECT_EQ(m_host.TextBackground(IDC_RX_OK_COUNT), kGrey);
  // These controls get no background from the dialog, which the host reports as -1.
  for (int nID : {IDC_TX_COUNT, IDC_RX_OK_LABEL, IDC_INFO_BOX, IDC_INTERFACE})
    EXPECT_EQ(m_host.TextBackground(nID), -1);

  struct {
    bool bSet;
    long long colour;
    int nRepaints;  // total so far
  } const steps[] = {{true, kRed, 1}, {true, kRed, 1}, {false, kGrey, 2}, {false, kGrey, 2}, {true, kRed, 3}};
  // Setting the flag to the value it already has must not repaint: true, true, false, false, true
  // gives totals of 1, 1, 2, 2, 3.
  for (const auto& s : steps) {
    m_dlg.SetCommError(s.bSet);
    EXPECT_EQ(g_commError.load(), s.bSet ? 1 : 0);
    EXPECT_EQ(m_host.TextBackground(IDC_RX_OK_COUNT), s.colour);
    EXPECT_EQ(m_host.TextBackground(IDC_INTERFACE_LABEL), kOrange);
    EXPECT_EQ(m_host.InvalidateCount(IDC_RX_OK_COUNT), s.nRepaints);
  }
  // The rule reads the flag each time, whoever set it.
  g_commError = 0;
  EXPECT_EQ(m_host.TextBackground(IDC_RX_OK_COUNT), kGrey);
}

TEST_F(ModTestDlgTest, SystemMenuOpensTheAboutBoxWhichOkCloses) {
  // An empty string is a separator; each of the four entries brings its own in front of it.
  EXPECT_THAT(m_host.SystemMenu(), ElementsAre("", "关于 Lindrel(&A)...", "", "按帧长结束读取", "", "通讯监视...", "",
                                               "以太网通道使用RTU帧"));
  // -1 is distinct from 0: the traffic monitor entry below has a mark that is off, while the About
  // entry has none.
  EXPECT_EQ(m_host.SystemMenuCheck(IDM_ABOUTBOX), -1);
  EXPECT_EQ(m_host.SystemMenuCheck(IDM_TRAFFIC_MONITOR), 0);
  CMemoryRunner runner;
  int nAboutResult = 0;
  // Runs inside ChooseSystemMenu, while the About box is open, so the captured result is filled in
  // by the time that call returns.
  runner.m_fnWhileOpen = [&](CMemoryDialogHost& about) {
    about.Click(IDOK);
    nAboutResult = about.Result();
    EXPECT_TRUE(about.Ended());
  };
  AfxSetDialogRunner(&runner);
  m_host.ChooseSystemMenu(IDM_ABOUTBOX);
  // Windows uses the low four bits of a system command for itself, so the handler must mask them
  // off before it compares.
  m_host.ChooseSystemMenu(IDM_ABOUTBOX | 0x3);  // the low four bits do not count
  EXPECT_THAT(runner.m_vTemplates, ElementsAre(IDD_ABOUTBOX, IDD_ABOUTBOX));
  EXPECT_EQ(nAboutResult, IDOK);
  // Commands that are not the dialog's own must neither open a box nor end the dialog.
  m_host.ChooseSystemMenu(SC_MINIMIZE);
  m_host.ChooseSystemMenu(0x0020);
  EXPECT_EQ(runner.m_vTemplates.size(), 2u);
  EXPECT_FALSE(m_host.Ended());
}

// The window-menu switches: serial reads between the window and frame ends,
// TCP channels between Modbus TCP and RTU frames. Each is off at start, its
// mark follows the setting, one log line per switch, and a dialog that opens
// while it is on (a command line set it) shows it.
TEST_F(ModTestDlgTest, WindowMenuSwitchesFollowTheirSettingWithALogLine) {
  struct SSwitch {
    int nID;
    const char* pszText;
    // Reads the global setting directly, so the menu mark and the setting are checked
    // independently of each other.
    std::function<bool()> fnIsOn;
    // The settings are global and would stay on for later tests.
    std::function<void()> fnReset;
  } const switches[] = {
      {IDM_FRAME_END_READS, "按帧长结束读取", [] { return g_serialReadMode.load() == SerialReadMode::FrameEnd; },
       [] { g_serialReadMode = SerialReadMode::Window; }},
      {IDM_TCP_RTU_FRAMES, "以太网通道使用RTU帧", [] { return g_tcpFraming.load() == TcpFraming::Rtu; },
       [] { g_tcpFraming = TcpFraming::Mbap; }},
  };
  for (const SSwitch& entry : switches) {
    SCOPED_TRACE(entry.pszText);
    ASSERT_FALSE(entry.fnIsOn());
    EXPECT_EQ(m_host.SystemMenuCheck(entry.nID), 0);
    std::string strExpected = Log();
    // On, off, on: covers both directions and leaves the setting on for the second dialog below.
    for (const bool bOn : {true, false, true}) {
      m_host.ChooseSystemMenu(entry.nID);
      strExpected += std::string(entry.pszText) + (bOn ? ": 开\r\n" : ": 关\r\n");
      EXPECT_EQ(entry.fnIsOn(), bOn);
      EXPECT_EQ(m_host.SystemMenuCheck(entry.nID), bOn ? 1 : 0);
      EXPECT_EQ(Log(), strExpected);
    }
    // A new dialog has seen no menu choice, so its mark can come from the setting alone.
    CModTestDlg second;
    CMemoryDialogHost secondHost(kModTestDialogTemplate);
    secondHost.Open(second);
    EXPECT_EQ(secondHost.SystemMenuCheck(entry.nID), 1);
    // secondHost is declared later and so destroyed first; the dialog has to let go of it before
    // that.
    second.AttachHost(nullptr);
    entry.fnReset();
  }
}

TEST_F(ModTestDlgTest, EscapeEndsTheDialog) {
  m_host.PressEscape();
  EXPECT_TRUE(m_host.Ended());
  EXPECT_EQ(m_host.Result(), IDCANCEL);
}

// The About entry comes from string 101 through the one rule both programs
// use: a string the table lacks leaves the window menu alone.
TEST_F(ModTestFolderTest, EmptyAboutStringLeavesTheSystemMenuAlone) {
  EXPECT_STREQ(LoadStringResource(IDS_ABOUTBOX), "关于 Lindrel(&A)...");
  // A number the table lacks gives an empty string, not null. The calls below cover both.
  EXPECT_STREQ(LoadStringResource(IDS_ABOUTBOX + 1), "");
  // A plain dialog, because the main dialog adds entries of its own when it opens and the menu
  // would not start empty.
  CDialog dlg(kModTestDialogTemplate);
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dlg);
  AppendSystemMenuEntry(dlg, IDM_ABOUTBOX, LoadStringResource(IDS_ABOUTBOX + 1));
  AppendSystemMenuEntry(dlg, IDM_ABOUTBOX, nullptr);
  EXPECT_TRUE(host.SystemMenu().empty());
  AppendSystemMenuEntry(dlg, IDM_ABOUTBOX, "x");
  // One call adds two items, the separator and the text.
  EXPECT_EQ(host.SystemMenu().size(), 2u);
  dlg.AttachHost(nullptr);
}

// What counts is that something with exactly this name exists, whether file or folder, empty or
// not. The marker governs the send counter and its label; the counter of good replies stays
// visible in each case.
TEST_F(ModTestFolderTest, MarkerBesideTheProgramShowsTheSendCounter) {
  struct {
    const char* pszName;
    std::function<void(const std::string&)> fnMake;
    bool bVisible;
  } const cases[] = {
      {"absent", [](const std::string&) {}, false},
      {"empty file", [](const std::string& p) { std::ofstream(p).flush(); }, true},
      {"file with content", [](const std::string& p) { std::ofstream(p) << "anything"; }, true},
      {"empty folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, true},
      {"other name only", [](const std::string& p) { std::ofstream(p + ".txt").flush(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string strMarker = m_strFolder + "/zavel";
    // Both names are removed first, as a marker left by the previous case would decide this one.
    // remove_all also accepts a path that is absent and a folder.
    std::filesystem::remove_all(strMarker);
    std::filesystem::remove_all(strMarker + ".txt");
    c.fnMake(strMarker);
    // A new dialog for each case, opened after the marker is made, because visibility is settled
    // on opening.
    CModTestDlg dlg;
    CMemoryDialogHost host(kModTestDialogTemplate);
    host.Open(dlg);
    EXPECT_EQ(host.IsVisible(IDC_TX_COUNT), c.bVisible);
    EXPECT_EQ(host.IsVisible(IDC_TX_LABEL), c.bVisible);
    EXPECT_TRUE(host.IsVisible(IDC_RX_OK_COUNT));
    EXPECT_TRUE(host.IsVisible(IDC_RX_OK_LABEL));
    // Hidden or not, the counter still takes its text.
    host.SetItemText(IDC_TX_COUNT, "7");
    EXPECT_EQ(host.Text(IDC_TX_COUNT), "7");
    dlg.AttachHost(nullptr);
  }
}

TEST_F(ModTestFolderTest, ApplicationRunsTheMainDialogAndThenAsksEveryWaitToEnd) {
  CModTestApp app;
  CMemoryRunner runner;
  CDialog* pMainWhileOpen = nullptr;
  runner.m_fnWhileOpen = [&](CMemoryDialogHost& host) {
    // Kept to be compared with null after the run; the dialog may be gone by then, so it must not
    // be dereferenced.
    pMainWhileOpen = AfxGetMainWnd();
    EXPECT_EQ(host.TextUtf8(IDC_START_STOP), "开始扫描");
    EXPECT_FALSE(IsShutdownRequested());  // nothing ends while the dialog is open
    host.PressEscape();
  };
  AfxSetDialogRunner(&runner);
  UseProgramFolder(m_strFolder);

  // The dialog runs to its end inside InitInstance. The false result follows the MFC convention
  // for a program that needs no message loop afterwards.
  EXPECT_FALSE(app.InitInstance());
  EXPECT_THAT(runner.m_vTemplates, ElementsAre(IDD_MODTEST_DIALOG));
  EXPECT_NE(pMainWhileOpen, nullptr);
  EXPECT_EQ(AfxGetMainWnd(), nullptr);  // no message box may reach a dialog that is gone
  EXPECT_TRUE(IsShutdownRequested());
  UseProgramFolder(m_strFolder);

  // The windows' icon: a 32 x 32 picture under the main frame's number.
  const char* const* ppszXpm = AfxFindIcon(IDR_MAINFRAME);
  ASSERT_NE(ppszXpm, nullptr);
  // The first string of an XPM picture begins with its width and height. rfind from position 0
  // matches at the start or not at all.
  EXPECT_EQ(std::string(ppszXpm[0]).rfind("32 32 ", 0), 0u);
  EXPECT_EQ(app.LoadIcon(IDR_MAINFRAME), IDR_MAINFRAME);
}

TEST(ProgramFolder, IsTheFolderOfThisTestProgram) {
  // Drops any folder set by a test, so the next call has to find the real one.
  ResetEnvironment();
  const std::string strFolder = GetProgramFolder();
  ASSERT_FALSE(strFolder.empty());
  // Callers add "/name" themselves, so the folder must come without a trailing slash.
  EXPECT_NE(strFolder.back(), '/');
  EXPECT_EQ(access((strFolder + "/test_modtest_dlg").c_str(), X_OK), 0) << strFolder;
  // A folder that is set is returned as it stands; it need not exist.
  UseProgramFolder("/somewhere/else");
  EXPECT_EQ(GetProgramFolder(), "/somewhere/else");
  ResetEnvironment();
  EXPECT_EQ(GetProgramFolder(), strFolder);
}

}  // namespace

TEST_F(ModTestFolderTest, PortListTellsWhichDeviceEachNameOpens) {
  // Set before the dialog opens. COM1 is cleared so that a value from the surrounding environment
  // cannot hide its default device.
  setenv("LINDREL_COM3", "/tmp/lindrel-test-com3", 1);
  unsetenv("LINDREL_COM1");
  CModTestDlg dlg;
  CMemoryDialogHost host(kModTestDialogTemplate);
  host.Open(dlg);
  const std::string tip = host.ToolTip(IDC_COM_PORT);
  // Default devices count from 0 while port names count from 1: COM1 is ttyS0 and COM15 is ttyS14.
  EXPECT_EQ(tip.rfind("COM1: /dev/ttyS0\n", 0), 0u) << tip;
  // The line breaks on both sides make this match a whole line. The COM15 check below leaves out
  // the final one, so it passes whether or not the last line is closed.
  EXPECT_NE(tip.find("\nCOM3: /tmp/lindrel-test-com3\n"), std::string::npos) << tip;
  EXPECT_NE(tip.find("\nCOM15: /dev/ttyS14"), std::string::npos) << tip;
  // Environment variables belong to the whole process, so this one is removed before other tests
  // run.
  unsetenv("LINDREL_COM3");
  dlg.AttachHost(nullptr);
}
