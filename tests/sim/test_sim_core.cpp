// The simulated module's slave logic, driven without processes. Every frame
// and CRC below was computed independently of this code (by hand with a
// bitwise CRC, several of them are the worked examples of the tester's
// documentation), so a shared mistake cannot make them agree.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "ModbusSlave.h"
#include "SerialSettings.h"
#include "SimEngine.h"
#include "lindrel_sim_termios.h"

namespace {

// The buffer starts at the largest RTU frame so the handler has room to write, then shrinks to the
// length the handler returns. A returned 0 leaves an empty vector, which the tests read as silence
// on the line.
Bytes AnswerRtu(CModbusMap& map, uint8_t nAddress, const Bytes& request) {
  Bytes response(kMaxRtuFrame);
  response.resize(HandleRtuRequest(map, nAddress, request, response));
  return response;
}

// Works as AnswerRtu does, but with the larger Modbus TCP frame and no CRC in the expected bytes.
// The map comes in by reference, so a write in one call is seen by the next call that gets the
// same map.
Bytes AnswerTcp(CModbusMap& map, uint8_t nAddress, const Bytes& request) {
  Bytes response(kMaxTcpFrame);
  response.resize(HandleTcpRequest(map, nAddress, request, response));
  return response;
}

// One exchange as hex text. The requests include their CRC, because the handler under test checks
// it and must answer with its own.
struct Step {
  const char* pszWhat;
  const char* pszRequest;
  const char* pszResponse;  // "" for no answer
};

// The byte count 0x40 is 64, two bytes for each of 32 registers, holding 100 (0x64) to 131 (0x83).
// The session expects this same answer at its start and its end, which shows that writes to coils
// and holding registers leave the inputs alone.
const char kFixedInputs[] =
    "01 04 40 00 64 00 65 00 66 00 67 00 68 00 69 00 6A 00 6B 00 6C 00 6D 00 6E 00 6F 00 70 00 71 00 72 00 73 00 "
    "74 00 75 00 76 00 77 00 78 00 79 00 7A 00 7B 00 7C 00 7D 00 7E 00 7F 00 80 00 81 00 82 00 83 2D 01";

// One module, address 1, requests in this order: the state carries over, so
// the writes show up in the reads after them.
const Step kRtuSession[] = {
    {"32 input registers, 100 + i", "01 04 00 00 00 20 F1 D2", kFixedInputs},
    {"holding registers start at 0", "01 03 00 00 00 08 44 0C",
     "01 03 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E4 59"},
    {"discrete inputs pattern", "01 02 00 00 00 08 79 CC", "01 02 01 A5 61 F3"},
    {"coils start at 0", "01 01 00 00 00 08 3D CC", "01 01 01 00 51 88"},
    {"last two input registers", "01 04 00 1E 00 02 11 CD", "01 04 04 00 82 00 83 1A 0D"},
    {"inputs 3..5 land at bit 0", "01 02 00 03 00 03 C8 0B", "01 02 01 04 A0 4B"},
    {"33 input registers", "01 04 00 00 00 21 30 12", "01 84 02 C2 C1"},
    {"input register 32", "01 04 00 20 00 01 30 00", "01 84 02 C2 C1"},
    {"quantity 0 is an illegal value", "01 03 00 00 00 00 45 CA", "01 83 03 01 31"},
    {"holding 7..8", "01 03 00 07 00 02 75 CA", "01 83 02 C0 F1"},
    {"coil 8", "01 01 00 08 00 01 7C 08", "01 81 02 C1 91"},
    {"write 9 coils", "01 0F 00 00 00 09 02 FF 01 65 4C", "01 8F 02 C5 F1"},
    {"byte count does not fit", "01 10 00 00 00 02 03 00 01 00 94 16", "01 90 03 0C 01"},
    {"coil value neither on nor off", "01 05 00 00 12 34 C0 BD", "01 85 03 02 91"},
    {"report server id is not served", "01 11 C0 2C", "01 91 01 8C 50"},
    {"unknown function code", "01 41 C0 10", "01 C1 01 B0 50"},
    {"another slave's request", "02 03 00 00 00 08 44 3F", ""},
    {"a bad CRC", "01 03 00 00 00 08 44 0D", ""},
    {"broadcast read, no answer", "00 03 00 00 00 08 45 DD", ""},
    {"write 1000, 2000, 0...", "01 10 00 00 00 08 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 88 24",
     "01 10 00 00 00 08 C1 CF"},
    {"registers read back", "01 03 00 00 00 08 44 0C",
     "01 03 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 75 B0"},
    {"write coils 1,0,1,1,0,0,0,1", "01 0F 00 00 00 08 01 8D 3E F0", "01 0F 00 00 00 08 54 0D"},
    {"coils read back", "01 01 00 00 00 08 3D CC", "01 01 01 8D 91 ED"},
    {"coil 2 off", "01 05 00 02 00 00 6C 0A", "01 05 00 02 00 00 6C 0A"},
    {"coil 2 read back off", "01 01 00 00 00 08 3D CC", "01 01 01 89 90 2E"},
    {"broadcast write, no answer", "00 06 00 00 12 34 85 6C", ""},
    {"single register 7", "01 06 00 07 FF FF 39 BB", "01 06 00 07 FF FF 39 BB"},
    {"broadcast and single write read back", "01 03 00 00 00 08 44 0C",
     "01 03 10 12 34 07 D0 00 00 00 00 00 00 00 00 00 00 FF FF 64 05"},
    {"inputs unchanged by writes", "01 04 00 00 00 20 F1 D2", kFixedInputs},
};

// Rows must run in table order on the one map. Bits are packed lowest first: the inputs byte A5 is
// 1010 0101, so inputs 3..5 are 0, 0, 1 and come back as 04. In the same way coils 1,0,1,1,0,0,0,1
// read as 8D, and switching coil 2 off clears bit value 4 and leaves 89. The broadcast write of
// 0x1234 gets no reply, yet register 0 shows it in the later read.
TEST(SimSlaveTest, RtuSessionAnswersEachRequestAndKeepsWrites) {
  CModbusMap map;
  for (const Step& step : kRtuSession) {
    SCOPED_TRACE(step.pszWhat);
    // Both sides pass through ToHex, so the comparison does not depend on how the table spells its
    // bytes, and a mismatch prints as readable frames.
    EXPECT_EQ(ToHex(AnswerRtu(map, 1, Hex(step.pszRequest))), ToHex(Hex(step.pszResponse)));
  }
}

// Each byte brings its own leading space, so the result can be put straight behind a hex byte and
// in front of text that starts with a space.
std::string Zeros(size_t nCount) {
  std::string strText;
  for (size_t i = 0; i < nCount; ++i) strText += " 00";
  return strText;
}

// The quantity is judged before the range, as a standard device does: above a
// function's maximum is exception 03 even where the range is outside the map,
// and so is a single coil's value that is neither on nor off.
TEST(SimSlaveTest, QuantityAboveTheFunctionsMaximumIsAnIllegalValue) {
  // The pairs sit on both sides of a limit: 125 registers (0x7D) or 2000 coils (0x07D0) pass the
  // quantity check and fail on range with 02, while one more gives 03. The oversized writes carry
  // a byte count that matches their quantity, 0xF7 = 247 for 1969 coils and 0xF8 = 248 for 124
  // registers, but no data bytes.
  const Step kCases[] = {
      {"125 holding registers: only the range is wrong", "01 03 00 00 00 7D 85 EB", "01 83 02 C0 F1"},
      {"126 holding registers", "01 03 00 00 00 7E C5 EA", "01 83 03 01 31"},
      {"126 input registers", "01 04 00 00 00 7E 70 2A", "01 84 03 03 01"},
      {"2000 coils: only the range is wrong", "01 01 00 00 07 D0 3F A6", "01 81 02 C1 91"},
      {"2001 coils", "01 01 00 00 07 D1 FE 66", "01 81 03 00 51"},
      {"2001 discrete inputs", "01 02 00 00 07 D1 BA 66", "01 82 03 00 A1"},
      {"write 0 coils", "01 0F 00 00 00 00 00 0B 3F", "01 8F 03 04 31"},
      {"write 1969 coils", "01 0F 00 00 07 B1 F7 8F 28", "01 8F 03 04 31"},
      {"write 124 registers", "01 10 00 00 00 7C F8 28 12", "01 90 03 0C 01"},
      // A single coil's value plays the quantity's part.
      {"coil value neither on nor off outside the map", "01 05 00 08 00 01 8D C8", "01 85 03 02 91"},
      {"coil on outside the map", "01 05 00 08 FF 00 0D F8", "01 85 02 C3 51"},
  };
  // Sharing one map is harmless here, since each case expects an exception and none relies on what
  // an earlier one wrote.
  CModbusMap map;
  for (const Step& step : kCases) {
    SCOPED_TRACE(step.pszWhat);
    EXPECT_EQ(ToHex(AnswerRtu(map, 1, Hex(step.pszRequest))), ToHex(Hex(step.pszResponse)));
  }
  // The largest writes fill a whole RTU frame; only their range is wrong.
  const std::string strCoils = "01 0F 00 00 07 B0 F6" + Zeros(246) + " A6 FE";
  // 1968 coils (0x07B0) need 1968 / 8 = 246 data bytes, the 0xF6 in the request. Exception 02
  // instead of 03 proves that the quantity itself was accepted.
  EXPECT_EQ(ToHex(AnswerRtu(map, 1, Hex(strCoils))), "01 8F 02 C5 F1");
  const std::string strRegisters = "01 10 00 00 00 7B F6" + Zeros(246) + " D0 C4";
  // 123 registers (0x7B) at two bytes each also make 246 data bytes, so this is the same limit
  // reached through function 10.
  EXPECT_EQ(ToHex(AnswerRtu(map, 1, Hex(strRegisters))), "01 90 02 CD C1");
}

// Both requests have a fitting CRC, so the address alone decides between an answer and silence.
// The reply must carry address 2 and a CRC computed over it.
TEST(SimSlaveTest, AnswersUnderItsOwnAddressOnly) {
  CModbusMap map;
  EXPECT_EQ(ToHex(AnswerRtu(map, 2, Hex("02 03 00 00 00 08 44 3F"))),
            "02 03 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 A0 1D");
  EXPECT_TRUE(AnswerRtu(map, 2, Hex("01 03 00 00 00 08 44 0C")).empty());
}

TEST(SimSlaveTest, TcpEchoesHeaderAndUnitAndIgnoresOthers) {
  CModbusMap map;
  // The reply repeats transaction 12 34 but needs a length of its own: 0x13 = 19 counts the unit,
  // the function code, the byte count and 16 data bytes.
  EXPECT_EQ(ToHex(AnswerTcp(map, 1, Hex("12 34 00 00 00 06 01 03 00 00 00 08"))),
            "12 34 00 00 00 13 01 03 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // 33 registers (0x21) are one more than the map holds. An exception has a length of 3: the unit,
  // the function code with its top bit set, and the exception code.
  EXPECT_EQ(ToHex(AnswerTcp(map, 1, Hex("AB CD 00 00 00 06 01 04 00 00 00 21"))), "AB CD 00 00 00 03 01 84 02");
  EXPECT_EQ(ToHex(AnswerTcp(map, 1, Hex("00 07 00 00 00 08 01 0F 00 00 00 08 01 8D"))),
            "00 07 00 00 00 06 01 0F 00 00 00 08");
  EXPECT_EQ(ToHex(AnswerTcp(map, 1, Hex("00 08 00 00 00 02 01 41"))), "00 08 00 00 00 03 01 C1 01");
  EXPECT_TRUE(AnswerTcp(map, 1, Hex("00 09 00 00 00 06 02 01 00 00 00 08")).empty()) << "another unit";
  EXPECT_TRUE(AnswerTcp(map, 1, Hex("00 0A 00 01 00 06 01 01 00 00 00 08")).empty()) << "protocol 1";
  // Coils written as 8D three requests earlier must still be there, so this also checks that the
  // refused and ignored requests in between changed nothing.
  EXPECT_EQ(ToHex(AnswerTcp(map, 1, Hex("00 0C 00 00 00 06 01 01 00 00 00 08"))), "00 0C 00 00 00 04 01 01 01 8D");
}

// Units 0 and 0xFF address the TCP device itself: answered, not a broadcast,
// and the reply carries the unit as asked. Any unit but those and --address is
// another device's.
TEST(SimSlaveTest, TcpAnswersItsUnitAndTheDeviceUnits) {
  CModbusMap map;
  // Over RTU address 0 is a broadcast and stays unanswered; here unit 0 gets its echo. The value
  // 0x2A = 42 written now is what the two reads below find through units FF and 07, so the three
  // units reach the same registers.
  EXPECT_EQ(ToHex(AnswerTcp(map, 7, Hex("00 0B 00 00 00 06 00 06 00 00 00 2A"))),
            "00 0B 00 00 00 06 00 06 00 00 00 2A");
  EXPECT_EQ(ToHex(AnswerTcp(map, 7, Hex("00 0E 00 00 00 06 FF 03 00 00 00 01"))), "00 0E 00 00 00 05 FF 03 02 00 2A");
  EXPECT_EQ(ToHex(AnswerTcp(map, 7, Hex("00 0F 00 00 00 06 07 03 00 00 00 01"))), "00 0F 00 00 00 05 07 03 02 00 2A");
  for (const char* pszOther : {"01", "06", "08", "FE"}) {
    SCOPED_TRACE(pszOther);
    // Each of these would set register 0 to 1. The check after the loop still expects 42, so a
    // request that is silently carried out is caught as well as one that is answered.
    EXPECT_TRUE(AnswerTcp(map, 7, Hex(std::string("00 10 00 00 00 06 ") + pszOther + " 06 00 00 00 01")).empty());
  }
  EXPECT_EQ(map.m_arrHoldingRegisters[0], 42) << "another unit's write applied";
}

// Feeds a stream to the scanner the way the program does: garbage loses its
// first byte, a frame is taken whole. Returns the frames found and counts the
// bytes dropped.
std::vector<Bytes> DrainRtu(Bytes stream, size_t& nDropped) {
  std::vector<Bytes> frames;
  nDropped = 0;
  for (;;) {
    const CFrameScan scan = ScanRtuBuffer(stream);
    if (scan.m_eKind == EFrameScan::kIncomplete) return frames;
    if (scan.m_eKind == EFrameScan::kGarbage) {
      stream.erase(stream.begin());
      ++nDropped;
      continue;
    }
    // The frame has to be copied out before the erase, which moves the remaining bytes to the
    // front.
    frames.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(scan.m_nLength));
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(scan.m_nLength));
  }
}

