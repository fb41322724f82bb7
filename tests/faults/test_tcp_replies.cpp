// Every TCP verdict belongs to its own request: against a module that answers
// late, in pieces, twice, with stale or absurd frames, or hangs up, the scan
// counts exactly the exchanges that went wrong, says what it dropped, and the
// fields follow the module's values again once the fault has passed.
#include <string>
#include <vector>

#include "ScanFaultFixture.h"
#include "ScriptedTcpPeer.h"

namespace {

// The fault strikes request 7, the 32-register read that opens the second
// cycle; from request 8 on the module's AI0 reads 4242.
constexpr uint32_t kFaultAt = 7;
constexpr uint16_t kChangedAi0 = 4242;
// Well past the 200 ms window, with room for a busy machine either side.
constexpr uint32_t kLateMs = 300;
constexpr uint32_t kPieceGapMs = 50;

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& answer, size_t nFrom, size_t nTo) {
  return std::vector<uint8_t>(answer.begin() + static_cast<long>(nFrom), answer.begin() + static_cast<long>(nTo));
}

std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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
      {"late once",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{n == kFaultAt ? kLateMs : 0, a}};
       },
       1, 1, 0, false, true},
      {"late twice",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{n == kFaultAt || n == kFaultAt + 1 ? kLateMs : 0, a}};
       },
       2, 2, 0, false, true},
      {"every reply split after the header",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Bytes(a, 0, 7)}, {kPieceGapMs, Bytes(a, 7, a.size())}};
       },
       0, 0, 0, false, true},
      {"every reply split inside the body",
       [](uint32_t, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, Bytes(a, 0, 10)}, {kPieceGapMs, Bytes(a, 10, a.size())}};
       },
       0, 0, 0, false, true},
      {"a held reply sent with the next one in one segment",
       [&held](uint32_t n, const std::vector<uint8_t>& a) {
         if (n == kFaultAt) {
           held = a;
           return std::vector<SPeerWrite>{};
         }
         if (n == kFaultAt + 1) return std::vector<SPeerWrite>{{0, Joined(held, a)}};
         return std::vector<SPeerWrite>{{0, a}};
       },
       1, 1, 0, false, true},
      {"a reply and its copy in one segment",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         return std::vector<SPeerWrite>{{0, n == kFaultAt ? Joined(a, a) : a}};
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
         std::vector<uint8_t> header = Bytes(a, 0, 7);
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
      {"the module hangs up",
       [](uint32_t n, const std::vector<uint8_t>& a) {
         if (n == kFaultAt) return std::vector<SPeerWrite>{{0, {}, true}};
         return std::vector<SPeerWrite>{{0, a}};
       },
       12, 0, 0, false, false},
  };
  for (const SReplyCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    g_sendCount = 0;
    g_goodReplyCount = 0;
    g_commError = 0;
    g_channelTraffic.nDiscardedBytes = 0;
    g_channelTraffic.nStaleReplies = 0;
    g_channelTraffic.nBadFrames = 0;
    previous.clear();
    held.clear();
    for (int i = 0; i < 32; ++i) m_host.SetItemText(IDC_AI0 + i, "");
    {
      CScriptedTcpPeer peer(c.fnScript);
      peer.m_fnOnRequest = [](uint32_t n, CModbusMap& map) {
        if (n == kFaultAt + 1) map.m_arrInputRegisters[0] = kChangedAi0;
      };
      UseTcpClient(peer.Port());
      m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 3; };
      Scan();
      EXPECT_EQ(g_sendCount.load(), 18u);
      EXPECT_EQ(g_goodReplyCount.load(), 18u - c.nBadExchanges);
      EXPECT_EQ(g_channelTraffic.nStaleReplies.load(), c.nStale);
      EXPECT_EQ(g_channelTraffic.nBadFrames.load(), c.nBadFrames);
      EXPECT_EQ(g_channelTraffic.nDiscardedBytes.load() > 0, c.bDiscardedBeforeSend)
          << g_channelTraffic.nDiscardedBytes.load();
      if (c.bInStepAfter) {
        EXPECT_EQ(g_commError.load(), 0);
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0), std::to_string(kChangedAi0));
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), "131");
      } else {
        EXPECT_EQ(g_commError.load(), 1);
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0), "100");  // from the first cycle
      }
      ExpectStoppedByUser();
    }
    ExpectNothingLeft();
  }
}

}  // namespace
