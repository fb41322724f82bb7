// The read loop of every link (Link.h) with its rules, on a scripted link and
// a fake clock: when a read ends, what it keeps, and what it drops, to the
// millisecond and without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AnyBytesRule.h"
#include "Bytes.h"
#include "ChannelFixture.h"
#include "ReplyFraming.h"
#include "ScriptedLink.h"
#include "crc16.h"

namespace {

// A Modbus TCP reply with transaction identifier nId: 3 holding registers.
std::vector<uint8_t> Reply(uint16_t nId) {
  // The length field of 9 counts the unit identifier, the function code, the byte count 6 and six
  // data bytes; with the 6 bytes before it the frame is 15 bytes long. A change of the payload has
  // to change that 9 and the 6 as well, and the slices at 7 and 15 in the cases.
  return {static_cast<uint8_t>(nId >> 8), static_cast<uint8_t>(nId), 0, 0, 0, 9, 1, 3, 6, 0, 1, 0, 2, 0, 3};
}
// Must stay equal to the first two bytes of the request sent in the loop below, 0x12 0x34, because
// that test takes the rule's identifier from the request while the replies are built from this
// constant.
constexpr uint16_t kId = 0x1234;
constexpr uint32_t kWindowMs = 200;

struct SFrameCase {
  const char* pszName;
  std::vector<SReplyPiece> pieces;
  std::vector<uint8_t> kept;  // what the read returns
  uint32_t nEndsAtMs;         // fake time the read took
  // Whole frames with another transaction identifier that the rule stepped over. They are not in
  // kept, and they do not extend the window: two stale ones at 10 ms still let the read end at 200
  // ms.
  uint32_t nStale;
  // Set when the length field cannot belong to a frame: 0 or 1 (no function code) or more than
  // 254. The read then ends at once with the 7 header bytes, without waiting for the window.
  bool bBad;
  size_t nLeftWaiting;  // bytes a discard before the next request finds
};

TEST(TcpFrameRule, ReadsOneWholeReplyToItsOwnRequestWithinTheWindow) {
  const std::vector<uint8_t> right = Reply(kId);
  // Differs from the right reply in the transaction identifier alone, 0x1233 against 0x1234, so
  // nothing but that field can tell the two apart.
  const std::vector<uint8_t> stale = Reply(kId - 1);
  std::vector<uint8_t> zeroLength = Slice(right, 0, 7);
  zeroLength[5] = 0;
  std::vector<uint8_t> tooLong = right;
  // 0x012C is 300, and 6 + 300 would pass the 260 bytes of the largest frame. The read keeps the 7
  // header bytes, and the 8 bytes behind them stay on the link for the discard.
  tooLong[4] = 0x01;  // 300
  tooLong[5] = 0x2C;
  std::vector<uint8_t> unitOnly = Slice(right, 0, 7);
  // A length of 1 covers the unit identifier alone. The 7 bytes thus agree with their own length
  // field, 6 + 1, and yet are no reply; the bWhole check below needs its first condition for this
  // case.
  unitOnly[5] = 1;
  std::vector<uint8_t> largest = Slice(right, 0, 7);
  largest[4] = 0;
  // 6 bytes up to the end of the length field plus 254 make 260, so this case sits exactly on the
  // limit and must pass as good.
  largest[5] = 254;  // the largest frame: 260 bytes
  largest.resize(260, 0x55);
  const SFrameCase cases[] = {
      {"whole at once", {{0, right}}, right, 0, 0, false, 0},
      {"header, then the body 50 ms later",
       {{0, Slice(right, 0, 7)}, {50, Slice(right, 7, 15)}},
       right,
       50,
       0,
       false,
       0},
      {"split inside the body", {{0, Slice(right, 0, 10)}, {120, Slice(right, 10, 15)}}, right, 120, 0, false, 0},
      {"one byte at a time",
       [&] {
         std::vector<SReplyPiece> v;
         // Byte i comes at 10 * i ms. The 15th has i = 14, which gives the 140 ms the case
         // expects.
         for (size_t i = 0; i < right.size(); ++i) v.push_back({static_cast<uint32_t>(10 * i), {right[i]}});
         return v;
       }(),
       right, 140, 0, false, 0},
      {"late", {{250, right}}, {}, kWindowMs, 0, false, right.size()},
      {"body after the window",
       {{0, Slice(right, 0, 7)}, {230, Slice(right, 7, 15)}},
       Slice(right, 0, 7),
       kWindowMs,
       0,
       false,
       8},
      {"a stale reply, then the right one", {{10, stale}, {30, right}}, right, 30, 1, false, 0},
      {"stale and right in one segment", {{10, Concat({stale, right})}}, right, 10, 1, false, 0},
      {"two stale ones, then nothing", {{10, Concat({stale, stale})}}, {}, kWindowMs, 2, false, 0},
      {"the reply and a copy in one segment", {{0, Concat({right, right})}}, right, 0, 0, false, right.size()},
      {"a length field of 0", {{0, zeroLength}}, zeroLength, 0, 0, true, 0},
      {"a length field of 1: no function code", {{0, unitOnly}}, unitOnly, 0, 0, true, 0},
      {"a length field past the largest frame", {{0, tooLong}}, Slice(tooLong, 0, 7), 0, 0, true, 8},
      {"the largest frame", {{0, largest}}, largest, 0, 0, false, 0},
      {"a hang-up after the header", {{5, Slice(right, 0, 7), true}}, Slice(right, 0, 7), 5, 0, false, 0},
      {"nothing after a hang-up, even what was due with it",
       {{5, Slice(right, 0, 7), true}, {5, Slice(right, 7, 15)}},
       Slice(right, 0, 7),
       5,
       0,
       false,
       0},
      {"a hang-up alone", {{5, {}, true}, {9, right}}, {}, 5, 0, false, 0},
  };
  for (const SFrameCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Starts away from zero, so that a rule which mistook an absolute tick for the time since the
    // request would show up in the elapsed time.
    CFakeClock clock(5000);
    CScriptedLink link(clock, [&c](std::span<const uint8_t>) { return c.pieces; });
    const uint8_t request[] = {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 3};
    // The times in the pieces count from this send, so it has to come before the read. The script
    // gives the same pieces whatever the request holds.
    link.Send(request, sizeof request);
    // 16 bytes more than the capacity handed to Receive. They keep the value 0xEE unless the read
    // writes past its capacity.
    std::vector<uint8_t> buffer(1024 + 16, 0xEE);
    CTcpFrameRule rule(TransactionIdOf(request), kWindowMs);
    const size_t nKept = link.Receive(buffer.data(), 1024, rule);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(nKept)), c.kept);
    EXPECT_EQ(clock.GetTickCount() - 5000, c.nEndsAtMs);
    EXPECT_EQ(rule.StaleFrames(), c.nStale);
    EXPECT_EQ(rule.Bad(), c.bBad);
    // Works out from the kept bytes whether the frame is whole, apart from the rule's own answer.
    // The usual reply gives 6 + 9 = 15, its size; a lone header with length 9 has 7 bytes and is
    // not whole.
    const bool bWhole = c.kept.size() > 7 && c.kept.size() == 6u + (c.kept[4] << 8 | c.kept[5]);
    EXPECT_EQ(rule.Complete(), bWhole);
    for (size_t i = 1024; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the capacity";
    clock.Advance(1000);  // everything still due has arrived by the next request
    // Shows what the read left on the link rather than swallowed: a second copy of the reply
    // leaves 15 bytes, a body that came at 230 ms leaves 8. After a hang-up nothing is left.
    EXPECT_EQ(link.DiscardInput(), c.nLeftWaiting);
  }
}

