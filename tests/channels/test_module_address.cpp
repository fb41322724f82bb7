// The module address edit as CheckModuleAddress reads it: whatever the text
// holds, at most its first three characters count.
#include "ChannelFixture.h"

namespace {

using CModuleAddressTest = CChannelFixture;

TEST_F(CModuleAddressTest, AcceptsZeroTo255AndRejectsEverythingElseWithItsMessage) {
  struct SCase {
    const char* pszText;
    int nAddress;  // -1: rejected
    const char* pszBox;
  };
  const char* const kTooLarge = "模块地址错误! 必须<=255";
  const SCase kCases[] = {
      {"0", 0, nullptr},      {"255", 255, nullptr},  {"1", 1, nullptr},           {"-0", 0, nullptr},
      {"+12", 12, nullptr},   {" 7", 7, nullptr},     {"25x", 25, nullptr},        {"abc", 0, nullptr},
      {"1234", 123, nullptr}, {"2559", 255, nullptr}, {"256", -1, kTooLarge},      {"999", -1, kTooLarge},
      {"-1", -1, kTooLarge},  {"-99", -1, kTooLarge}, {"", -1, "请输入模块地址!"},
  };
  // The messages belong to the main dialog itself, not to the application.
  AfxSetMainWnd(nullptr);
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.pszText);
    SetText(IDC_MODULE_ADDR, c.pszText);
    g_moduleAddress = 77;
    const size_t nBoxes = Boxes().size();
    const bool bFailed = CheckModuleAddress(m_dlg);
    if (c.nAddress >= 0) {
      EXPECT_FALSE(bFailed);
      EXPECT_EQ(g_moduleAddress, c.nAddress);
      EXPECT_EQ(Boxes().size(), nBoxes);
    } else {
      EXPECT_TRUE(bFailed);
      EXPECT_EQ(g_moduleAddress, 77) << "a rejected address must not be stored";
      ASSERT_EQ(Boxes().size(), nBoxes + 1);
      EXPECT_EQ(Boxes().back(), c.pszBox);
    }
  }
}

}  // namespace