// Fixed-size requests end after 8 bytes. Functions 0F and 10 take 7 bytes, then the byte count,
// then 2 for the CRC: 7 + 16 + 2 = 25. Function 17 has its byte count at offset 10, so 11 + 2 + 2
// = 15. The code 41 has no known layout, so its end can only be found where the CRC fits, here
// after 4 bytes.
TEST(SimRtuScanTest, FindsRequestEndByFunctionCodeAndByteCount) {
  struct Case {
    const char* pszStream;
    EFrameScan eKind;
    // Stays 0 unless a whole frame was found, and bytes behind the frame are not counted in it.
    size_t nLength;
  };
  const Case kCases[] = {
      {"01 03 00 00 00 08 44", EFrameScan::kIncomplete, 0},
      {"01 03 00 00 00 08 44 0C", EFrameScan::kFrame, 8},
      {"01 03 00 00 00 08 44 0C 01 04", EFrameScan::kFrame, 8},
      {"01 10 00 00 00 08", EFrameScan::kIncomplete, 0},
      {"01 10 00 00 00 08 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 88", EFrameScan::kIncomplete, 0},
      {"01 10 00 00 00 08 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 88 24", EFrameScan::kFrame, 25},
      {"01 0F 00 00 00 08 01 8D 3E F0", EFrameScan::kFrame, 10},
      {"01 11 C0 2C", EFrameScan::kFrame, 4},
      {"01 41 C0 10", EFrameScan::kFrame, 4},
      {"01 41 C0", EFrameScan::kIncomplete, 0},
      {"01 17 00 00 00 01 00 00 00 01 02 00 05 94 AD", EFrameScan::kFrame, 15},
      {"01 03 00 00 00 08 44 0D", EFrameScan::kGarbage, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszStream);
    const Bytes stream = Hex(c.pszStream);
    const CFrameScan scan = ScanRtuBuffer(stream);
    EXPECT_EQ(scan.m_eKind, c.eKind);
    EXPECT_EQ(scan.m_nLength, c.nLength);
  }
}

