// The serial line's timing as the simulated module sees it: the settings and
// the character time they give, where a silence ends a request, and when each
// answer byte goes out. All of it pure, driven here with a made-up clock; the
// expected times were worked out by hand from bits / baud rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "LineSettings.h"
#include "RtuLine.h"

namespace {

// Checks the arithmetic of a serial line without a device or a thread. Settings text becomes a
// baud rate and a format, and from these follow the character time and the silence. The silence
// feeds a framer that cuts arriving bytes into frames; a frame's arrival times then decide when
// the reply starts and when each reply byte is due. Times are absolute microseconds handed in by
// the tests, so a limit can be met exactly and passed by one microsecond.
constexpr SSerialLineSettings k9600_8N1{9600, SerialParity::None, 8, 1};
constexpr SSerialLineSettings k9600_8E1{9600, SerialParity::Even, 8, 1};
constexpr SSerialLineSettings k4800_8N1{4800, SerialParity::None, 8, 1};

// --- Settings and character times ------------------------------------------

TEST(LineSettingsTest, ParsesBaudAndFormat) {
  struct Case {
    const char* pszText;
    uint32_t nBaudRate;
    SerialParity parity;
    int nDataBits;
    int nStopBits;
  };
  // A rate alone must give 8N1, and the parity letter counts in either case. 4000000 is still
  // taken; the next test refuses 4000001.
  const Case kCases[] = {
      {"9600", 9600, SerialParity::None, 8, 1},           {"9600,8E1", 9600, SerialParity::Even, 8, 1},
      {"19200,7o2", 19200, SerialParity::Odd, 7, 2},      {"1200,8N2", 1200, SerialParity::None, 8, 2},
      {"4000000,8n1", 4000000, SerialParity::None, 8, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszText);
    // Starts from values unlike the first row's result, so a bare 9600 passes only if the parser
    // writes all four fields, not just the rate.
    SSerialLineSettings settings{1, SerialParity::Odd, 7, 2};
    ASSERT_FALSE(ParseLineSettings(c.pszText, settings));
    EXPECT_EQ(settings.nBaudRate, c.nBaudRate);
    EXPECT_EQ(settings.parity, c.parity);
    EXPECT_EQ(settings.nDataBits, c.nDataBits);
    EXPECT_EQ(settings.nStopBits, c.nStopBits);
  }
}

TEST(LineSettingsTest, RefusesAnythingElseAndKeepsTheSettings) {
  // Refused are rates of 0 or past 4000000, a number too big for 64 bits, missing or extra
  // characters, blanks, and format values outside the accepted set.
  const char* const kBad[] = {"",           "0",        "4000001",   "99999999999999999999",
                              "-9600",      "9600,",    "9600,8",    "9600,8E",
                              "9600,8E12",  "9600,6E1", "9600,8M1",  "9600,8E3",
                              "9600 ,8E1",  " 9600",    "9600,8e1 ", "9600;8E1",
                              "9600,8,E,1", "9600x"};
  for (const char* pszText : kBad) {
    SCOPED_TRACE(pszText);
    // A refusal must not leave half a result behind: 9600,8M1 fails after a good rate, and the old
    // parity has to survive.
    SSerialLineSettings settings = k9600_8E1;
    EXPECT_TRUE(ParseLineSettings(pszText, settings));
    EXPECT_EQ(settings.nBaudRate, 9600u);
    EXPECT_EQ(settings.parity, SerialParity::Even);
  }
  SSerialLineSettings settings;
  EXPECT_TRUE(ParseLineSettings(nullptr, settings));
}

TEST(LineSettingsTest, CharacterTimeAndFrameSilence) {
  struct Case {
    SSerialLineSettings settings;
    uint32_t nBits;
    uint32_t nCharacterUs;  // bits / baud, rounded up
    uint32_t nSilenceUs;    // 3.5 characters rounded up; 1750 above 19200 baud
  };
  // Bits are one start bit plus data, parity and stop bits, so 8E1 gives 1 + 8 + 1 + 1 = 11. The
  // silence is rounded up from the exact character time: 3.5 * 1041.67 = 3645.83 gives 3646, where
  // 3.5 * 1042 would give 3647. Zero baud must yield 0 instead of dividing by it.
  const Case kCases[] = {
      {{9600, SerialParity::None, 8, 1}, 10, 1042, 3646},   // 1041.67, 3645.83
      {{9600, SerialParity::Even, 8, 1}, 11, 1146, 4011},   // 1145.83, 4010.42
      {{4800, SerialParity::None, 8, 1}, 10, 2084, 7292},   // 2083.33, 7291.67
      {{1200, SerialParity::Odd, 8, 2}, 12, 10000, 35000},  // exact
      {{19200, SerialParity::Even, 7, 2}, 11, 573, 2006},   // 572.92, 2005.21: still scaled
      {{38400, SerialParity::Even, 8, 1}, 11, 287, 1750},   // 286.46, fixed silence
      {{115200, SerialParity::None, 8, 1}, 10, 87, 1750},  {{0, SerialParity::None, 8, 1}, 10, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings.nBaudRate);
    EXPECT_EQ(BitsPerCharacter(c.settings), c.nBits);
    EXPECT_EQ(CharacterTimeUs(c.settings), c.nCharacterUs);
    EXPECT_EQ(FrameSilenceUs(c.settings), c.nSilenceUs);
  }
  // A run of characters is rounded once, not per character.
  EXPECT_EQ(WireTimeUs(k4800_8N1, 69), 143750u);
  // Rounding each character first would give 69 * 1146 = 79074, 11 us too much.
  EXPECT_EQ(WireTimeUs(k9600_8E1, 69), 79063u);  // 79062.5
  EXPECT_EQ(WireTimeUs(k9600_8E1, 0), 0u);
}

// --- Frames end at silences --------------------------------------------------

const std::string kRead = "01 03 00 00 00 08 44 0C";
const std::string kWrite = "01 06 00 01 00 07 99 C8";

// Bytes arriving at a time ("" only tells the time), and the frames that
// ended, as "ok HEX" or "bad HEX".
struct Arrival {
  uint64_t nUs;
  std::string strBytes;
};

// Feeds one framer through the whole list, so a frame can build up over several arrivals. A call
// reports at most one ended frame, and bytes passed in that same call belong to the next one. A
// list therefore needs a later arrival, possibly an empty one, to bring out its last frame.
std::vector<std::string> FrameRun(uint32_t nSilenceUs, const std::vector<Arrival>& arrivals) {
  CRtuFramer framer(nSilenceUs);
  std::vector<std::string> vecEnded;
  for (const Arrival& arrival : arrivals) {
    const Bytes bytes = Hex(arrival.strBytes);
    CRtuFrame ended;
    if (FeedRtuBytes(framer, bytes, arrival.nUs, ended)) {
      vecEnded.push_back((ended.IsValid() ? "ok " : "bad ") + ToHex(ended.Bytes()));
    }
  }
  return vecEnded;
}

TEST(RtuFramingTest, FramesEndAtASilenceLongerThanThreeAndAHalfCharacters) {
  const uint32_t nSilence = FrameSilenceUs(k9600_8E1);  // 4011
  struct Case {
    const char* pszWhat;
    std::vector<Arrival> arrivals;
    std::vector<std::string> vecEnded;
  };
  // The silence is measured from the latest byte, not the first: the trickling bytes span 15000 us
  // yet hold together, as no gap passes 3000, and end at 15000 + 4011 + 1 = 19012. A gap of
  // exactly 4011 joins, 4012 cuts. An ended frame is reported once, so the step at 9000 in the
  // first case yields nothing.
  const Case kCases[] = {
      {"a request ends only after the silence", {{1000, kRead}, {5011, ""}, {5012, ""}, {9000, ""}}, {"ok " + kRead}},
      {"a pause of exactly the silence does not cut it",
       {{0, "01 03 00 00"}, {4011, "00 08 44 0C"}, {8022, ""}, {8023, ""}},
       {"ok " + kRead}},
      {"a longer pause cuts it in two bad frames, never joined",
       {{0, "01 03 00 00"}, {4012, "00 08 44 0C"}, {8024, ""}},
       {"bad 01 03 00 00", "bad 00 08 44 0C"}},
      {"the 60 ms pauses between random frames",
       {{0, "01 03"}, {60000, "00 00 00"}, {120000, "08 44 0C"}, {180000, kWrite}, {240000, ""}},
       {"bad 01 03", "bad 00 00 00", "bad 08 44 0C", "ok " + kWrite}},
      {"noise right in front of a request spoils it",
       {{0, "FF 00 13 " + kRead}, {10000, ""}},
       {"bad FF 00 13 " + kRead}},
      {"noise, a silence, then the request",
       {{0, "FF 00 13"}, {4012, kRead}, {8024, ""}},
       {"bad FF 00 13", "ok " + kRead}},
      {"two requests without a silence are one bad frame, not two answers",
       {{0, kRead}, {2000, kWrite}, {7000, ""}},
       {"bad " + kRead + " " + kWrite}},
      {"bytes trickling in stay one frame",
       {{0, "01"}, {3000, "03"}, {6000, "00 00"}, {9000, "00 08"}, {12000, "44"}, {15000, "0C"}, {19012, ""}},
       {"ok " + kRead}},
      {"a clock going back counts as no gap",
       {{5000, "01 03 00 00"}, {4000, "00 08 44 0C"}, {9012, ""}},
       {"ok " + kRead}},
      {"nothing at all", {{0, ""}, {100000, ""}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    EXPECT_EQ(FrameRun(nSilence, c.arrivals), c.vecEnded);
  }
}

TEST(RtuFramingTest, KeepsArrivalTimesAndTellsWhenTheFrameWillEnd) {
  CRtuFramer framer(FrameSilenceUs(k9600_8N1));  // 3646
  CRtuFrame ended;
  EXPECT_EQ(RtuFrameDeadlineUs(framer), UINT64_MAX);
  const Bytes head = Hex("01 03 00 00");
  const Bytes tail = Hex("00 08 44 0C");
  EXPECT_FALSE(FeedRtuBytes(framer, head, 100, ended));
  // The extra 1 is there because a gap equal to the silence does not end the frame: 100 + 3646 =
  // 3746 is still inside it, 3747 is the first time past it.
  EXPECT_EQ(RtuFrameDeadlineUs(framer), 100u + 3646u + 1u);
  EXPECT_FALSE(FeedRtuBytes(framer, tail, 2000, ended));
  EXPECT_EQ(RtuFrameDeadlineUs(framer), 2000u + 3646u + 1u);
  EXPECT_FALSE(FeedRtuBytes(framer, {}, 5646, ended));
  ASSERT_TRUE(FeedRtuBytes(framer, {}, 5647, ended));
  EXPECT_EQ(ended.m_nFirstUs, 100u);
  EXPECT_EQ(ended.m_nLastUs, 2000u);
  EXPECT_EQ(ended.m_nReceived, 8u);
  EXPECT_EQ(RtuFrameDeadlineUs(framer), UINT64_MAX);
}

TEST(RtuFramingTest, OverlongRunIsDroppedWithoutOverflow) {
  CRtuFramer framer(1000);
  CRtuFrame ended;
  // A valid request at the front does not rescue a run that goes on past any
  // frame's length.
  Bytes flood = Hex(kRead);
  flood.resize(300, 0xFF);
  EXPECT_FALSE(FeedRtuBytes(framer, flood, 0, ended));
  EXPECT_FALSE(FeedRtuBytes(framer, flood, 500, ended));
  ASSERT_TRUE(FeedRtuBytes(framer, {}, 1501, ended));
  // The count goes on past the longest frame while the stored length stops at kMaxRtuFrame, which
  // is how an overlong run can be told.
  EXPECT_EQ(ended.m_nReceived, 600u);
  EXPECT_EQ(ended.m_nLength, kMaxRtuFrame);
  EXPECT_FALSE(ended.IsValid());
}

// --- When the answer goes out ------------------------------------------------

CRtuFrame RequestArrived(uint64_t nFirstUs, uint64_t nLastUs, size_t nBytes) {
  CRtuFrame frame;
  frame.m_nFirstUs = nFirstUs;
  frame.m_nLastUs = nLastUs;
  frame.m_nReceived = nBytes;
  frame.m_nLength = nBytes;
  return frame;
}

TEST(LinePacingTest, AnswerWaitsForTheRequestsWireTimeAndTheTurnaround) {
  CLinePacing pacing;
  pacing.m_line = k9600_8N1;
  pacing.m_nTurnaroundUs = 2000;
  const CRtuFrame instant = RequestArrived(1000, 1000, 8);  // a pty: all 8 bytes at once
  const CRtuFrame onTheWire = RequestArrived(1000, 20000, 8);
  // Unpaced, the request ended when its last byte came.
  EXPECT_EQ(RequestEndUs(pacing, instant), 1000u);
  // 4647 is 1000 + 3646 + 1, the first moment the silence after the request can be noticed. The
  // start is the later of that and 1000 + 2000.
  EXPECT_EQ(ReplyStartUs(pacing, instant, 4647, 0), 4647u) << "not before the silence was seen";
  EXPECT_EQ(ReplyStartUs(pacing, instant, 1000, 0), 3000u);
  pacing.m_bPaced = true;
  // 8 characters of 10 bits at 9600 baud: 8333.3 us.
  EXPECT_EQ(RequestEndUs(pacing, instant), 1000u + 8334u);
  // The paced end is the later of the last arrival and the first arrival plus the wire time: here
  // 20000 against 1000 + 8334 = 9334.
  EXPECT_EQ(RequestEndUs(pacing, onTheWire), 20000u) << "bytes that really took their time";
  EXPECT_EQ(ReplyStartUs(pacing, instant, 4647, 0), 1000u + 8334u + 2000u);
  EXPECT_EQ(ReplyStartUs(pacing, instant, 4647, 400000), 1000u + 8334u + 2000u + 400000u) << "--delay-ms";
  EXPECT_EQ(ReplyStartUs(pacing, instant, 50000, 0), 50000u) << "a module that noticed late";
}

TEST(LinePacingTest, ScheduleOfTheAnswerBytes) {
  struct Case {
    const char* pszWhat;
    CLinePacing pacing;
    uint32_t nReplyNumber;
    std::vector<uint64_t> vecDueUs;  // nStartUs is 1000
  };
  auto paced = [](SSerialLineSettings line) {
    CLinePacing pacing;
    pacing.m_bPaced = true;
    pacing.m_line = line;
    return pacing;
  };
  CLinePacing gapFirst = paced(k9600_8N1);
  gapFirst.m_nGapAfter = 2;
  gapFirst.m_nGapUs = 10000;
  CLinePacing gapEvery2 = gapFirst;
  gapEvery2.m_nGapEvery = 2;
  CLinePacing unpacedGap;
  unpacedGap.m_nGapAfter = 1;
  unpacedGap.m_nGapUs = 30000;
  // 4800 baud 8N1: character ends at 2084, 4167, 6250, ... 14584 (7th), 16667 (8th), ... 33334 (16th).
  CLinePacing burst = paced(k4800_8N1);
  burst.m_nBurstUs = 16000;
  // Each due time is the start plus the wire time of all bytes so far, rounded once: the fifth is
  // 1000 + 5208.33, up to 6209. Adding 1042 five times would drift to 6210.
  const std::vector<uint64_t> vecNoGap = {2042, 3084, 4125, 5167, 6209};
  // A gap shifts every byte after it, so the third byte moves from 4125 to 14125. With m_nGapEvery
  // at 2, reply 4 has the gap and reply 1 does not. Bursts round each character end up to a
  // multiple of 16000 after the start: 14584 gives 16000, so 17000, and 16667 gives 32000, so
  // 33000.
  const Case kCases[] = {
      {"unpaced: all at once", CLinePacing(), 1, {1000, 1000, 1000}},
      {"each byte when its last bit has gone, no drift", paced(k9600_8N1), 1, vecNoGap},
      {"pause after the 2nd byte of the first reply", gapFirst, 1, {2042, 3084, 14125, 15167, 16209}},
      {"no pause in the second reply", gapFirst, 2, vecNoGap},
      {"every 2nd reply: not the first", gapEvery2, 1, vecNoGap},
      {"every 2nd reply: the fourth", gapEvery2, 4, {2042, 3084, 14125, 15167, 16209}},
      {"unpaced with a stall", unpacedGap, 1, {1000, 31000, 31000}},
      {"bursts 16 ms apart",
       burst,
       1,
       {17000, 17000, 17000, 17000, 17000, 17000, 17000, 33000, 33000, 33000, 33000, 33000, 33000, 33000, 33000, 49000,
        49000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    std::vector<uint64_t> vecDueUs(c.vecDueUs.size());
    ScheduleReply(c.pacing, 1000, c.nReplyNumber, vecDueUs);
    EXPECT_EQ(vecDueUs, c.vecDueUs);
  }
}

// Full duplex: an answer queued while another is going out follows it; a
// stalled writer shows as bytes behind their time.
TEST(LinePacingTest, AnswersQueueBehindEachOtherAndLateBytesAreCounted) {
  CLineReply line;
  EXPECT_EQ(line.FreeAtUs(), 0u);
  const uint8_t first[] = {1, 2, 3};
  const uint64_t firstDue[] = {100, 200, 300};
  line.Queue(first, firstDue);
  EXPECT_EQ(line.FreeAtUs(), 300u);
  EXPECT_EQ(line.DueCount(250), 2u);
  line.NoteWritten(2, 250);  // 150 and 50 us behind: within the tolerance
  EXPECT_EQ(line.m_nLateBytes, 0u);
  EXPECT_EQ(line.m_nWorstLateUs, 150u);
  const uint8_t second[] = {4, 5};
  const uint64_t secondDue[] = {400, 500};
  line.Queue(second, secondDue);
  EXPECT_EQ(line.m_vecBytes, (Bytes{3, 4, 5})) << "what went out is dropped, what is pending stays first";
  EXPECT_EQ(line.FreeAtUs(), 500u);
  EXPECT_EQ(line.DueCount(5000), 3u);
  // Lateness is taken per byte against its own due time; 2400 - 300 = 2100 is the worst.
  line.NoteWritten(3, 2400);  // 2100, 2000 and 1900 us behind
  EXPECT_EQ(line.m_nLateBytes, 3u);
  EXPECT_EQ(line.m_nWorstLateUs, 2100u);
  EXPECT_FALSE(line.IsPending());
  // With nothing pending the line is free at once, so the time falls back to 0 instead of keeping
  // 500.
  EXPECT_EQ(line.FreeAtUs(), 0u);
}

}  // namespace
