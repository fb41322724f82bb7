// The simulated module's sessions, driven as its front ends drive them but on
// a made-up clock: what a TCP connection's reads turn into, when delayed
// answers and the line's answer bytes fall due, and the bookkeeping of the
// connections. Expected frames and times were worked out by hand (CRCs with
// an independent calculator, character times from bits / baud rate).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "SimSession.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Read holding registers 0..1 of unit 1, transaction 7, and its answer (the
// registers start at 0).
const Bytes kTcpAsk7 = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
const Bytes kTcpAnswer7 = {0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
// Read input registers 0..1 (100 and 101), transaction 8.
const Bytes kTcpAsk8 = {0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x02};
const Bytes kTcpAnswer8 = {0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x01, 0x04, 0x04, 0x00, 0x64, 0x00, 0x65};
// The same two as RTU frames.
const Bytes kRtuAskHolding = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const Bytes kRtuAnswerHolding = {0x01, 0x03, 0x02, 0x00, 0x00, 0xB8, 0x44};
const Bytes kRtuAskInputs = {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB};
const Bytes kRtuAnswerInputs = {0x01, 0x04, 0x04, 0x00, 0x64, 0x00, 0x65, 0x7A, 0x70};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

CSimOptions Quiet(EChannel eChannel) {
  CSimOptions options;
  options.m_eChannel = eChannel;
  options.m_strTarget = "127.0.0.1:1502";
  options.m_nVerbosity = 0;
  return options;
}

// What the front end would write now; taken, as a write that took it all.
Bytes TakeOutput(CSimConnection& connection) {
  Bytes output = connection.m_vecOutput;
  connection.Sent(output.size());
  return output;
}

// --- A TCP connection's reads ---------------------------------------------

TEST(SimSessionTcpTest, ReadsBecomeAnswers) {
  struct Step {
    Bytes read;
    Bytes answered;  // what is to be written after this read
  };
  struct Case {
    const char* pszWhat;
    ETransport eTransport;
    std::vector<Step> steps;
    bool bCloses;  // after the last read
  };
  const Bytes kOtherUnit = {0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02};
  const Case kCases[] = {
      {"Modbus TCP: one request", ETransport::kTcp, {{kTcpAsk7, kTcpAnswer7}}, false},
      {"Modbus TCP: split inside the length field and the PDU",
       ETransport::kTcp,
       {{Bytes(kTcpAsk7.begin(), kTcpAsk7.begin() + 5), {}},
        {Bytes(kTcpAsk7.begin() + 5, kTcpAsk7.begin() + 9), {}},
        {Bytes(kTcpAsk7.begin() + 9, kTcpAsk7.end()), kTcpAnswer7}},
       false},
      {"Modbus TCP: two requests in one read, answered in order",
       ETransport::kTcp,
       {{Join({kTcpAsk7, kTcpAsk8}), Join({kTcpAnswer7, kTcpAnswer8})}},
       false},
      {"Modbus TCP: a request and the start of the next",
       ETransport::kTcp,
       {{Join({kTcpAsk7, Bytes(kTcpAsk8.begin(), kTcpAsk8.begin() + 3)}), kTcpAnswer7},
        {Bytes(kTcpAsk8.begin() + 3, kTcpAsk8.end()), kTcpAnswer8}},
       false},
      {"Modbus TCP: another unit is not answered",
       ETransport::kTcp,
       {{kOtherUnit, {}}, {kTcpAsk8, kTcpAnswer8}},
       false},
      {"Modbus TCP: a length no request can have ends the connection",
       ETransport::kTcp,
       {{{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, {}}},
       true},
      {"RTU over TCP: one request", ETransport::kRtu, {{kRtuAskHolding, kRtuAnswerHolding}}, false},
      {"RTU over TCP: split, then two in one read",
       ETransport::kRtu,
       {{Bytes(kRtuAskHolding.begin(), kRtuAskHolding.begin() + 3), {}},
        {Bytes(kRtuAskHolding.begin() + 3, kRtuAskHolding.end()), kRtuAnswerHolding},
        {Join({kRtuAskInputs, kRtuAskHolding}), Join({kRtuAnswerInputs, kRtuAnswerHolding})}},
       false},
      {"RTU over TCP: noise before a request is dropped, the connection stays",
       ETransport::kRtu,
       {{Join({{0xFF, 0x00, 0x13}, kRtuAskInputs}), kRtuAnswerInputs}},
       false},
      {"RTU over TCP: a Modbus TCP request is no request", ETransport::kRtu, {{kTcpAsk7, {}}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    CSimOptions options = Quiet(EChannel::kTcpListen);
    options.m_eTcpTransport = c.eTransport;
    CSimSession session(options, 0);
    CSimConnection& connection = session.Accepted(5, "127.0.0.1:40000");
    uint64_t nNowUs = 1000;
    bool bClose = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(bClose) << "closed before its last read";
      bClose = session.TakeTcpBytes(connection, c.steps[i].read, nNowUs += 1000);
      EXPECT_EQ(TakeOutput(connection), c.steps[i].answered);
    }
    EXPECT_EQ(bClose, c.bCloses);
    EXPECT_EQ(session.NextWakeUs(), UINT64_MAX) << "nothing is due without input";
  }
}

// --delay-ms: each answer is held back from the time its request came, and
// the answers leave in the order of their requests.
TEST(SimSessionTcpTest, DelayedAnswersAreReleasedInOrderAtTheirTime) {
  CSimOptions options = Quiet(EChannel::kTcpListen);
  options.m_faults.m_nDelayMs = 50;
  CSimSession session(options, 0);
  CSimConnection& first = session.Accepted(5, "a");
  EXPECT_FALSE(session.TakeTcpBytes(first, kTcpAsk7, 1000));
  EXPECT_FALSE(session.TakeTcpBytes(first, kTcpAsk8, 11500));
  EXPECT_TRUE(first.m_vecOutput.empty());
  EXPECT_EQ(session.NextWakeUs(), 51000u);
  session.ReleaseDue(50999);
  EXPECT_TRUE(first.m_vecOutput.empty()) << "a microsecond early";
  session.ReleaseDue(51000);
  EXPECT_EQ(TakeOutput(first), kTcpAnswer7);
  EXPECT_EQ(session.NextWakeUs(), 61000u) << "the second request came at 11 ms";
  session.ReleaseDue(60999);
  EXPECT_TRUE(first.m_vecOutput.empty());
  session.ReleaseDue(61000);
  EXPECT_EQ(TakeOutput(first), kTcpAnswer8);
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);

  // Two in one read fall due together and keep their order; another
  // connection's answer is its own.
  CSimConnection& second = session.Accepted(6, "b");
  EXPECT_FALSE(session.TakeTcpBytes(second, Join({kTcpAsk8, kTcpAsk7}), 100000));
  session.ReleaseDue(150000);
  EXPECT_TRUE(session.Connections()[0].m_vecOutput.empty());
  EXPECT_EQ(TakeOutput(session.Connections()[1]), Join({kTcpAnswer8, kTcpAnswer7}));
}

// A master that sends but never reads: the answers stop piling up at the
// limit instead of growing without end, and the connection stays.
TEST(SimSessionTcpTest, AMasterThatDoesNotReadGetsNoMoreAnswers) {
  for (uint32_t nDelayMs : {0u, 10u}) {
    SCOPED_TRACE(nDelayMs);
    CSimOptions options = Quiet(EChannel::kTcpListen);
    options.m_faults.m_nDelayMs = nDelayMs;
    CSimSession session(options, 0);
    CSimConnection& connection = session.Accepted(5, "a");
    Bytes flood;
    for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), kTcpAsk7.begin(), kTcpAsk7.end());
    EXPECT_FALSE(session.TakeTcpBytes(connection, flood, 1000));
    session.ReleaseDue(1000000);
    EXPECT_TRUE(connection.m_queDelayed.empty());
    EXPECT_GT(connection.m_vecOutput.size(), 0u);
    EXPECT_LE(connection.m_vecOutput.size(), kMaxPendingOutput + kMaxTcpFrame);
    EXPECT_LT(connection.m_vecOutput.size(), flood.size()) << "answers were dropped";
    EXPECT_EQ(connection.m_vecOutput.size() % kTcpAnswer7.size(), 0u) << "whole answers only";
    // Once it reads again, it is answered again.
    connection.Sent(connection.m_vecOutput.size());
    EXPECT_FALSE(session.TakeTcpBytes(connection, kTcpAsk8, 2000000));
    session.ReleaseDue(3000000);
    EXPECT_EQ(TakeOutput(connection), kTcpAnswer8);
  }
}