// The garbled write claims 0xFF = 255 data bytes, a frame of 7 + 255 + 2 = 264 bytes, more than
// RTU allows. It has to be given up at once, because waiting for its end would swallow the good
// read behind it. The request cut short is rejected once the next request's first bytes make up
// its 8 and the CRC fails.
TEST(SimRtuScanTest, ResynchronisesAfterGarbage) {
  const std::string strRead = "01 03 00 00 00 08 44 0C";
  const std::string strWrite = "01 0F 00 00 00 08 01 8D 3E F0";
  struct Case {
    const char* pszWhat;
    std::string strStream;
    size_t nDropped;
  };
  const Case kCases[] = {
      {"noise in front", "FF 00 13 " + strRead, 3},
      {"noise reading as an unknown function code", "07 99 " + strRead, 2},
      {"a request cut short", "01 03 00 00 " + strRead, 4},
      {"a write whose byte count was garbled", "01 10 00 00 00 08 FF 00 " + strRead, 8},
      {"noise between two requests", strWrite + " 55 " + strRead, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    size_t nDropped = 0;
    const std::vector<Bytes> frames = DrainRtu(Hex(c.strStream), nDropped);
    // An assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(ToHex(frames.back()), strRead);
    // The drop count also covers frames before the last one. In the row with two requests, a first
    // write that was not recognised would add its 10 bytes to the single noise byte.
    EXPECT_EQ(nDropped, c.nDropped);
  }
}

// With the buffer at its maximum no further byte can complete a frame, so kIncomplete would leave
// the reader waiting for good. kGarbage lets it drop bytes and go on.
TEST(SimRtuScanTest, BufferFullOfNoiseIsDropped) {
  const Bytes noise(kMaxRtuFrame, 0xFF);
  EXPECT_EQ(ScanRtuBuffer(noise).m_eKind, EFrameScan::kGarbage);
}

// A frame is 6 bytes plus the length field, so length 6 gives 12. Length 1 leaves no room for a
// function code, and 255 is one above the largest a Modbus TCP frame can have, 254. The last row
// shows that a bad length is refused as soon as its two bytes are in, without waiting for more.
TEST(SimTcpScanTest, CutsFramesByLengthField) {
  struct Case {
    const char* pszStream;
    EFrameScan eKind;
    size_t nLength;
  };
  const Case kCases[] = {
      {"00 01 00 00 00", EFrameScan::kIncomplete, 0},
      {"00 01 00 00 00 06 01 03 00 00 00", EFrameScan::kIncomplete, 0},
      {"00 01 00 00 00 06 01 03 00 00 00 08", EFrameScan::kFrame, 12},
      {"00 01 00 00 00 06 01 03 00 00 00 08 00 02", EFrameScan::kFrame, 12},
      {"00 01 00 00 00 01 01", EFrameScan::kGarbage, 0},
      {"00 01 00 00 00 FF 01", EFrameScan::kGarbage, 0},
      {"00 01 00 00 FF 00", EFrameScan::kGarbage, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszStream);
    const Bytes stream = Hex(c.pszStream);
    const CFrameScan scan = ScanTcpBuffer(stream);
    EXPECT_EQ(scan.m_eKind, c.eKind);
    EXPECT_EQ(scan.m_nLength, c.nLength);
  }
}

// A TCP connection's stream: Modbus TCP cut by its length field, RTU frames
// carried over it by length and CRC, skipping what cannot begin one.
TEST(SimStreamTest, NextRequestOfEitherFramingOnAConnection) {
  struct Case {
    const char* pszWhat;
    ETransport eTransport;
    const char* pszStream;
    EFrameScan eKind;
    // Bytes to discard in front of the request; nLength counts from there, not from the start of
    // the stream. It can be above 0 with kIncomplete: in the Modbus TCP row the first 8 bytes fail
    // as an RTU read, one byte is skipped, and the rest might still become a frame. Under TCP
    // framing a bad length is reported as kGarbage with nothing skipped.
    size_t nSkip;
    size_t nLength;
  };
  const Case kCases[] = {
      {"RTU: a request", ETransport::kRtu, "01 03 00 00 00 08 44 0C 01", EFrameScan::kFrame, 0, 8},
      {"RTU: noise, then a request", ETransport::kRtu, "FF 00 13 01 03 00 00 00 08 44 0C", EFrameScan::kFrame, 3, 8},
      {"RTU: a request on its way", ETransport::kRtu, "01 03 00 00", EFrameScan::kIncomplete, 0, 0},
      {"RTU: a Modbus TCP request is no RTU frame", ETransport::kRtu, "00 01 00 00 00 06 01 03 00 00 00 08",
       EFrameScan::kIncomplete, 1, 0},
      {"TCP: a request", ETransport::kTcp, "00 01 00 00 00 06 01 03 00 00 00 08", EFrameScan::kFrame, 0, 12},
      {"TCP: a length no request can have", ETransport::kTcp, "00 01 00 00 00 01 01", EFrameScan::kGarbage, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    const SStreamRequest next = NextStreamRequest(c.eTransport, Hex(c.pszStream));
    EXPECT_EQ(next.eKind, c.eKind);
    EXPECT_EQ(next.nSkip, c.nSkip);
    EXPECT_EQ(next.nLength, c.nLength);
  }
}

// Sends one request through the whole engine, faults included, where AnswerRtu and AnswerTcp call
// the slave logic directly. The TCP-sized buffer serves both framings, and an empty result means
// that no answer is sent.
Bytes Ask(CSimEngine& engine, ETransport eTransport, const char* pszRequest, uint32_t nElapsedMs = 0) {
  Bytes response(kMaxTcpFrame);
  response.resize(engine.HandleRequest(eTransport, Hex(pszRequest), response, nElapsedMs));
  return response;
}

// With m_nDropEvery at 3, answered requests 3 and 6 go silent and the count runs on, so the
// seventh is answered again.
TEST(SimFaultTest, DropsEveryNthAnsweredRequest) {
  CFaultSettings faults;
  faults.m_nDropEvery = 3;
  CSimEngine engine(1, false, faults);
  std::vector<bool> answered;
  for (int i = 0; i < 7; ++i) {
    Ask(engine, ETransport::kRtu, "02 03 00 00 00 08 44 3F");  // not ours: never counts
    answered.push_back(!Ask(engine, ETransport::kRtu, "01 01 00 00 00 08 3D CC").empty());
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false, true}));
}

