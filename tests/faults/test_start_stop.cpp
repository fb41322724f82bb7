// Many scans started and stopped over each channel: every start opens the
// channel anew and every stop closes it, so whatever one scan leaves open adds
// up here.
#include "ScanFaultFixture.h"

namespace {

constexpr int kScans = 500;

TEST_F(CScanFaultTest, ManyStartsAndStopsLeaveNoDescriptorAndNoSocketLibraryUseBehind) {
  for (EChannel channel : {EChannel::kTcpClient, EChannel::kTcpServer, EChannel::kSerial}) {
    SCOPED_TRACE(ChannelName(channel));
    const uint32_t nSendBefore = g_sendCount.load();
    const uint32_t nGoodBefore = g_goodReplyCount.load();
    // On the pty every read lasts its whole window unless it fills the buffer,
    // so there the module answers with a full buffer to keep this quick.
    std::unique_ptr<CScriptedPeer> pPeer =
        StartPeer(channel, channel == EChannel::kSerial ? PeerScript::Fill() : PeerScript::Proper());
    m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 1; };
    for (int i = 0; i < kScans; ++i) {
      SCOPED_TRACE(i);
      m_host.SetItemText(IDC_INFO_BOX, "");
      g_lastScanEnd = ScanEnd::None;
      Scan();
      ASSERT_EQ(g_lastScanEnd.load(), ScanEnd::StoppedByUser) << m_host.TextUtf8(IDC_INFO_BOX);
      ASSERT_EQ(LastLogLine(), "用户点击'停止-退出'");
      ASSERT_EQ(m_host.TextUtf8(IDC_START_STOP), "开始扫描");
    }
    EXPECT_EQ(g_sendCount.load() - nSendBefore, 6u * kScans);
    if (channel != EChannel::kSerial) {
      EXPECT_EQ(g_goodReplyCount.load() - nGoodBefore, 6u * kScans);
    }
    EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
    DropPeer(pPeer);
    ExpectNothingLeft();
  }
}

}  // namespace
