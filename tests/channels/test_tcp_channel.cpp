// The TCP channels on loopback: the test plays the module, with ports the
// system chooses.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <utility>

#include "TcpChannelFixture.h"

namespace {

TEST_F(CTcpClientTest, ConnectsExchangesFramesAndClosesCleanly) {
  uint16_t nPort = 0;
  CTestFd listener = Listener(5, nPort);
  UsePort(nPort);
  const int nFds = CountOpenFds();

  ASSERT_FALSE(OpenChannel(m_dlg));
  EXPECT_EQ(g_channelMode, ChannelMode::TcpClient);
  EXPECT_EQ(Log(), "TCP正在建立链接...\r\n建立链接成功\r\n\r\n");
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore + 1);
  CTestFd module = AcceptWithin(listener.Get(), 2000);
  ASSERT_GE(module.Get(), 0);
  ExpectExchange(module.Get());

  // A silent module costs one receive window, and nothing is returned.
  uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0);
  EXPECT_GE(ElapsedMs(start), 150.0);
  EXPECT_LT(ElapsedMs(start), 2000.0);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);

  CloseChannel();
  int nResult = 0;
  ReceiveWithin(module.Get(), 2000, nResult);
  EXPECT_EQ(nResult, 0) << "the module did not see the connection close";
  module.Reset();
  ExpectNothingLeft(nFds);
  CloseChannel();  // a second close releases nothing more
  EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
}

// The module's socket has handed all it sent to our side (the peer acknowledged
// every byte): what it sent is waiting in our socket, not on its way.
bool AllAcknowledged(int fdModule) {
  for (int i = 0; i < 2000; ++i) {
    int nUnacked = 0;
    if (ioctl(fdModule, SIOCOUTQ, &nUnacked) != 0) return false;
    if (nUnacked == 0) return true;
    pollfd none{-1, 0, 0};
    poll(&none, 1, 1);
  }
  return false;
}