TEST(SimFaultTest, WrongAddressAndBadCrc) {
  CFaultSettings faults;
  faults.m_nWrongAddressEvery = 2;
  faults.m_nBadCrcEvery = 3;
  CSimEngine engine(1, false, faults);
  const char* pszRead = "01 01 00 00 00 08 3D CC";
  // Request 1 is a multiple of neither 2 nor 3, so it comes back unchanged and serves as the
  // reference for the altered answers below.
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "01 01 01 00 51 88");
  // Address 2 with a CRC that fits it.
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "02 01 01 00 51 CC");
  // Request 3 keeps the address and data and only has its last CRC byte inverted, 88 to 77.
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "01 01 01 00 51 77");
  // Request 4 on the same engine: the count runs across both framings, and as 4 is a multiple of 2
  // the unit in the answer becomes 2. The length stays right, so only the unit gives the fault
  // away.
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kTcp, "00 05 00 00 00 06 01 01 00 00 00 08")),
            "00 05 00 00 00 04 02 01 01 00");
}

// Every Kth answered request gets the exception, its write carried out; the
// count is the one the other faults share.
TEST(SimFaultTest, ExceptionEveryKth) {
  CFaultSettings faults;
  faults.m_nExceptionEvery = 2;
  CSimEngine engine(1, false, faults);
  const char* pszRead = "01 01 00 00 00 08 3D CC";
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "01 01 01 00 51 88");
  EXPECT_TRUE(Ask(engine, ETransport::kRtu, "02 01 00 00 00 08 3D FF").empty()) << "not ours: not counted";
  // This is the second counted request. Had the one for address 2 been counted, it would be the
  // third and get the normal answer. Code 04 comes from the settings' default, as the test has not
  // set one yet.
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "01 81 04 41 93");
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kRtu, pszRead)), "01 01 01 00 51 88");
  EXPECT_EQ(ToHex(Ask(engine, ETransport::kTcp, "00 05 00 00 00 09 01 10 00 00 00 01 02 00 2A")),
            "00 05 00 00 00 03 01 90 04");
  // The write was answered with exception 04, yet its value 0x2A must be in the map.
  EXPECT_EQ(engine.m_map.m_arrHoldingRegisters[0], 42);

  faults.m_nExceptionEvery = 1;
  faults.m_nExceptionCode = 0x0B;
  // A new engine starts its own count, and with an interval of 1 even its first answer is
  // replaced.
  CSimEngine always(1, false, faults);
  // Asking for 33 input registers would earn exception 02 by itself, so the 0B shows that the
  // fault overrides a genuine exception too.
  EXPECT_EQ(ToHex(Ask(always, ETransport::kTcp, "00 06 00 00 00 06 01 04 00 00 00 21")), "00 06 00 00 00 03 01 84 0B")
      << "an exception answer takes the fault's code";
}