// --- Connections -------------------------------------------------------------

TEST(SimSessionConnectionTest, ListenerTakesUpToEightMasters) {
  CSimSession session(Quiet(EChannel::kTcpListen), 0);
  EXPECT_FALSE(session.DialDue(0)) << "a listener never dials";
  for (intptr_t nHandle = 0; nHandle < static_cast<intptr_t>(kMaxConnections); ++nHandle) {
    EXPECT_TRUE(session.CanAccept());
    session.Accepted(nHandle + 10, "m");
  }
  EXPECT_FALSE(session.CanAccept());
  session.Closed(3, 5000);
  EXPECT_TRUE(session.CanAccept());
  ASSERT_EQ(session.Connections().size(), kMaxConnections - 1);
  EXPECT_EQ(session.Connections()[3].m_nHandle, 14) << "the others keep their places in order";
  EXPECT_FALSE(session.DialDue(1000000000));
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);
}

// --tcp-connect: dial at once, again 200 ms after a failed attempt or after
// the connection ended, never while an attempt is under way or connected.
TEST(SimSessionConnectionTest, DialerRedialsTwoHundredMillisecondsAfterAFailureOrAnEnd) {
  CSimSession session(Quiet(EChannel::kTcpConnect), 0);
  EXPECT_TRUE(session.DialDue(0));
  session.DialStarted();
  EXPECT_FALSE(session.DialDue(10000000)) << "an attempt is under way";
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);
  session.DialFailed(5000);
  EXPECT_EQ(session.NextWakeUs(), 205000u);
  EXPECT_FALSE(session.DialDue(204999));
  EXPECT_TRUE(session.DialDue(205000));
  session.DialStarted();
  CSimConnection& connection = session.Dialed(7);
  EXPECT_EQ(connection.m_strPeer, "127.0.0.1:1502");
  EXPECT_FALSE(session.DialDue(10000000)) << "connected";
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);
  EXPECT_FALSE(session.TakeTcpBytes(connection, kTcpAsk7, 300000));
  EXPECT_EQ(TakeOutput(connection), kTcpAnswer7) << "a dialed connection is served as an accepted one";
  session.Closed(0, 1000000);
  EXPECT_FALSE(session.DialDue(1199999));
  EXPECT_TRUE(session.DialDue(1200000));
  EXPECT_EQ(session.NextWakeUs(), 1200000u);
}