// A reply is read whole with what came behind it; the link drops that rest
// before the next request and counts it. After a whole reply it does not look
// at the socket again before sending: a whole frame that came in between is
// found by the next read and dropped by its transaction id. After a read that
// did not end on a whole frame, what waits in the socket is dropped as before.
TEST_F(CTcpClientTest, WhatCameWithOrAfterAReplyNeverPassesForTheNextOne) {
  CTestFd module;
  ASSERT_NO_FATAL_FAILURE(OpenAgainstModule(module));
  const auto counts = [] {
    return std::pair{g_channelTraffic.nDiscardedBytes.load(), g_channelTraffic.nStaleReplies.load()};
  };
  std::vector<uint8_t> request = kRequest;
  std::vector<uint8_t> reply = kReply;
  const auto exchange = [&](uint16_t nId, const std::vector<uint8_t>& tail) {
    request[1] = reply[1] = static_cast<uint8_t>(nId);
    SendFrame(request.data(), static_cast<uint16_t>(request.size()));
    int nResult = 0;
    EXPECT_EQ(ReceiveWithin(module.Get(), 2000, nResult), request);
    std::vector<uint8_t> bytes = reply;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    SendAll(module, bytes);
    uint8_t buf[1024];
    EXPECT_EQ(ReceiveFrame(buf, sizeof buf), reply.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + reply.size()), reply);
  };

  const auto before = counts();
  exchange(1, {0xEE, 0xEE, 0xEE});
  std::vector<uint8_t> stale = reply;  // transaction 1 again
  SendAll(module, stale);
  ASSERT_TRUE(AllAcknowledged(module.Get()));
  exchange(2, {});
  EXPECT_EQ(counts().first - before.first, 3u) << "only the rest behind reply 1";
  EXPECT_EQ(counts().second - before.second, 1u) << "the copy of reply 1, by its transaction id";

  // A header whose length field no frame can have ends the read as bad; the
  // rest of that frame comes later and is dropped before the next request.
  request[1] = 3;
  SendFrame(request.data(), static_cast<uint16_t>(request.size()));
  int nResult = 0;
  EXPECT_EQ(ReceiveWithin(module.Get(), 2000, nResult), request);
  SendAll(module, {0x00, 0x03, 0x00, 0x00, 0x01, 0x2C, 0x01});
  uint8_t buf[1024];
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 7u);
  SendAll(module, {0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_TRUE(AllAcknowledged(module.Get()));
  const auto afterBad = counts();
  exchange(4, {});
  EXPECT_EQ(counts().first - afterBad.first, 5u);
  EXPECT_EQ(counts().second - afterBad.second, 0u);
  CloseChannel();
}

// The scan's exchange carries its own facts: what was dropped before its
// request, the stale replies its read skipped (and their bytes), a bad frame.
TEST_F(CTcpClientTest, AnExchangeResultHoldsWhatThatExchangeDropped) {
  CTestFd module;
  ASSERT_NO_FATAL_FAILURE(OpenAgainstModule(module));
  std::vector<uint8_t> request = kRequest;
  std::vector<uint8_t> reply = kReply;
  uint8_t buf[1024];
  const auto exchange = [&](uint16_t nId, const std::vector<uint8_t>& answer) {
    request[1] = static_cast<uint8_t>(nId);
    SExchangeResult result;
    const SReplyExpectation expectation = SendRequest(request.data(), static_cast<uint16_t>(request.size()), result);
    EXPECT_EQ(expectation.nTransactionId, nId);
    int nResult = 0;
    EXPECT_EQ(ReceiveWithin(module.Get(), 2000, nResult), request);
    SendAll(module, answer);
    ReceiveReply(expectation, buf, sizeof buf, result);
    return result;
  };
  const auto replyTo = [&](uint16_t nId, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> bytes = reply;
    bytes[1] = static_cast<uint8_t>(nId);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };

  const SExchangeResult first = exchange(1, replyTo(1, {0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(first.nReceived, reply.size());
  EXPECT_EQ(first.nDiscardedBytes, 0u);
  EXPECT_EQ(first.nStaleReplies, 0u);
  EXPECT_TRUE(first.droppedReplies.empty());

  SendAll(module, replyTo(1));  // a late copy of reply 1
  ASSERT_TRUE(AllAcknowledged(module.Get()));
  const SExchangeResult second = exchange(2, replyTo(2));
  EXPECT_EQ(second.nReceived, reply.size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + reply.size()), replyTo(2));
  EXPECT_EQ(second.nDiscardedBytes, 3u) << "the rest behind reply 1";
  EXPECT_EQ(second.nStaleReplies, 1u);
  EXPECT_EQ(std::vector<uint8_t>(second.droppedReplies.begin(), second.droppedReplies.end()), replyTo(1));
  EXPECT_FALSE(second.bBadFrame);

  const SExchangeResult bad = exchange(3, {0x00, 0x03, 0x00, 0x00, 0x01, 0x2C, 0x01});
  EXPECT_TRUE(bad.bBadFrame);
  EXPECT_EQ(bad.nReceived, 7u);
  CloseChannel();
}

// RTU frames over TCP name no request: bytes that come after a whole reply
// (the late tail of a module's answer) are dropped before the next request,
// never read as its reply.
TEST_F(CTcpClientTest, WithRtuFramesWhatCameAfterAWholeReplyIsDroppedBeforeTheNextRequest) {
  g_tcpFraming = TcpFraming::Rtu;
  CTestFd module;
  ASSERT_NO_FATAL_FAILURE(OpenAgainstModule(module));
  g_tcpFraming = TcpFraming::Mbap;  // the channel keeps what it opened with
  const std::vector<uint8_t> request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  const std::vector<uint8_t> reply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
  const auto exchange = [&](const std::vector<uint8_t>& tail) {
    SendFrame(request.data(), static_cast<uint16_t>(request.size()));
    int nResult = 0;
    EXPECT_EQ(ReceiveWithin(module.Get(), 2000, nResult), request);
    SendAll(module, reply);
    uint8_t buf[1024];
    EXPECT_EQ(ReceiveFrame(buf, sizeof buf), reply.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + reply.size()), reply);
    if (tail.empty()) return;
    SendAll(module, tail);
    ASSERT_TRUE(AllAcknowledged(module.Get()));
  };
  const uint32_t nBefore = g_channelTraffic.nDiscardedBytes.load();
  exchange({0x01, 0x03, 0x02, 0xEE});
  exchange({});
  EXPECT_EQ(g_channelTraffic.nDiscardedBytes.load() - nBefore, 4u);
  CloseChannel();
}

TEST_F(CTcpClientTest, ThePortTextIsReadAsANumberOfAtMostSevenCharactersCutTo16Bits) {
  uint16_t nPort = 0;
  CTestFd listener = Listener(5, nPort);
  std::string strPadded = std::to_string(nPort);
  strPadded.insert(0, 7 - strPadded.size(), '0');
  const std::vector<std::string> texts = {
      std::to_string(nPort),
      "  " + std::to_string(nPort),
      "+" + std::to_string(nPort),
      std::to_string(nPort) + "x",
      std::to_string(nPort + 65536),        // modulo 65536
      "-" + std::to_string(65536 - nPort),  // a negative number wraps the same way
      strPadded + "1",                      // the eighth character is not read
  };
  for (const std::string& strText : texts) {
    SCOPED_TRACE(strText);
    SetText(IDC_TCP_PORT, strText);
    ASSERT_FALSE(OpenChannel(m_dlg));
    CTestFd module = AcceptWithin(listener.Get(), 2000);
    EXPECT_GE(module.Get(), 0);
    CloseChannel();
  }
  EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
}

TEST_F(CTcpClientTest, ARefusedConnectionOrAnEmptyPortFailsAndLeavesNothingOpen) {
  const int nFds = CountOpenFds();
  UsePort(ClosedPort());
  EXPECT_TRUE(OpenChannel(m_dlg));
  EXPECT_EQ(Log(), "TCP正在建立链接...\r\n建立链接失败\r\n\r\n");
  EXPECT_TRUE(Boxes().empty());
  ExpectNothingLeft(nFds);

  m_host.SetItemText(IDC_INFO_BOX, "");
  ExpectAnEmptyPortAskedFor(nFds);
}

TEST_F(CTcpClientTest, ClosingTheProgramEndsTheConnectionWaitAtOnce) {
  uint16_t nPort = 0;
  CTestFd listener = Listener(0, nPort);
  std::vector<CTestFd> fillers = FillBacklog(nPort);
  UsePort(nPort);
  ExpectClosingEndsTheOpening("TCP正在建立链接...", 2500.0, "建立链接失败");
}

TEST_F(CTcpClientTest, AClosedConnectionReadsAsNothingAtOnceAndSendingOnItIsHarmless) {
  CTestFd module;
  ASSERT_NO_FATAL_FAILURE(OpenAgainstModule(module));
  module.Reset();

  uint8_t buf[64];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0);
    for (uint8_t b : buf) ASSERT_EQ(b, 0);
  }
  EXPECT_LT(ElapsedMs(start), 150.0) << "five reads of a closed connection waited";
  // The first send draws a reset, the next ones would raise SIGPIPE.
  for (int i = 0; i < 5; ++i) {
    SendFrame(kRequest.data(), static_cast<uint16_t>(kRequest.size()));
    ReceiveFrame(buf, sizeof buf);
  }
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0);
}

