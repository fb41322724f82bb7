// Every TCP verdict belongs to its own request: against a module that answers
// late, in pieces, twice, with stale or absurd frames, or hangs up, the scan
// counts exactly the exchanges that went wrong, says what it dropped, and the
// fields follow the module's values again once the fault has passed.
#include <string>
#include <vector>

#include "ScanFaultFixture.h"

namespace {

// The fault strikes request 7, the 32-register read that opens the second
// cycle; from request 8 on the module's AI0 reads 4242.
constexpr uint32_t kFaultAt = 7;
constexpr uint16_t kChangedAi0 = 4242;
// Well past the 200 ms window, with room for a busy machine either side.
constexpr uint32_t kLateMs = 300;
constexpr uint32_t kPieceGapMs = 50;

// The answer to request kFaultAt comes kLateMs after the request.
std::vector<SPeerWrite> LateOnce(uint32_t n, const Bytes& answer) { return {{n == kFaultAt ? kLateMs : 0, answer}}; }

struct SReplyCase {
  const char* pszName;
  FnPeerScript fnScript;
  uint32_t nBadExchanges;  // of the 18
  uint32_t nStale;         // replies dropped within a window
  uint32_t nBadFrames;     // absurd length fields
  bool bDiscardedBeforeSend;
  bool bInStepAfter;  // the fields follow the module again
};

TEST_F(CScanFaultTest, OverTcpEveryReplyIsJudgedForItsOwnRequest) {
  std::vector<uint8_t> held;  // the peer thread's, one case at a time
  std::vector<uint8_t> previous;
  const SReplyCase cases[] = {
      {"late once", LateOnce, 1, 1, 0, false, true},
      {"late twice",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{n == kFaultAt || n == kFaultAt + 1 ? kLateMs : 0, a}};
       },
       2, 2, 0, false, true},
      {"every reply split after the header",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Slice(a, 0, 7)}, {kPieceGapMs, Slice(a, 7, a.size())}};
       },
       0, 0, 0, false, true},
      {"every reply split inside the body",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Slice(a, 0, 10)}, {kPieceGapMs, Slice(a, 10, a.size())}};
       },
       0, 0, 0, false, true},
      {"a held reply sent with the next one in one segment",
       [&held](uint32_t n, const std::vector<uint8_t>& a) {
         if (n == kFaultAt) {
           held = a;
           return std::vector<SPeerWrite>{};
         }
         if (n == kFaultAt + 1) return std::vector<SPeerWrite>{{0, Concat({held, a})}};
         return std::vector<SPeerWrite>{{0, a}};
       },
       1, 1, 0, false, true},
      {"a reply and its copy in one segment",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, n == kFaultAt ? Concat({a, a}) : a}};
       },
       0, 0, 0, true, true},
      {"a stale reply followed by the right one",
       [&previous](uint32_t n, const std::vector<uint8_t>& a) {
         std::vector<SPeerWrite> writes;
         if (n == kFaultAt) writes.push_back({0, previous});
         writes.push_back({0, a});
         previous = a;
         return writes;
       },
       0, 1, 0, false, true},
      {"a length field of 0",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         if (n != kFaultAt) return std::vector<SPeerWrite>{{0, a}};
         std::vector<uint8_t> header = Slice(a, 0, 7);
         header[4] = header[5] = 0;
         return std::vector<SPeerWrite>{{0, header}};
       },
       1, 0, 1, false, true},
      {"a length field no frame can hold",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         if (n != kFaultAt) return std::vector<SPeerWrite>{{0, a}};
         std::vector<uint8_t> frame = a;
         frame[4] = 0x01;  // 300 after the first six bytes
         frame[5] = 0x2C;
         return std::vector<SPeerWrite>{{0, frame}};
       },
       1, 0, 1, true, true},
      {"the module hangs up", PeerScript::CloseAt(kFaultAt).fnAnswer, 12, 0, 0, false, false},
  };
  for (const SReplyCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    previous.clear();
    held.clear();
    ScanScriptedModule(c.fnScript, false, 3, kFaultAt + 1, kChangedAi0, c.bInStepAfter);
    EXPECT_EQ(g_goodReplyCount.load(), 18u - c.nBadExchanges);
    EXPECT_EQ(g_channelTraffic.nStaleReplies.load(), c.nStale);
    EXPECT_EQ(g_channelTraffic.nBadFrames.load(), c.nBadFrames);
    EXPECT_EQ(g_channelTraffic.nDiscardedBytes.load() > 0, c.bDiscardedBeforeSend)
        << g_channelTraffic.nDiscardedBytes.load();
  }
}