TEST(TcpFrameRule, NeverWritesPastASmallCapacity) {
  CFakeClock clock;
  const std::vector<uint8_t> right = Reply(kId);
  CScriptedLink link(clock, [&](std::span<const uint8_t>) { return std::vector<SReplyPiece>{{0, right}}; });
  // The two bytes are just there to start the script, which does not look at them; the rule gets
  // its identifier directly.
  link.Send(right.data(), 2);
  uint8_t buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  CTcpFrameRule rule(kId, kWindowMs);
  // The capacity of 9 ends the read inside the body, two bytes after the 7-byte header. The
  // frame's length field asks for 15, so this shows that the capacity wins over the length the
  // frame announces.
  EXPECT_EQ(link.Receive(buffer, 9, rule), 9u);
  for (size_t i = 9; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

TEST(WindowRules, TheSerialWindowKeepsWhatCameWithinItAndAnyBytesEndsOnTheFirst) {
  struct {
    const char* pszName;
    bool bAnyBytes;
    size_t nCapacity;
    std::vector<SReplyPiece> pieces;
    size_t nKept;
    // With a window of 150 ms, bytes at 149 count and those at 151 do not. The window runs to its
    // end even after data came, unless the buffer is full: 2 bytes at 0 and 2 of the 3 at 40 fill
    // a capacity of 4, so that read ends at 40.
    uint32_t nEndsAtMs;
  } cases[] = {
      {"window: nothing comes", false, 64, {}, 0, 150},
      {"window: pieces within it and one after", false, 64, {{0, {1, 2}}, {100, {3}}, {149, {4}}, {151, {5}}}, 4, 150},
      {"window: the buffer fills first", false, 4, {{0, {1, 2}}, {40, {3, 4, 5}}}, 4, 40},
      {"any bytes: the first piece ends it", true, 64, {{60, {1, 2}}, {61, {3}}}, 2, 60},
      {"any bytes: nothing comes", true, 64, {}, 0, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeClock clock;
    CScriptedLink link(clock, [&](std::span<const uint8_t>) { return c.pieces; });
    const uint8_t request[] = {1};
    link.Send(request, 1);
    uint8_t buffer[64] = {};
    CWindowRule window(150);
    CAnyBytesRule anyBytes(150);
    // Both arms of the conditional need one type, and the two rules are unrelated classes but for
    // their base. The cast names the base, and the other arm converts to it. The reference then
    // selects one of the two local objects without a copy.
    CReceiveRule& rule = c.bAnyBytes ? static_cast<CReceiveRule&>(anyBytes) : window;
    const uint32_t nStart = clock.GetTickCount();
    EXPECT_EQ(link.Receive(buffer, c.nCapacity, rule), c.nKept);
    EXPECT_EQ(clock.GetTickCount() - nStart, c.nEndsAtMs);
  }
}

// A reader held up right after a read that found nothing, while the rest of
// the frame comes in time: its wait then starts past the deadline and does
// not look, and the read must still take what is there.
TEST(ReadLoop, TakesWhatCameInTimeWhenTheReaderWasHeldUpPastTheDeadline) {
  std::vector<uint8_t> reply = {1, 3, 16};
  reply.resize(21, 0x40);
  struct {
    const char* pszName;
    bool bWindow;
    std::vector<SReplyPiece> pieces;
    // How long the reader is held after the read that found nothing. It has to carry the clock
    // past the rule's deadline: 8 bytes at 10 ms put the frame gap's end at 40, and a stall of 40
    // wakes the reader at 50.
    uint32_t nStallMs;
    size_t nKept;
    // The time of the last arrival plus the stall, not the deadline. In the window case the first
    // bytes come at 10 and the stall lasts 150, so the read ends at 160 although the window closed
    // at 150.
    uint32_t nEndsAtMs;
  } cases[] = {
      {"frame end: the rest came 5 ms later, the reader woke 40 ms later",
       false,
       {{10, Slice(reply, 0, 8)}, {15, Slice(reply, 8, 21)}},
       40,
       21,
       50},
      {"frame end: nothing more came, the read ends once the stall is over",
       false,
       {{10, Slice(reply, 0, 8)}},
       40,
       8,
       50},
      {"window: the rest came within the window, the reader woke after it",
       true,
       {{10, Slice(reply, 0, 8)}, {140, Slice(reply, 8, 21)}},
       150,
       21,
       160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeClock clock(3000);
    CScriptedLink link(clock, [&](std::span<const uint8_t>) { return c.pieces; });
    const uint8_t request[] = {1, 3, 0, 0, 0, 8, 0x44, 0x0C};
    link.Send(request, sizeof request);
    // Has to be set after the send and before the read. The first read that finds nothing is the
    // one right after the 8 bytes at 10 ms, and there the stall begins.
    link.StallAfterNextEmptyRead(c.nStallMs);
    uint8_t buffer[64] = {};
    CWindowRule window(150);
    // 21 and 5 are the lengths of the normal reply and of an exception; 150 and 30 are the
    // response time-out and the frame gap in milliseconds.
    CRtuFrameRule frameEnd(SReplyLengths{21, 5}, SRtuFrameTiming{150, 30});
    CReceiveRule& rule = c.bWindow ? static_cast<CReceiveRule&>(window) : frameEnd;
    EXPECT_EQ(link.Receive(buffer, sizeof buffer, rule), c.nKept);
    EXPECT_EQ(clock.GetTickCount() - 3000, c.nEndsAtMs);
  }
}

TEST(QuietLineRule, DropsWhatComesUntilASilenceOrTheLimit) {
  struct {
    const char* pszName;
    std::vector<SReplyPiece> pieces;
    // Bytes thrown away, counted over the whole wait: 30 from the tail and 21 from the reply
    // behind it make 51.
    size_t nDropped;
    // Arrivals start the gap of 30 ms again: bytes at 20 and 35 move the end to 65. A silent line
    // is done at 30, so a byte due at 31 is left where it is.
    uint32_t nEndsAtMs;
    bool bQuiet;
  } cases[] = {
      {"a silent line: one gap", {}, 0, 30, true},
      {"a tail 20 ms in: a gap after it", {{20, std::vector<uint8_t>(59, 0x21)}}, 59, 50, true},
      {"a tail and a whole reply behind it",
       {{20, std::vector<uint8_t>(30, 0x21)}, {35, std::vector<uint8_t>(21, 0x22)}},
       51,
       65,
       true},
      {"a byte just after the gap is not waited for", {{31, {7}}}, 0, 30, true},
      {"a line that never falls silent: the limit",
       [] {
         std::vector<SReplyPiece> v;
         // Two bytes at 0, 10 and so on up to 150, the limit itself, are 16 bursts and so 32
         // bytes. No pause reaches 30 ms, so the limit ends the wait and the line does not count
         // as quiet.
         for (uint32_t t = 0; t < 400; t += 10) v.push_back({t, {0x55, 0x55}});
         return v;
       }(),
       32, 150, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeClock clock(500);
    CScriptedLink link(clock, [&](std::span<const uint8_t>) { return c.pieces; });
    const uint8_t request[] = {1};
    link.Send(request, 1);
    // Smaller than most of the bursts on purpose: 59 bytes have to be dropped through a buffer of
    // 16, so dropped bytes must not use up the capacity.
    uint8_t buffer[16] = {};
    CQuietLineRule rule(30, 150);
    // The rule keeps nothing, so the read returns 0 even when bytes came. Dropped() is what tells
    // a silent line from a noisy one.
    EXPECT_EQ(link.Receive(buffer, sizeof buffer, rule), 0u);
    EXPECT_EQ(rule.Dropped(), c.nDropped);
    EXPECT_EQ(clock.GetTickCount() - 500, c.nEndsAtMs);
    EXPECT_EQ(rule.Quiet(), c.bQuiet);
  }
}

// ---- Modbus RTU frame ends ----

// The reply to reading 8 holding registers from module 1: 21 bytes. Its CRC is
// not checked here (the rule goes by length alone), so plain filler will do.
std::vector<uint8_t> RtuReply() {
  std::vector<uint8_t> v = {1, 3, 16};
  // 16 register bytes and 2 in the place of the CRC, behind the 3 leading bytes, make 21. The
  // values rise from 0x40, so a piece lost or put in the wrong place would show in the comparison.
  for (uint8_t i = 0; i < 18; ++i) v.push_back(static_cast<uint8_t>(0x40 + i));
  return v;
}
// An exception repeats the function code with its top bit set, 0x83 for 3, then gives one code
// byte and the CRC: 5 bytes in all.
const std::vector<uint8_t> kRtuException = {1, 0x83, 2, 0xC0, 0xF1};
// Time-out for the first byte, then the frame gap, both in milliseconds.
constexpr SRtuFrameTiming kRtuTiming{150, 30};

std::vector<SReplyPiece> Bursts(const std::vector<uint8_t>& bytes, uint32_t nFirstMs, uint32_t nEveryMs,
                                size_t nPerBurst) {
  // Cuts bytes into pieces of nPerBurst, the last one shorter if they do not divide evenly, and
  // spaces them nEveryMs apart. 21 bytes by 4 give 6 pieces; from 10 ms at 16 ms steps the last,
  // of one byte, comes at 10 + 16 * 5 = 90.
  std::vector<SReplyPiece> v;
  for (size_t i = 0; i < bytes.size(); i += nPerBurst)
    v.push_back({static_cast<uint32_t>(nFirstMs + nEveryMs * (i / nPerBurst)),
                 Slice(bytes, i, std::min(bytes.size(), i + nPerBurst))});
  return v;
}

TEST(RtuFrameRule, EndsAtTheReplysLengthAnExceptionASilenceOrTheResponseTimeOut) {
  const std::vector<uint8_t> reply = RtuReply();
  const SReplyLengths holding{21, 5};
  std::vector<uint8_t> otherFunction = reply;
  // Another function code and 25 bytes. With lengths alone the rule does not compare the function
  // code, so it stops at 21, calls the read complete and leaves 4 bytes on the link.
  otherFunction[1] = 4;
  otherFunction.resize(25, 0x11);
  struct {
    const char* pszName;
    SReplyLengths lengths;
    std::vector<SReplyPiece> pieces;
    std::vector<uint8_t> kept;
    // The response time-out covers the wait for the first byte, and the gap of 30 ms then runs
    // from the last one. After ten bytes at 20, more at 50 still belongs to the frame, while more
    // at 51 finds the read ended at 50. An unknown function has no length to stop at: its last
    // byte at 25 means an end at 55.
    uint32_t nEndsAtMs;
    // Says that the read reached an expected length, not that the frame is valid; the CRC plays no
    // part in it.
    bool bComplete;
    size_t nLeftWaiting;
    // Read with the reply's shape from the request: a correct beginning is
    // ended by a silence of the response time-out, not a frame gap.
    bool bShape = false;
  } cases[] = {
      {"whole at once", holding, {{20, reply}}, reply, 20, true, 0},
      {"in bursts 16 ms apart", holding, Bursts(reply, 10, 16, 4), reply, 10 + 16 * 5, true, 0},
      {"a byte every 5 ms", holding, Bursts(reply, 0, 5, 1), reply, 100, true, 0},
      {"a silence of exactly the frame gap goes on",
       holding,
       {{20, Slice(reply, 0, 10)}, {50, Slice(reply, 10, 21)}},
       reply,
       50,
       true,
       0},
      {"a stall longer than the frame gap cuts it",
       holding,
       {{20, Slice(reply, 0, 10)}, {51, Slice(reply, 10, 21)}},
       Slice(reply, 0, 10),
       50,
       false,
       11},
      {"a short frame ends a frame gap after its last byte",
       holding,
       {{20, Slice(reply, 0, 7)}},
       Slice(reply, 0, 7),
       50,
       false,
       0},
      {"an exception ends at 5 bytes", holding, {{12, kRtuException}}, kRtuException, 12, true, 0},
      {"an exception in two pieces", holding, {{5, {1}}, {9, Slice(kRtuException, 1, 5)}}, kRtuException, 9, true, 0},
      {"an exception and more behind it",
       holding,
       {{12, Concat({kRtuException, {7, 7, 7}})}},
       kRtuException,
       12,
       true,
       3},
      {"the reply and more behind it", holding, {{20, Concat({reply, {9, 9}})}}, reply, 20, true, 2},
      {"another function's longer reply stops at the expected length",
       holding,
       {{20, otherFunction}},
       Slice(otherFunction, 0, 21),
       20,
       true,
       4},
      {"nothing comes", holding, {}, {}, 150, false, 0},
      {"the first byte just in time, the rest after the time-out",
       holding,
       {{149, Slice(reply, 0, 1)}, {170, Slice(reply, 1, 21)}},
       reply,
       170,
       true,
       0},
      {"the first byte just too late", holding, {{151, reply}}, {}, 150, false, 21},
      {"a hang-up mid-frame", holding, {{30, Slice(reply, 0, 6), true}}, Slice(reply, 0, 6), 30, false, 0},
      {"an unknown function ends by silence alone",
       SReplyLengths{0, 5},
       {{10, Slice(reply, 0, 8)}, {25, Slice(reply, 8, 21)}},
       reply,
       55,
       false,
       0},
      {"an unknown function's exception still ends at 5 bytes",
       SReplyLengths{0, 5},
       {{10, kRtuException}},
       kRtuException,
       10,
       true,
       0},
      {"shape: a correct beginning waits out a stall past the frame gap",
       holding,
       {{20, Slice(reply, 0, 10)}, {120, Slice(reply, 10, 21)}},
       reply,
       120,
       true,
       0,
       true},
      {"shape: one that stops for good ends a response time-out after its last byte",
       holding,
       {{20, Slice(reply, 0, 10)}, {171, Slice(reply, 10, 21)}},
       Slice(reply, 0, 10),
       170,
       false,
       11,
       true},
      {"shape: a stalled exception",
       holding,
       {{5, {1, 0x83}}, {100, {2, 0xC0, 0xF1}}},
       kRtuException,
       100,
       true,
       0,
       true},
      {"shape: another address ends at the frame gap",
       holding,
       {{20, Concat({{2}, Slice(reply, 1, 10)})}, {120, Slice(reply, 10, 21)}},
       Concat({{2}, Slice(reply, 1, 10)}),
       50,
       false,
       11,
       true},
      {"shape: another byte count ends at the frame gap",
       holding,
       {{20, Concat({{1, 3, 14}, Slice(reply, 3, 10)})}, {120, Slice(reply, 10, 21)}},
       Concat({{1, 3, 14}, Slice(reply, 3, 10)}),
       50,
       false,
       11,
       true},
      {"shape: the tail of an earlier reply ends at the frame gap",
       holding,
       {{20, Slice(reply, 5, 15)}, {120, Slice(reply, 15, 21)}},
       Slice(reply, 5, 15),
       50,
       false,
       6,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeClock clock(7000);
    CScriptedLink link(clock, [&](std::span<const uint8_t>) { return c.pieces; });
    // Reads 8 holding registers from module 1, so the shape made from it expects a reply that
    // begins 1, 3, 16. The shape cases depend on these values: a first byte of 2 or a byte count
    // of 14 no longer matches.
    const uint8_t request[] = {1, 3, 0, 0, 0, 8, 0x44, 0x0C};
    link.Send(request, sizeof request);
    std::vector<uint8_t> buffer(1024 + 16, 0xEE);
    // The two rules differ once a correct beginning stalls. Ten bytes at 20 ms end at 50 with
    // lengths alone, but at 20 + 150 = 170 with the shape. Bytes that do not fit the shape get the
    // short gap in both.
    CRtuFrameRule rule =
        c.bShape ? CRtuFrameRule(ExpectedRtuReplyShape(request), kRtuTiming) : CRtuFrameRule(c.lengths, kRtuTiming);
    const size_t nKept = link.Receive(buffer.data(), 1024, rule);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(nKept)), c.kept);
    EXPECT_EQ(clock.GetTickCount() - 7000, c.nEndsAtMs);
    EXPECT_EQ(rule.Complete(), c.bComplete);
    for (size_t i = 1024; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the capacity";
    // Lets the pieces that were due after the read's end arrive, so that the discard counts those
    // along with the bytes the read left behind.
    clock.Advance(1000);
    EXPECT_EQ(link.DiscardInput(), c.nLeftWaiting);
  }
}

TEST(RtuFrameRule, LengthsFollowTheRequestFrameAndTheGapTheLine) {
  // Reads of registers and of bits, and both multiple writes, so that replies sized by a byte
  // count and replies of fixed length are both compared.
  for (const ScanRequest& row :
       {ScanRequest{1, 4, 0, 0, 32}, ScanRequest{7, 3, 0, 0, 8}, ScanRequest{1, 0x10, 0, 0, 8},
        ScanRequest{1, 2, 0, 0, 8}, ScanRequest{1, 1, 0, 0, 8}, ScanRequest{1, 0x0F, 0, 0, 8}}) {
    uint8_t frame[64] = {};
    const uint16_t values[8] = {};
    const uint16_t n = EncodeRtuRequest(row, values, frame);
    const SReplyLengths expected = ExpectedReplyLengths(row, Framing::Rtu);
    // The same lengths reached two ways: above from the row, here from the encoded bytes alone.
    // The two must agree, or a frame-end read would stop at the wrong byte for a request the scan
    // made.
    const SReplyLengths lengths = ExpectedRtuReplyLengths(std::span<const uint8_t>(frame, n));
    EXPECT_EQ(lengths.nNormal, expected.nNormal) << int(row.functionCode);
    EXPECT_EQ(lengths.nException, expected.nException) << int(row.functionCode);
  }
  EXPECT_EQ(ExpectedRtuReplyLengths({}).nNormal, 0);
  // Function 0x2B has no length the rule could know beforehand. 0 stands for that, and such a
  // reply ends by silence, while an exception to it is still 5 bytes.
  const uint8_t unknown[] = {1, 0x2B, 0x0E, 1, 0, 0x70, 0x77};
  EXPECT_EQ(ExpectedRtuReplyLengths(unknown).nNormal, 0);
  EXPECT_EQ(ExpectedRtuReplyLengths(unknown).nException, 5);
  // The line's own 3.5 characters win only at the slowest rates.
  struct {
    const char* pszLine;
    // The gap is 3.5 characters, rounded up, but at least 30 ms. At 1200 baud a character of 10
    // bits gives 35 / 1200 s = 29.2 ms, so 30 holds; 11 bits give 38.5 / 1200 s = 32.1 ms, so 33;
    // 12 bits give 35.
    uint32_t nGapMs;
  } gaps[] = {{"38400,8E1", 30}, {"9600,8E1", 30}, {"1200,8N1", 30}, {"1200,8E1", 33}, {"1200,8E2", 35}};
  for (const auto& g : gaps) {
    SSerialLineSettings settings;
    // A result of false means that the text was accepted, as with OpenChannel.
    ASSERT_FALSE(ParseLineSettings(g.pszLine, settings));
    EXPECT_EQ(RtuFrameGapMs(settings), g.nGapMs) << g.pszLine;
  }
}

TEST(RtuFrameRule, PrefixesAndReadsOutOfStepFollowTheRequest) {
  const std::vector<uint8_t> readHolding = {1, 3, 0, 0, 0, 8, 0x44, 0x0C};
  const std::vector<uint8_t> writeCoils = WithCrc({1, 0x0F, 0, 0x10, 0, 8, 1, 0xAA});
  const std::vector<uint8_t> good = WithCrc(Concat({{1, 3, 16}, std::vector<uint8_t>(16, 0x40)}));
  // A multiple write is answered with the address, function, start and count of the request but
  // not its data, so this reply is 8 bytes with its CRC.
  const std::vector<uint8_t> echo = WithCrc({1, 0x0F, 0, 0x10, 0, 8});
  std::vector<uint8_t> badCrc = good;
  // One bit of the CRC is flipped, and the beginning and length stay right. Such a read is
  // complete and still a prefix, so the CRC check alone has to find it out of step.
  badCrc.back() ^= 1;
  // The CRC is made for address 2, so the frame is valid in itself and nothing but the comparison
  // with the request can reject it.
  std::vector<uint8_t> otherAddress = WithCrc(Concat({{2, 3, 16}, std::vector<uint8_t>(16, 0x40)}));
  struct {
    const char* pszName;
    const std::vector<uint8_t>& request;
    std::vector<uint8_t> received;
    bool bPrefix;
    bool bComplete;  // as the read ended
    // A read that got nothing has not lost step, so there is nothing to wait out after it. One
    // that got bytes has, unless they are a whole reply of the right shape with a good CRC.
    bool bOutOfStep;
  } cases[] = {
      {"nothing", readHolding, {}, false, false, false},
      {"a good reply", readHolding, good, true, true, false},
      {"its beginning", readHolding, Slice(good, 0, 3), true, false, true},
      {"an exception's beginning", readHolding, {1, 0x83}, true, false, true},
      {"a whole exception", readHolding, WithCrc({1, 0x83, 2}), true, true, false},
      {"a wrong CRC at the expected length", readHolding, badCrc, true, true, true},
      {"another address with its own good CRC", readHolding, otherAddress, false, true, true},
      {"another byte count", readHolding, {1, 3, 14}, false, false, true},
      {"the echo of a write", writeCoils, echo, true, true, false},
      {"an echo of another start", writeCoils, {1, 0x0F, 0, 0x11}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    const SRtuReplyShape shape = ExpectedRtuReplyShape(c.request);
    EXPECT_EQ(IsRtuReplyPrefix(c.received, shape), c.bPrefix);
    EXPECT_EQ(RtuReadOutOfStep(c.received, c.bComplete, shape), c.bOutOfStep);
  }
}

// The channel's choice of rule: the read mode reaches the serial read only,
// and the frame-end read takes its lengths from the request just sent.
class ReadModeTest : public CChannelFixture {
 protected:
  void TearDown() override {
    // These are globals that outlive the test. They are put back here so that the next test starts
    // from the defaults, even if this one stopped at a failed assertion.
    g_serialReadMode = SerialReadMode::Window;
    g_nResponseTimeoutMs = kDefaultResponseTimeoutMs;
    g_tcpFraming = TcpFraming::Mbap;
    CChannelFixture::TearDown();
  }
  // Opens the channel on a scripted module that answers every request with
  // pieces, and times one exchange of the request on the fake clock.
  uint32_t TimeExchange(const char* pszInterface, const std::vector<uint8_t>& request,
                        const std::vector<SReplyPiece>& pieces, uint16_t& nReceived) {
    SEnvironment env;
    // The environment keeps a pointer to the fixture's clock. The base TearDown resets the
    // environment while the fixture, and so the clock, still exists.
    env.pClock = &m_clock;
    env.fnOpenLink = [&] {
      // The script holds its own copy of the pieces, so the link does not depend on the caller's
      // vector.
      return std::make_unique<CScriptedLink>(m_clock, [pieces](std::span<const uint8_t>) { return pieces; });
    };
    SetEnvironment(std::move(env));
    Choose(IDC_INTERFACE, pszInterface);
    EXPECT_FALSE(OpenChannel(m_dlg));
    // Taken after the opening, so that the result covers the exchange alone. The clock is a fake
    // one: the figure is exact, and includes any wait for a quiet line that ReceiveFrame adds
    // after a read that lost step.
    const uint32_t nStart = m_clock.GetTickCount();
    SendFrame(request.data(), static_cast<uint16_t>(request.size()));
    uint8_t buffer[1024];
    nReceived = ReceiveFrame(buffer, sizeof buffer);
    // Has to come before the next call, which puts in another environment and opens the channel
    // again with its own pieces.
    CloseChannel();
    return m_clock.GetTickCount() - nStart;
  }
  CFakeClock m_clock{100};
};

// RTU frames over either TCP channel end at their length as serial frame-end
// reads do, whatever the serial read mode, and always within the TCP reply
// window: neither the serial response time-out nor a reply that keeps
// trickling in holds them longer, and no pause short of the window cuts them
// (TCP segments come as the network and its acknowledgements let them).
TEST_F(ReadModeTest, RtuFramesOverTcpEndAtTheFrameWithinTheTcpWindow) {
  const std::vector<uint8_t> request = {1, 4, 0, 0, 0, 32, 0xF1, 0xD2};
  // A whole frame, CRC and all, so that only the read's end is in question.
  std::vector<uint8_t> reply = {1, 4, 64};
  // 3 leading bytes and 64 for the 32 registers; the two CRC bytes below bring the reply to 69.
  reply.resize(67, 0x21);
  reply.insert(reply.end(), {0x90, 0x45});
  g_tcpFraming = TcpFraming::Rtu;
  // Twice the TCP window of 200 ms, so that a read which used the serial time-out by mistake would
  // end at a visibly different time.
  g_nResponseTimeoutMs = 400;
  struct {
    const char* pszName;
    const char* pszInterface;
    std::vector<SReplyPiece> pieces;
    // For the reply that trickles in, 4 bytes come at 20, 36 and so on. The twelfth burst, at 20 +
    // 11 * 16 = 196, is the last within 200 ms, hence 48 bytes.
    uint16_t nReceived;
    // The two cases of 400 are a window of 200 and a wait of another 200 for the line to fall
    // silent. The last burst of the trickling reply comes at 292, inside that second wait, and
    // does not prolong it.
    uint32_t nTookMs;
  } const cases[] = {
      {"client: at the reply's last byte", "TCP_CLIENT", {{40, reply}}, 69, 40},
      {"server: at the reply's last byte", "TCP_SERVER", {{40, reply}}, 69, 40},
      {"an exception", "TCP_CLIENT", {{9, {1, 0x84, 2, 0xC2, 0xC1}}}, 5, 9},
      {"in pieces", "TCP_CLIENT", Bursts(reply, 20, 16, 8), 69, 20 + 8 * 16},
      {"a pause longer than a serial frame gap",
       "TCP_CLIENT",
       {{20, Slice(reply, 0, 10)}, {150, Slice(reply, 10, 69)}},
       69,
       150},
      // A read that lost step waits, within another window, for the line to
      // fall silent before the next request.
      {"short of its length at the window's end", "TCP_CLIENT", {{20, Slice(reply, 0, 10)}}, 10, 400},
      {"nothing: the TCP window, not the serial time-out", "TCP_CLIENT", {}, 0, 200},
      {"still trickling in at the window's end", "TCP_CLIENT", Bursts(reply, 20, 16, 4), 48, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    uint16_t nReceived = 0;
    EXPECT_EQ(TimeExchange(c.pszInterface, request, c.pieces, nReceived), c.nTookMs);
    EXPECT_EQ(nReceived, c.nReceived);
  }
}

TEST_F(ReadModeTest, FrameEndEndsTheSerialReadAtTheReplyAndLeavesTcpAlone) {
  // Read 32 input registers: a 69-byte reply.
  const std::vector<uint8_t> request = {1, 4, 0, 0, 0, 32, 0xF0, 0x12};
  std::vector<uint8_t> reply = {1, 4, 64};
  reply.resize(67, 0x21);
  reply = WithCrc(reply);
  const std::vector<uint8_t> tcpRequest = {0, 9, 0, 0, 0, 6, 1, 4, 0, 0, 0, 32};
  // The length field of 67 counts the unit identifier, function code, byte count and 64 data
  // bytes; 6 bytes before them make 73.
  std::vector<uint8_t> tcpReply = {0, 9, 0, 0, 0, 67, 1, 4, 64};
  tcpReply.resize(73, 0x21);
  struct {
    const char* pszName;
    SerialReadMode mode;
    uint32_t nResponseTimeoutMs;
    const char* pszInterface;
    // Selects the request that carries a TCP header. The framing is the default one here, so the
    // TCP case has to send and receive frames with that header and without a CRC.
    bool bTcp;
    std::vector<SReplyPiece> pieces;
    // The same bursts of 4 bytes, 16 ms apart from 20 ms on, give two results. The window of 150
    // ms takes the nine up to 148, 36 bytes; the frame-end read takes all 18.
    uint16_t nReceived;
    // In frame-end mode the time-out limits the wait for the first byte, not the whole reply. The
    // 18th burst comes at 20 + 17 * 16 = 292, well past 150, and pauses of 16 ms stay below the
    // frame gap.
    uint32_t nTookMs;
  } cases[] = {
      {"window: the whole window", SerialReadMode::Window, 150, "RS232/RS485", false, {{40, reply}}, 69, 150},
      {"window: a reply that outlasts it is cut", SerialReadMode::Window, 150, "RS232/RS485", false,
       Bursts(reply, 20, 16, 4), 36, 150},
      {"frame end: at the reply's last byte",
       SerialReadMode::FrameEnd,
       150,
       "RS232/RS485",
       false,
       {{40, reply}},
       69,
       40},
      {"frame end: a reply that outlasts the window", SerialReadMode::FrameEnd, 150, "RS232/RS485", false,
       Bursts(reply, 20, 16, 4), 69, 20 + 17 * 16},
      {"frame end: an exception",
       SerialReadMode::FrameEnd,
       150,
       "RS232/RS485",
       false,
       {{9, {1, 0x84, 2, 0xC2, 0xC1}}},
       5,
       9},
      {"frame end: nothing, the response time-out", SerialReadMode::FrameEnd, 150, "RS232/RS485", false, {}, 0, 150},
      {"frame end: a longer response time-out",
       SerialReadMode::FrameEnd,
       400,
       "RS232/RS485",
       false,
       {{300, reply}},
       69,
       300},
      {"frame end: TCP reads as ever", SerialReadMode::FrameEnd, 400, "TCP_CLIENT", true, {{150, tcpReply}}, 73, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Both settings are in place before TimeExchange opens the channel and reads.
    g_serialReadMode = c.mode;
    g_nResponseTimeoutMs = c.nResponseTimeoutMs;
    uint16_t nReceived = 0;
    EXPECT_EQ(TimeExchange(c.pszInterface, c.bTcp ? tcpRequest : request, c.pieces, nReceived), c.nTookMs);
    EXPECT_EQ(nReceived, c.nReceived);
  }
}

// A reply cut by a pause whose rest then comes 10 ms after the cut, while
// the module answers the next request as soon as it has it. With frame ends
// the channel lets the line fall silent first, so the next request is sent
// after the rest and its read gets its own reply; the rest shows as discarded
// before that request. The window mode sends at once, as ever.
TEST_F(ReadModeTest, AFrameEndReadThatLostStepLetsTheLineFallSilentBeforeTheNextRequest) {
  const std::vector<uint8_t> request = {1, 3, 0, 0, 0, 8, 0x44, 0x0C};
  const std::vector<uint8_t> reply = WithCrc(Concat({{1, 3, 16}, std::vector<uint8_t>(16, 0x40)}));
  for (const SerialReadMode mode : {SerialReadMode::FrameEnd, SerialReadMode::Window}) {
    const bool bFrameEnd = mode == SerialReadMode::FrameEnd;
    SCOPED_TRACE(bFrameEnd ? "frame end" : "window");
    g_serialReadMode = mode;
    // Counts afresh for each mode, so that both start with the reply that stalls. The script below
    // refers to it.
    size_t nRequests = 0;
    SEnvironment env;
    env.pClock = &m_clock;
    env.fnOpenLink = [&] {
      return std::make_unique<CScriptedLink>(m_clock, [&](std::span<const uint8_t>) {
        // The first reply stops after 10 bytes for 160 ms: longer than the
        // response time-out, so even a correct beginning is cut.
        if (nRequests++ == 0) return std::vector<SReplyPiece>{{10, Slice(reply, 0, 10)}, {170, Slice(reply, 10, 21)}};
        // Due 10 ms after the second request, whenever that is sent; the times of a script's
        // pieces run from the send that asked for them.
        return std::vector<SReplyPiece>{{10, reply}};
      });
    };
    SetEnvironment(std::move(env));
    Choose(IDC_INTERFACE, "RS232/RS485");
    ASSERT_FALSE(OpenChannel(m_dlg));
    uint8_t buffer[1024];
    const uint32_t nStart = m_clock.GetTickCount();
    SendFrame(request.data(), static_cast<uint16_t>(request.size()));
    EXPECT_EQ(ReceiveFrame(buffer, sizeof buffer), 10u);
    // Frame end: cut 150 ms after the 10th byte, the rest dropped 10 ms
    // later, silence for a frame gap after it.
    EXPECT_EQ(m_clock.GetTickCount() - nStart, bFrameEnd ? 10u + 150u + 10u + 30u : 150u);
    // The counter runs on across tests and modes, so the difference counts. Read after the first
    // ReceiveFrame it still catches the 11 bytes dropped there, because they are added with the
    // next request.
    const uint32_t nDiscardedBefore = g_channelTraffic.nDiscardedBytes.load();
    SendFrame(request.data(), static_cast<uint16_t>(request.size()));
    const uint16_t nReceived = ReceiveFrame(buffer, sizeof buffer);
    if (bFrameEnd) {
      EXPECT_EQ(g_channelTraffic.nDiscardedBytes.load() - nDiscardedBefore, 11u);
      ASSERT_EQ(nReceived, reply.size());
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + nReceived), reply);
    } else {
      EXPECT_EQ(g_channelTraffic.nDiscardedBytes.load() - nDiscardedBefore, 0u);
      // The second request goes out at 150 ms, so the rest due at 170 falls 20 ms into its window,
      // behind the new reply at 10 ms. The read takes both, 21 + 11 = 32 bytes.
      EXPECT_EQ(nReceived, reply.size() + 11) << "the rest of the first reply comes within the next window";
    }
    // The link's script refers to the request counter of this pass, so the channel is closed
    // before that goes out of scope and before the next mode opens it again.
    CloseChannel();
  }
}

}  // namespace