TEST_F(CTcpServerTest, AcceptsTheFirstModuleAndLeavesLaterOnesWaiting) {
  const int nFds = CountOpenFds();
  CTestFd module;
  ASSERT_FALSE(OpenWithModule(module));
  ASSERT_GE(module.Get(), 0);
  EXPECT_EQ(g_channelMode, ChannelMode::TcpServer);
  EXPECT_EQ(Log(),
            "TCP服务器正在等待链接...\r\n如果10秒内未连接，超时退出\r\n"
            "已链接上客户端IP: 127.0.0.1\r\n");
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore + 1);
  ExpectExchange(module.Get());

  // The listening socket stays: a second module gets into the queue, and is
  // never served.
  CTestFd second = Connect(m_nPort, 2000);
  ASSERT_GE(second.Get(), 0);
  ASSERT_EQ(send(second.Get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
  int nResult = 0;
  ReceiveWithin(second.Get(), 300, nResult);
  EXPECT_EQ(nResult, -1) << "the second module was answered or dropped";
  uint8_t buf[64];
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0) << "the second module's bytes reached the channel";
  ExpectExchange(module.Get());

  // Closing drops the module and the queue.
  CloseChannel();
  ReceiveWithin(module.Get(), 2000, nResult);
  EXPECT_EQ(nResult, 0);
  ReceiveWithin(second.Get(), 2000, nResult);
  EXPECT_TRUE(nResult == 0 || (nResult < 0 && errno == ECONNRESET)) << nResult << " " << errno;
  module.Reset();
  second.Reset();
  ExpectNothingLeft(nFds);
}