// The expected values fix the scales: at 5 s register 0 holds 50 and register 1 holds 5, and the
// sine swings between 0 and 1000 over 20 s. Register 4 takes the third argument, registers 8 and
// 15 mirror holding registers 0 and 7, and register 20 keeps its starting value of 100 + 20.
TEST(SimAnimateTest, MovesInputsFromTimeAndOutputs) {
  CModbusMap map;
  map.m_arrCoils = {1, 0, 0, 1, 0, 0, 1, 0};
  map.m_arrHoldingRegisters[0] = 1234;
  map.m_arrHoldingRegisters[7] = 7;
  // 5 s: a quarter of the sine's period (its top) and half the ramp's.
  AnimateMap(map, 5000, 9);
  EXPECT_EQ(map.m_arrInputRegisters[0], 50);
  EXPECT_EQ(map.m_arrInputRegisters[1], 5);
  EXPECT_EQ(map.m_arrInputRegisters[2], 1000);
  EXPECT_EQ(map.m_arrInputRegisters[3], 2048);
  EXPECT_EQ(map.m_arrInputRegisters[4], 9);
  EXPECT_EQ(map.m_arrInputRegisters[8], 1234);
  EXPECT_EQ(map.m_arrInputRegisters[15], 7);
  EXPECT_EQ(map.m_arrInputRegisters[20], 120);
  EXPECT_EQ(map.m_arrDiscreteInputs, (std::array<uint8_t, kDiscreteInputCount>{1, 0, 0, 1, 0, 0, 1, 0}));
  // 15 s: the sine's bottom; input 7 blinks with a 1 s period.
  AnimateMap(map, 15000, 9);
  EXPECT_EQ(map.m_arrInputRegisters[2], 0);
  EXPECT_EQ(map.m_arrDiscreteInputs[7], 0);
  AnimateMap(map, 15500, 9);
  // Coil 7 is still 0 here, so this 1 comes from the clock and not from the copied outputs.
  EXPECT_EQ(map.m_arrDiscreteInputs[7], 1);
}