// --- The serial line ---------------------------------------------------------

constexpr SSerialLineSettings k9600_8N1{9600, SerialParity::None, 8, 1};

CSimOptions PacedLine(bool bFullDuplex) {
  CSimOptions options = Quiet(EChannel::kPty);
  options.m_serial = k9600_8N1;
  options.m_pacing.m_bPaced = true;
  options.m_pacing.m_bFullDuplex = bFullDuplex;
  return options;
}

// Writes what is due at each wake-up, as the front end does, until nothing is
// pending; returns the bytes with the time each went out.
struct SWritten {
  Bytes bytes;
  std::vector<uint64_t> vecAtUs;
};
SWritten DrainLine(CSimSession& session, uint64_t nUntilUs) {
  SWritten written;
  for (uint64_t nWakeUs = session.NextWakeUs(); nWakeUs <= nUntilUs; nWakeUs = session.NextWakeUs()) {
    session.TakeLineBytes({}, nWakeUs);
    const std::span<const uint8_t> due = session.DueLineBytes(nWakeUs);
    written.bytes.insert(written.bytes.end(), due.begin(), due.end());
    written.vecAtUs.insert(written.vecAtUs.end(), due.size(), nWakeUs);
    session.LineWritten(due.size(), nWakeUs);
  }
  return written;
}