TEST_F(CTcpServerTest, RebindsRightAfterAStopAndManyScansStayBalanced) {
  const int nFds = CountOpenFds();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    m_host.SetItemText(IDC_INFO_BOX, "");
    CTestFd module;
    ASSERT_FALSE(OpenWithModule(module)) << Log();
    UsePort(m_nPort);  // the same port from now on
    ExpectExchange(module.Get());
    // We close first, so our side of the old connection lingers on the port.
    CloseChannel();
  }
  ExpectNothingLeft(nFds);

  // The client the same way.
  uint16_t nPort = 0;
  CTestFd listener = Listener(5, nPort);
  Choose(IDC_INTERFACE, "TCP_CLIENT");
  UsePort(nPort);
  const int nFdsClient = CountOpenFds();
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(OpenChannel(m_dlg));
    CTestFd module = AcceptWithin(listener.Get(), 2000);
    CloseChannel();
  }
  ExpectNothingLeft(nFdsClient);
}

TEST_F(CTcpServerTest, ClosingTheProgramEndsTheWaitAtOnce) {
  ExpectClosingEndsTheOpening("如果10秒内未连接，超时退出", 5000.0, "select建立链接失败");
}

TEST_F(CTcpServerTest, APortAnotherProgramListensOnEndsTheWaitWithoutAConnection) {
  uint16_t nPort = 0;
  CTestFd other = Listener(5, nPort);
  UsePort(nPort);
  const int nFds = CountOpenFds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenChannel(m_dlg));
  EXPECT_LT(ElapsedMs(start), 5000.0) << "waited on a socket that does not listen";
  EXPECT_EQ(Log(), "TCP服务器正在等待链接...\r\n如果10秒内未连接，超时退出\r\nselect建立链接失败\r\n");
  ExpectNothingLeft(nFds);
  // The other program's port is untouched.
  CTestFd client = Connect(nPort, 2000);
  EXPECT_GE(AcceptWithin(other.Get(), 2000).Get(), 0);
}

TEST_F(CTcpServerTest, AnEmptyPortIsAskedForAndNothingListens) { ExpectAnEmptyPortAskedFor(CountOpenFds()); }

TEST_F(CTcpServerTest, ABadModuleAddressDropsTheModuleItAccepted) {
  SetText(IDC_MODULE_ADDR, "256");
  const int nFds = CountOpenFds();
  CTestFd module;
  EXPECT_TRUE(OpenWithModule(module));
  ASSERT_GE(module.Get(), 0);
  EXPECT_NE(Log().find("已链接上客户端IP: 127.0.0.1"), std::string::npos);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"模块地址错误! 必须<=255"});
  int nResult = -1;
  ReceiveWithin(module.Get(), 2000, nResult);
  EXPECT_EQ(nResult, 0) << "the module was not dropped";
  module.Reset();
  ExpectNothingLeft(nFds);
}

}  // namespace
