// The two long waits of the TCP openings, in real time: connecting gives up
// after 3 s, waiting for a module after 10 s. Labelled slow.
#include "TcpChannelFixture.h"

namespace {

TEST_F(CTcpClientTest, GivesUpAfterThreeSecondsWhenNobodyAnswers) {
  uint16_t nPort = 0;
  CTestFd listener = Listener(0, nPort);
  std::vector<CTestFd> fillers = FillBacklog(nPort);
  UsePort(nPort);
  const int nFds = CountOpenFds();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenChannel(m_dlg));
  EXPECT_GE(ElapsedMs(start), 2990.0);
  EXPECT_LT(ElapsedMs(start), 10000.0);
  EXPECT_EQ(Log(), "TCP正在建立链接...\r\n建立链接失败\r\n\r\n");
  ExpectNothingLeft(nFds);
}

TEST_F(CTcpServerTest, GivesUpAfterTenSecondsWhenNoModuleConnects) {
  const int nFds = CountOpenFds();
  const auto start = std::chrono::steady_clock::now();
  CTestFd module;
  EXPECT_TRUE(OpenWithModule(module, false));
  EXPECT_GE(ElapsedMs(start), 9990.0);
  EXPECT_LT(ElapsedMs(start), 20000.0);
  EXPECT_EQ(Log(), "TCP服务器正在等待链接...\r\n如果10秒内未连接，超时退出\r\nselect建立链接失败\r\n");
  ExpectNothingLeft(nFds);
  EXPECT_LT(Connect(m_nPort, 500).Get(), 0) << "the port still listens";
}

}  // namespace