// RTU frames over TCP carry no transaction identifier: a late reply cannot be
// told from the next one, so it costs the next exchange as well (as on the
// serial line), and the wait for silence after that read, which lost step,
// brings the scan back in step at once. A reply in pieces is
// read whole within the window as Modbus TCP is, also when the peer's second
// write waits for our acknowledgement of the first; an exception reply is as
// good as on the serial line.
struct SRtuReplyCase {
  const char* pszName;
  FnPeerScript fnScript;
  uint32_t nMinBad;  // of the 24
  uint32_t nMaxBad;
  bool bInStepAfter;
};

TEST_F(CScanFaultTest, RtuFramesOverTcpAreReadWholeAndFindTheirFeetAfterALateReply) {
  const SRtuReplyCase cases[] = {
      {"every reply in two pieces, back to back",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Slice(a, 0, 3)}, {0, Slice(a, 3, a.size())}};
       },
       0, 0, true},
      {"an exception reply",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         if (n != kFaultAt) return std::vector<SPeerWrite>{{0, a}};
         std::vector<uint8_t> exception{a[0], static_cast<uint8_t>(a[1] | 0x80), 0x02, 0, 0};
         AppendCrc(exception, 3);
         return std::vector<SPeerWrite>{{0, exception}};
       },
       0, 0, true},
      {"late once", LateOnce, 1, 2, true},
      {"every reply split before its last byte",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Slice(a, 0, a.size() - 1)},
                                        {kPieceGapMs, Slice(a, a.size() - 1, a.size())}};
       },
       0, 0, true},
      {"a wrong CRC once",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         std::vector<uint8_t> frame = a;
         if (n == kFaultAt) frame.back() = static_cast<uint8_t>(~frame.back());
         return std::vector<SPeerWrite>{{0, frame}};
       },
       1, 1, true},
      {"the module hangs up", PeerScript::CloseAt(kFaultAt).fnAnswer, 18, 18, false},
  };
  g_tcpFraming = TcpFraming::Rtu;
  for (const SRtuReplyCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ScanScriptedModule(c.fnScript, true, 4, kFaultAt + 1, kChangedAi0, c.bInStepAfter);
    const uint32_t nBad = 24u - g_goodReplyCount.load();
    EXPECT_GE(nBad, c.nMinBad);
    EXPECT_LE(nBad, c.nMaxBad);
  }
  g_tcpFraming = TcpFraming::Mbap;
}

// The framing is the channel's, taken when the scan opens it: switching it in
// mid-scan leaves that scan as it was, and the next scan speaks the new one.
TEST_F(CScanFaultTest, TcpFramingTakesEffectAtTheNextStartOfAScan) {
  ASSERT_EQ(g_tcpFraming.load(), TcpFraming::Mbap);
  for (const bool bRtu : {false, true}) {
    SCOPED_TRACE(bRtu ? "second scan, RTU frames" : "first scan, Modbus TCP");
    g_sendCount = 0;
    g_goodReplyCount = 0;
    std::vector<uint8_t> firstRequest;
    CTcpPeer peer(PeerScript::Proper(), {.bRtuFrames = bRtu, .bOneConnection = true});
    UseTcpClient(peer.Port());
    // The switch as the user makes it, from the window menu, after the first cycle.
    m_fnStopAfter = [this](uint32_t nCycle) {
      if (nCycle == 1) m_dlg.OnSysCommand(IDM_TCP_RTU_FRAMES);
      return nCycle == 2;
    };
    SetExchangeObserver(
        [](const SExchangeRecord& record, void* pContext) {
          auto& bytes = *static_cast<std::vector<uint8_t>*>(pContext);
          if (bytes.empty()) bytes.assign(record.request.begin(), record.request.end());
        },
        &firstRequest);
    Scan();
    SetExchangeObserver(nullptr, nullptr);
    EXPECT_EQ(g_goodReplyCount.load(), 12u);
    EXPECT_EQ(g_tcpFraming.load(), bRtu ? TcpFraming::Mbap : TcpFraming::Rtu);
    EXPECT_EQ(LastLogLine(), "用户点击'停止-退出'");
    const std::vector<uint8_t> rtu{0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 0xF1, 0xD2};
    if (bRtu) {
      EXPECT_EQ(firstRequest, rtu);
    } else {
      EXPECT_EQ(firstRequest.size(), 12u);
    }
  }
  EXPECT_NE(m_host.TextUtf8(IDC_INFO_BOX).find("以太网通道使用RTU帧: 开\r\n"), std::string::npos);
  EXPECT_NE(m_host.TextUtf8(IDC_INFO_BOX).find("以太网通道使用RTU帧: 关\r\n"), std::string::npos);
  g_tcpFraming = TcpFraming::Mbap;
}

}  // namespace