// A request that a pty delivers at once at 1000 us: its 8 characters would
// have taken until 9334 us on the wire, and each answer byte follows one
// character time (1041.7 us) after the one before.
TEST(SimSessionLineTest, PacedBytesFallDueAtTheirMicrosecond) {
  CSimSession session(PacedLine(false), 0);
  session.LineOpened("/dev/pts/9");
  session.TakeLineBytes(kRtuAskInputs, 1000);
  // 3.5 character times of silence end the request.
  EXPECT_EQ(session.NextWakeUs(), 4647u);
  session.TakeLineBytes({}, 4646);
  EXPECT_FALSE(session.LineReply().IsPending());
  session.TakeLineBytes({}, 4647);
  ASSERT_TRUE(session.LineReply().IsPending());
  EXPECT_TRUE(session.DueLineBytes(10375).empty());
  EXPECT_EQ(session.NextWakeUs(), 10376u);
  EXPECT_EQ(session.DueLineBytes(10376).size(), 1u);
  EXPECT_EQ(session.DueLineBytes(11417).size(), 1u);
  EXPECT_EQ(session.DueLineBytes(11418).size(), 2u);

  const SWritten written = DrainLine(session, 100000);
  EXPECT_EQ(written.bytes, kRtuAnswerInputs);
  const std::vector<uint64_t> vecExpectedUs = {10376, 11418, 12459, 13501, 14543, 15584, 16626, 17668, 18709};
  EXPECT_EQ(written.vecAtUs, vecExpectedUs);
  EXPECT_FALSE(session.LineReply().IsPending());
  EXPECT_EQ(session.LineReply().m_nLateBytes, 0u);
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);
}

// A second request heard while the first answer goes out: half duplex drops
// it, full duplex answers it right after the first answer.
TEST(SimSessionLineTest, ARequestHeardWhileAnsweringFollowsTheDuplex) {
  for (bool bFullDuplex : {false, true}) {
    SCOPED_TRACE(bFullDuplex);
    CSimSession session(PacedLine(bFullDuplex), 0);
    session.LineOpened("/dev/pts/9");
    session.TakeLineBytes(kRtuAskInputs, 1000);
    session.TakeLineBytes({}, 4647);
    session.LineWritten(session.DueLineBytes(10376).size(), 10376);
    session.TakeLineBytes(kRtuAskHolding, 11000);
    SWritten written = DrainLine(session, 100000);
    if (!bFullDuplex) {
      EXPECT_EQ(written.bytes, Bytes(kRtuAnswerInputs.begin() + 1, kRtuAnswerInputs.end()));
      continue;
    }
    EXPECT_EQ(written.bytes, Join({Bytes(kRtuAnswerInputs.begin() + 1, kRtuAnswerInputs.end()), kRtuAnswerHolding}));
    // The second request would have ended on the wire at 19334 us, after
    // the first answer's last byte (18709 us); its answer keeps the
    // character time from there.
    ASSERT_EQ(written.vecAtUs.size(), 8u + kRtuAnswerHolding.size());
    EXPECT_EQ(written.vecAtUs[7], 18709u);
    EXPECT_EQ(written.vecAtUs[8], 19334u + 1042u);
    EXPECT_EQ(written.vecAtUs.back(), 19334u + 7292u);
  }
}

// Bytes that arrive with gaps shorter than the silence are one request;
// a longer gap cuts them into two pieces, neither a frame, and nothing is
// answered. An answer nobody reads is given up.
TEST(SimSessionLineTest, SilencesCutRequestsAndAnUnreadAnswerIsGivenUp) {
  CSimSession session(PacedLine(false), 0);
  session.LineOpened("/dev/pts/9");
  const Bytes head(kRtuAskHolding.begin(), kRtuAskHolding.begin() + 4);
  const Bytes tail(kRtuAskHolding.begin() + 4, kRtuAskHolding.end());
  session.TakeLineBytes(head, 1000);
  session.TakeLineBytes(tail, 1000 + 3646);
  session.TakeLineBytes({}, 1000 + 3646 + 3647);
  ASSERT_TRUE(session.LineReply().IsPending()) << "joined across a gap of 3.5 characters";
  session.LineNotRead();
  EXPECT_FALSE(session.LineReply().IsPending());
  EXPECT_TRUE(session.DueLineBytes(UINT64_MAX - 1).empty());

  session.TakeLineBytes(head, 100000);
  session.TakeLineBytes(tail, 100000 + 3647);
  session.TakeLineBytes({}, 100000 + 3647 + 3647);
  EXPECT_FALSE(session.LineReply().IsPending()) << "cut by a longer gap";
  EXPECT_EQ(session.NextWakeUs(), UINT64_MAX);
}

}  // namespace
