// The scan against modules that go away or misbehave, with in-process peers:
// a failed exchange never ends the scan, the counters and the error flag say
// what happened, and a stop always works and leaves nothing open.
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ScanFaultFixture.h"

namespace {

constexpr EChannel kAllChannels[] = {EChannel::kTcpClient, EChannel::kTcpServer, EChannel::kSerial};

bool AllEmpty(const CMemoryDialogHost& host, int nFirst, int nCount) {
  for (int i = 0; i < nCount; ++i)
    if (!host.Text(nFirst + i).empty()) return false;
  return true;
}

// The module hangs up in the middle of the second cycle: it takes request 9
// and closes the connection (or its side of the pty) without answering. Every
// later exchange fails at once, the scan goes on, and stop works.
TEST_F(CScanFaultTest, TheModuleHangingUpMidScanFailsEveryLaterExchangeUntilStop) {
  const struct {
    EChannel channel;
    bool bReset;
    const char* pszHow;
  } cases[] = {
      {EChannel::kTcpClient, false, "closes"}, {EChannel::kTcpClient, true, "resets"},
      {EChannel::kTcpServer, false, "closes"}, {EChannel::kTcpServer, true, "resets"},
      {EChannel::kSerial, false, "closes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ChannelName(c.channel)) + ", module " + c.pszHow);
    const uint32_t nSendBefore = g_sendCount.load();
    const uint32_t nGoodBefore = g_goodReplyCount.load();
    std::unique_ptr<CScriptedPeer> pPeer = StartPeer(c.channel, PeerScript::CloseAt(9, c.bReset));
    CScriptedPeer* pRaw = pPeer.get();
    StopCyclesAfterFault(5, [pRaw] { return pRaw->HungUp(); });
    Scan();
    ExpectCountingOnWithoutGoodReplies(5);
    EXPECT_EQ(g_goodReplyCount.load() - nGoodBefore, 8u) << "only the eight answered requests count as good";
    EXPECT_GE(g_sendCount.load() - nSendBefore, 9u + 6 * 5);
    EXPECT_EQ(pPeer->Requests(), 9u) << "nothing reached the module after it hung up";
    EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), "131");  // from the first cycle
    ExpectStoppedByUser();
    DropPeer(pPeer);
    ExpectNothingLeft();
  }
}

// A module that sends without pause: every read is a full buffer of bytes
// that are no reply, every exchange fails, and the scan still stops.
TEST_F(CScanFaultTest, AFloodingModuleFailsEveryExchangeAndTheScanStillStops) {
  for (EChannel channel : kAllChannels) {
    SCOPED_TRACE(ChannelName(channel));
    const uint32_t nSendBefore = g_sendCount.load();
    const uint32_t nGoodBefore = g_goodReplyCount.load();
    std::unique_ptr<CScriptedPeer> pPeer = StartPeer(channel, PeerScript::Flood());
    m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 3; };
    Scan();
    EXPECT_EQ(g_sendCount.load() - nSendBefore, 18u);
    EXPECT_EQ(g_goodReplyCount.load(), nGoodBefore);
    EXPECT_EQ(g_commError.load(), 1);
    EXPECT_TRUE(AllEmpty(m_host, IDC_AI0, 32));
    EXPECT_TRUE(AllEmpty(m_host, IDC_DI0, 8));
    ExpectStoppedByUser();
    DropPeer(pPeer);
    ExpectNothingLeft();
  }
}

// A megabyte of garbage before the first answer: the exchanges fail while it
// lasts, and once it is through the replies count as good again and fill the
// fields (both channels discard what is left before each request). Over TCP
// the discards before each request can see the garbage through within the
// first cycle, even before its first request, so there the first cycle may
// count the module's real answers, never more.
TEST_F(CScanFaultTest, AMegabyteOfGarbageFailsExchangesUntilItIsThroughThenTheScanRecovers) {
  for (EChannel channel : {EChannel::kTcpClient, EChannel::kSerial}) {
    SCOPED_TRACE(ChannelName(channel));
    const uint32_t nGoodBefore = g_goodReplyCount.load();
    std::unique_ptr<CScriptedPeer> pPeer = StartPeer(channel, PeerScript::Garbage());
    uint32_t nGoodAfterFirstCycle = 0;
    uint32_t nAnsweredInFirstCycle = 0;
    uint32_t nGoodLastCycle = nGoodBefore;
    CScriptedPeer* pRaw = pPeer.get();
    m_fnStopAfter = [&, pRaw](uint32_t nCycle) {
      const uint32_t nGood = g_goodReplyCount.load();
      if (nCycle == 1) {
        nGoodAfterFirstCycle = nGood;
        nAnsweredInFirstCycle = pRaw->Requests();  // the module answers none while its garbage lasts
      }
      const bool bAllGood = nGood - nGoodLastCycle == 6;
      nGoodLastCycle = nGood;
      return bAllGood;
    };
    Scan();
    if (channel == EChannel::kSerial)
      EXPECT_EQ(nGoodAfterFirstCycle, nGoodBefore) << "garbage passed for a reply";
    else
      EXPECT_LE(nGoodAfterFirstCycle - nGoodBefore, nAnsweredInFirstCycle) << "garbage passed for a reply";
    EXPECT_GT(m_nCycles, 1u);
    EXPECT_EQ(g_commError.load(), 0);
    EXPECT_EQ(m_host.TextUtf8(IDC_AI0), "100");
    EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), "131");
    ExpectStoppedByUser();
    DropPeer(pPeer);
    ExpectNothingLeft();
  }
}