TEST(SimSerialSettingsTest, BuildsRawLineInTheRequestedFormat) {
  struct Case {
    uint32_t nBaud;
    const char* pszParity;
    int nDataBits;
    int nStopBits;
    // The termios speed constant, kept apart from nBaud because its numeric value need not equal
    // the baud rate.
    speed_t nSpeed;
    tcflag_t nCharacterSize;
    bool bParity;
    bool bOdd;
  };
  const Case kCases[] = {
      {9600, "NONE", 8, 1, B9600, CS8, false, false},
      {38400, "EVEN", 7, 2, B38400, CS7, true, false},
      {1200, "odd", 8, 2, B1200, CS8, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nBaud);
    SSerialLineSettings settings;
    settings.nBaudRate = c.nBaud;
    // ParseParity and BuildTermios return something that tests true on failure, so ASSERT_FALSE
    // means success. The lower-case "odd" row checks that the case of the letters does not matter.
    ASSERT_FALSE(ParseParity(c.pszParity, settings.parity));
    settings.nDataBits = static_cast<uint8_t>(c.nDataBits);
    settings.nStopBits = static_cast<uint8_t>(c.nStopBits);
    termios attributes{};
    ASSERT_FALSE(BuildTermios(settings, attributes));
    EXPECT_EQ(cfgetispeed(&attributes), c.nSpeed);
    EXPECT_EQ(cfgetospeed(&attributes), c.nSpeed);
    // CSIZE masks a field of several bits, so the masked value is compared whole; testing for
    // non-zero could not tell CS7 from CS8.
    EXPECT_EQ(attributes.c_cflag & CSIZE, c.nCharacterSize);
    EXPECT_EQ((attributes.c_cflag & PARENB) != 0, c.bParity);
    EXPECT_EQ((attributes.c_cflag & PARODD) != 0, c.bOdd);
    EXPECT_EQ((attributes.c_cflag & CSTOPB) != 0, c.nStopBits == 2);
    // Both flags are required, hence the comparison with the full pair: CREAD turns the receiver
    // on, and CLOCAL ignores the modem control lines, which a plain serial adapter may not drive.
    EXPECT_EQ(attributes.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(attributes.c_cflag & CRTSCTS, 0u);
    // Bytes must pass unchanged both ways: no echo, no line editing or signals,
    // no CR/LF translation, no software flow control, no output processing.
    EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(attributes.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
  }
}

// The good settings are accepted first and restored before each change, so a refusal can only come
// from the one field altered. 12345 has no termios speed constant, and 6 data bits are refused
// even though termios has CS6.
TEST(SimSerialSettingsTest, RefusesWhatTheLineCannotDo) {
  const SSerialLineSettings good{9600, SerialParity::None, 8, 1};
  termios attributes{};
  ASSERT_FALSE(BuildTermios(good, attributes));
  SSerialLineSettings settings = good;
  settings.nBaudRate = 12345;
  EXPECT_TRUE(BuildTermios(settings, attributes));
  settings = good;
  settings.nDataBits = 6;
  EXPECT_TRUE(BuildTermios(settings, attributes));
  settings = good;
  settings.nStopBits = 3;
  EXPECT_TRUE(BuildTermios(settings, attributes));
  SerialParity parity = SerialParity::None;
  EXPECT_TRUE(ParseParity("MARK", parity));
}

}  // namespace