// What the tester had counted when the module saw a request: by then the
// exchange before it has been judged (the send counter may already count the
// new request, so it is left out).
struct SCountsSeen {
  uint32_t nGood;
  int nError;
  bool operator==(const SCountsSeen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SCountsSeen& c) {
  return os << "{good " << c.nGood << ", error " << c.nError << "}";
}

// Over TCP a reply must carry its request's transaction identifier: the
// answer to request 7 (the 32-register read of the second cycle) comes only
// after its window, when request 8 is already sent, and the module never
// answers request 8. Exchange 8 drops the stale answer and fails on its own
// time-out instead of passing on it.
TEST_F(CScanFaultTest, OverTcpALateReplyIsDroppedAndNeverTakenForTheNextRequest) {
  std::mutex mutex;
  std::vector<SCountsSeen> seenByModule;
  g_channelTraffic.nStaleReplies = 0;
  std::unique_ptr<CScriptedPeer> pPeer = StartPeer(EChannel::kTcpClient, PeerScript::LateAt(7));
  pPeer->SetOnRequest([&](uint32_t, CModbusMap&) {
    std::lock_guard lock(mutex);
    seenByModule.push_back({g_goodReplyCount.load(), g_commError.load()});
  });
  m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 2; };
  Scan();
  std::vector<SCountsSeen> seen;
  {
    std::lock_guard lock(mutex);
    seen = seenByModule;
  }
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[7], (SCountsSeen{6, 1})) << "request 7 should have failed on its time-out";
  EXPECT_EQ(seen[8], (SCountsSeen{6, 1})) << "request 8 should have failed, not passed on the stale answer";
  EXPECT_EQ(g_sendCount.load(), 12u);
  EXPECT_EQ(g_goodReplyCount.load(), 10u);
  EXPECT_EQ(g_channelTraffic.nStaleReplies.load(), 1u);
  EXPECT_EQ(g_commError.load(), 0);
  ExpectStoppedByUser();
  DropPeer(pPeer);
  ExpectNothingLeft();
}

// Over the serial line what is left over is discarded before each request:
// the answer to the last request of the first cycle arrives during the wait,
// and the next cycle's first exchange still gets its own answer alone.
TEST_F(CScanFaultTest, OverSerialALateReplyIsDiscardedBeforeTheNextRequest) {
  auto pPeer = std::make_unique<CPtyPeer>(PeerScript::HoldAt(6));
  ASSERT_TRUE(pPeer->IsOpen());
  UseSerial(*pPeer);
  CPtyPeer* pPty = pPeer.get();
  bool bStaleWaiting = false;
  int nErrorAfterFirstCycle = -1;
  m_fnStopAfter = [&](uint32_t nCycle) {
    if (nCycle == 1) {
      nErrorAfterFirstCycle = g_commError.load();
      pPty->ReleaseHeld();
      bStaleWaiting = pPty->WaitUnread(8, kEventMs);  // the 8-byte write-coils echo
    }
    return nCycle == 2;
  };
  Scan();
  EXPECT_TRUE(bStaleWaiting) << "the late answer never reached the line";
  EXPECT_EQ(nErrorAfterFirstCycle, 1);
  EXPECT_EQ(g_sendCount.load(), 12u);
  EXPECT_EQ(g_goodReplyCount.load(), 11u) << "the late answer spoiled the next exchange";
  EXPECT_EQ(g_commError.load(), 0);
  EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), "131");
  ExpectStoppedByUser();
  std::unique_ptr<CScriptedPeer> pBase = std::move(pPeer);
  DropPeer(pBase);
  ExpectNothingLeft();
}

// A module that answers everything twice passes every exchange: each copy is
// dropped, as a stale reply within the next read or as waiting input before
// the next request, and never judged.
TEST_F(CScanFaultTest, OverTcpEveryAnswerSentTwiceStillPasses) {
  std::unique_ptr<CScriptedPeer> pPeer = StartPeer(EChannel::kTcpClient, PeerScript::Twice());
  m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 3; };
  Scan();
  EXPECT_EQ(g_sendCount.load(), 18u);
  EXPECT_EQ(g_goodReplyCount.load(), 18u);
  EXPECT_EQ(g_commError.load(), 0);
  ExpectStoppedByUser();
  DropPeer(pPeer);
  ExpectNothingLeft();
}

// Answers from another unit are all bad and write no field.
TEST_F(CScanFaultTest, OverTcpAnswersFromAnotherUnitAllFail) {
  std::unique_ptr<CScriptedPeer> pPeer = StartPeer(EChannel::kTcpClient, PeerScript::OtherUnit(false));
  m_host.SetItemText(IDC_AO0, "keep");
  m_host.SetItemText(IDC_DO0, "keep");
  m_fnStopAfter = [](uint32_t nCycle) { return nCycle == 2; };
  Scan();
  EXPECT_EQ(pPeer->Requests(), 12u);
  EXPECT_EQ(g_sendCount.load(), 12u);
  EXPECT_EQ(g_goodReplyCount.load(), 0u);
  EXPECT_EQ(g_commError.load(), 1);
  EXPECT_TRUE(AllEmpty(m_host, IDC_AI0, 32));
  EXPECT_EQ(m_host.TextUtf8(IDC_AO0), "keep");
  EXPECT_EQ(m_host.TextUtf8(IDC_DO0), "keep");
  ExpectStoppedByUser();
  DropPeer(pPeer);
  ExpectNothingLeft();
}

}  // namespace
