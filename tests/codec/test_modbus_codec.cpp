// The pure codec: requests from value arrays, the reason of every verdict on
// every row in both framings, decoded values, expected reply lengths and the
// texts a traffic view shows. Frames are written out by hand or built from
// the Modbus layout here, with the CRC worked out bit by bit.
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CodecFixture.h"
#include "ModbusCodec.h"

namespace {

// The row index follows the order of the scan: 0 reads AI, 1 reads AO, 2 writes AO, 3 reads DI, 4
// reads DO, 5 writes DO. The table is repeated here so the codec can be tested without the
// dialog's scanTable, but EveryReasonOnEveryRowInBothFramings passes a row from here to JudgeReply
// and the same index of scanTable to CheckReply, so the two tables must agree. nRow is not range
// checked.
constexpr ScanRequest TableRow(int nRow, uint8_t nAddress = 1) {
  constexpr ScanRequest kRows[] = {{0, 0x04, 0, 0, 32}, {0, 0x03, 0, 0, 8}, {0, 0x10, 0, 0, 8},
                                   {0, 0x02, 0, 0, 8},  {0, 0x01, 0, 0, 8}, {0, 0x0F, 0, 0, 8}};
  ScanRequest row = kRows[nRow];
  row.slaveAddress = nAddress;
  return row;
}

std::string Encode(const ScanRequest& row, Framing framing, uint16_t nTransaction,
                   const std::vector<uint16_t>& values) {
  uint8_t out[64];
  // The fill makes a byte the encoder counts but never writes show up as EE in the text. The
  // longest frame encoded through this helper is 29 bytes, well inside the 64.
  std::memset(out, 0xEE, sizeof out);
  const uint16_t n = EncodeRequest(row, framing, nTransaction, values, out);
  return ToHex(Bytes(out, out + n));
}

const char* FramingName(Framing framing) { return framing == Framing::Rtu ? "RTU" : "TCP"; }

// A reply in the given framing around a PDU (slave address onward).
Bytes Framed(Framing framing, const Bytes& pdu) {
  // WithCrc appends two bytes to the PDU; the TCP form puts six in front instead, so the same
  // reply is four bytes longer over TCP.
  if (framing == Framing::Rtu) return WithCrc(pdu);
  const size_t n = pdu.size();
  // The length field counts from the slave address on, high byte first: a six byte echo gets 12 34
  // 00 00 00 06 in front. The transaction id is fixed, which does no harm here because JudgeReply
  // is given no id to compare it with.
  return Concat({Hex("12 34 00 00"), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)}, pdu});
}

// The normal reply PDU to a row: read data counting up from 0x81, or the echo.
Bytes NormalPdu(const ScanRequest& row) {
  Bytes pdu{row.slaveAddress, row.functionCode};
  // A write is answered with its start address and quantity only, without a byte count or data.
  if (row.functionCode == 0x0F || row.functionCode == 0x10) {
    for (uint16_t word : {row.startAddress, row.quantity}) {
      pdu.push_back(static_cast<uint8_t>(word >> 8));
      pdu.push_back(static_cast<uint8_t>(word & 0xFF));
    }
    return pdu;
  }
  // Codes 01 and 02 pack eight items into a byte, rounded up, so 8 coils need (8 + 7) / 8 = 1
  // byte; registers take two bytes each, so the 32 inputs of row 0 need 64.
  const bool bBits = row.functionCode <= 0x02;
  const size_t nData = bBits ? (row.quantity + 7u) / 8 : 2u * row.quantity;
  pdu.push_back(static_cast<uint8_t>(nData));
  for (size_t i = 0; i < nData; ++i) pdu.push_back(static_cast<uint8_t>(0x81 + i));
  return pdu;
}

bool IsRead(int nRow) { return nRow != 2 && nRow != 5; }

}  // namespace

TEST(ModbusCodec, RequestsFromValueArrays) {
  const std::vector<uint16_t> kAo = {1000, 2000, 0, 0, 0, 0, 0, 0};
  const std::vector<uint16_t> kDo = {1, 0, 1, 1, 0, 0, 0, 1};
  // 1000 is 03 E8 and 2000 is 07 D0, high byte first; the 10 before them is the byte count, 8
  // registers of 2 bytes.
  EXPECT_EQ(Encode(TableRow(2), Framing::Rtu, 0, kAo),
            "01 10 00 00 00 08 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 88 24");
  // The first coil is the lowest bit: coils 0, 2, 3 and 7 are on, which gives 1 + 4 + 8 + 128 =
  // 0x8D.
  EXPECT_EQ(Encode(TableRow(5), Framing::Rtu, 0, kDo), "01 0F 00 00 00 08 01 8D 3E F0");
  EXPECT_EQ(Encode(TableRow(0), Framing::Rtu, 0, {}), "01 04 00 00 00 20 F1 D2");
  EXPECT_EQ(Encode(TableRow(0), Framing::Tcp, 0x0102, {}), "01 02 00 00 00 06 01 04 00 00 00 20");
  EXPECT_EQ(Encode(TableRow(5, 0x11), Framing::Tcp, 0xFFFF, kDo), "FF FF 00 00 00 08 11 0F 00 00 00 08 01 8D");
  // Any non-zero coil value is on; a read ignores values; missing values are 0.
  EXPECT_EQ(Encode(TableRow(5), Framing::Tcp, 0, {2, 0x8000, 0xFFFF}), "00 00 00 00 00 08 01 0F 00 00 00 08 01 07");
  EXPECT_EQ(Encode(TableRow(1), Framing::Tcp, 0, kAo), "00 00 00 00 00 06 01 03 00 00 00 08");
  // One value for eight registers still makes a full frame: the length field 0x17 is 23, seven
  // bytes up to the byte count plus 16 of data.
  EXPECT_EQ(Encode(TableRow(2), Framing::Tcp, 0, {0xFFFF}),
            "00 00 00 00 00 17 01 10 00 00 00 08 10 FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Coils beyond eight open a second data byte, cleared.
  const ScanRequest nineCoils{1, 0x0F, 0, 0x0100, 9};
  EXPECT_EQ(Encode(nineCoils, Framing::Tcp, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}),
            "00 00 00 00 00 09 01 0F 01 00 00 09 02 00 01");
}

TEST(ModbusCodec, FrameLengthsAndTooSmallBuffers) {
  // RTU adds up as address, function, start and quantity (6 bytes) plus a CRC of 2, which makes 8.
  // A write also carries a byte count and its data: 8 + 1 + 16 = 25 for the registers, 8 + 1 + 1 =
  // 10 for the coils.
  const uint16_t kRtu[] = {8, 8, 25, 8, 8, 10};
  const uint16_t kTcp[] = {12, 12, 29, 12, 12, 14};
  for (int nRow = 0; nRow < 6; ++nRow) {
    SCOPED_TRACE(nRow);
    EXPECT_EQ(RequestFrameLength(TableRow(nRow), Framing::Rtu), kRtu[nRow]);
    EXPECT_EQ(RequestFrameLength(TableRow(nRow), Framing::Tcp), kTcp[nRow]);
    // The PDU length here includes the slave address, so it is the RTU length without the CRC.
    EXPECT_EQ(RequestPduLength(TableRow(nRow)), kRtu[nRow] - 2);
    for (Framing framing : {Framing::Rtu, Framing::Tcp}) {
      const uint16_t nLength = RequestFrameLength(TableRow(nRow), framing);
      // One byte more than the frame needs, as a guard that must still hold 0xEE afterwards.
      std::vector<uint8_t> out(nLength + 1u, 0xEE);
      // A buffer one byte too small yields length 0, not a frame cut short.
      EXPECT_EQ(EncodeRequest(TableRow(nRow), framing, 0, {}, std::span(out).first(nLength - 1u)), 0);
      EXPECT_EQ(EncodeRequest(TableRow(nRow), framing, 0, {}, out), nLength);
      EXPECT_EQ(out[nLength], 0xEE) << "wrote past the frame";
    }
  }
}

TEST(ModbusCodec, ExpectedReplyLengths) {
  struct Case {
    ScanRequest row;
    uint16_t nRtu, nTcp;
  };
  // A read reply is its data plus 5 bytes over RTU or 9 over TCP: row 0 gives 64 + 5 = 69 and 64 +
  // 9 = 73. The byte count is a single byte, so 2040 bits (255 bytes) and 127 registers (254
  // bytes) are the last that fit.
  const Case kCases[] = {
      {TableRow(0), 69, 73},
      {TableRow(1), 21, 25},
      {TableRow(2), 8, 12},
      {TableRow(3), 6, 10},
      {TableRow(4), 6, 10},
      {TableRow(5), 8, 12},
      {{1, 0x01, 0, 0, 2040}, 260, 264},  // the most bits a one-byte count announces
      {{1, 0x01, 0, 0, 2041}, 0, 0},      // more than that: no normal reply exists
      {{1, 0x03, 0, 0, 127}, 259, 263},   // likewise for registers
      {{1, 0x03, 0, 0, 128}, 0, 0},
      {{1, 0x05, 0, 0, 1}, 0, 0},  // a code the scan does not know
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.row.functionCode) + "/" + std::to_string(c.row.quantity));
    EXPECT_EQ(ExpectedReplyLengths(c.row, Framing::Rtu).nNormal, c.nRtu);
    EXPECT_EQ(ExpectedReplyLengths(c.row, Framing::Tcp).nNormal, c.nTcp);
    // The exception length does not depend on the row: it holds even where the normal length is 0.
    EXPECT_EQ(ExpectedReplyLengths(c.row, Framing::Rtu).nException, 5);
    EXPECT_EQ(ExpectedReplyLengths(c.row, Framing::Tcp).nException, 9);
  }
}

// Every verdict on every row of the table in both framings, against the
// boolean of the dialog's reply check and the reply lengths: a reply of the
// expected normal length is good, an exception of the expected exception
// length is an exception.
TEST_F(CodecTest, EveryReasonOnEveryRowInBothFramings) {
  struct Case {
    const char* pszName;
    Bytes reply;
    ReplyReason reason;
    uint8_t nException = 0;
  };
  for (Framing framing : {Framing::Rtu, Framing::Tcp}) {
    // CheckReply takes no framing argument, so the global mode has to match the framing handed to
    // JudgeReply, or the two would judge the same bytes by different layouts.
    g_channelMode = framing == Framing::Rtu ? ChannelMode::Serial : ChannelMode::TcpClient;
    const bool bRtu = framing == Framing::Rtu;
    for (int nRow = 0; nRow < kScanRows; ++nRow) {
      const ScanRequest row = TableRow(nRow);
      const Bytes normal = NormalPdu(row);
      const Bytes exception{1, static_cast<uint8_t>(row.functionCode | 0x80), 0x02};
      // Row 0 gets the answer to row 1 and every other row the answer to row 0, so the function
      // code always differs from the one asked for.
      Bytes otherFunction = NormalPdu(TableRow(nRow == 0 ? 1 : 0));
      Bytes fromTwo = normal;
      fromTwo[0] = 2;
      Bytes badCrc = Framed(framing, normal);
      // Over RTU this byte belongs to the CRC. Over TCP it is the last data byte or, for a write,
      // the low byte of the echoed quantity.
      badCrc.back() ^= 0x01;
      const Bytes framedNormal = Framed(framing, normal);

      std::vector<Case> cases = {
          {"normal reply", framedNormal, ReplyReason::Good},
          {"nothing", {}, ReplyReason::NoReply},
          {"one byte short of the minimum", Bytes(framedNormal.begin(), framedNormal.begin() + (bRtu ? 3 : 9)),
           ReplyReason::TooShort},
          {"from address 2", Framed(framing, fromTwo), ReplyReason::WrongAddress},
          {"reply of another function", Framed(framing, otherFunction), ReplyReason::OtherFunction},
          // Five bytes pass over RTU; nine are under the TCP minimum, yet named.
          {"exception 02", Framed(framing, exception), bRtu ? ReplyReason::Exception : ReplyReason::TooShort, 2},
          {"exception 02 with a byte more", Framed(framing, Concat({exception, Hex("00")})), ReplyReason::Exception, 2},
      };
      if (bRtu) {
        cases.push_back({"last CRC bit flipped", badCrc, ReplyReason::WrongCrc});
      } else {
        // Over TCP a changed last byte is data: a read still fits and shows it.
        cases.push_back({"last byte changed", badCrc, ReplyReason::Good});
      }
      if (IsRead(nRow)) {
        Bytes countTooHigh = normal;
        // The count no longer fits the quantity asked for, and fewer bytes follow than it
        // announces. The mismatch is the reason expected, not CutShort; that one is for a correct
        // count with data missing.
        countTooHigh[2] = static_cast<uint8_t>(countTooHigh[2] + 2);
        const Bytes cutShort(normal.begin(), normal.end() - 1);
        cases.push_back({"byte count too high", Framed(framing, countTooHigh), ReplyReason::ByteCountMismatch});
        // Over TCP one data byte fewer leaves the bit reads under ten bytes.
        const bool bUnderMinimum = !bRtu && cutShort.size() < 4;
        cases.push_back({"last data byte missing", Framed(framing, cutShort),
                         bUnderMinimum ? ReplyReason::TooShort : ReplyReason::CutShort});
      } else {
        Bytes otherEcho = normal;
        // The quantity in the echo becomes 1 instead of 8 and the reply still counts as good: an
        // echo is not compared with what was written.
        otherEcho[5] = 0x01;
        cases.push_back({"echo of another quantity", Framed(framing, otherEcho), ReplyReason::Good});
      }

      const SReplyLengths lengths = ExpectedReplyLengths(row, framing);
      EXPECT_EQ(framedNormal.size(), lengths.nNormal);
      EXPECT_EQ(Framed(framing, exception).size(), lengths.nException);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FramingName(framing)) + " row " + std::to_string(nRow + 1) + ": " + c.pszName);
        const SReplyVerdict verdict = JudgeReply(c.reply, row, 1, framing);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.nExceptionCode, c.nException);
        uint8_t buffer[1024] = {};
        std::copy(c.reply.begin(), c.reply.end(), buffer);
        // CheckReply returns true for a reply it rejects, hence the negation.
        EXPECT_EQ(CheckReply(buffer, static_cast<uint16_t>(c.reply.size()), scanTable[nRow], m_dialog),
                  !IsGoodReply(c.reason));
      }
    }
  }
}

TEST(ModbusCodec, GoodReasonsAsTheScanCountsThem) {
  const std::set<ReplyReason> kGood = {ReplyReason::Good, ReplyReason::Exception, ReplyReason::OtherFunction,
                                       ReplyReason::ByteCountMismatch};
  std::set<std::string> texts;
  // Walking the numbers up to kReplyReasonCount relies on the reasons being numbered from 0
  // without gaps. A new reason needs a text of its own, and an entry in kGood if the scan is to
  // count it as good.
  for (int n = 0; n < kReplyReasonCount; ++n) {
    const ReplyReason reason = static_cast<ReplyReason>(n);
    EXPECT_EQ(IsGoodReply(reason), kGood.count(reason) == 1) << n;
    const std::string text = ReplyReasonText(reason);
    EXPECT_TRUE(texts.insert(text).second) << "two reasons read " << text;
    EXPECT_NE(text, "?");
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(ModbusCodec, ReplyPduView) {
  const Bytes rtu = Hex("01 01 01 8D 91 ED");
  EXPECT_EQ(ToHex(Bytes(ReplyPdu(rtu, Framing::Rtu).begin(), ReplyPdu(rtu, Framing::Rtu).end())), "01 01 01 8D");
  const Bytes tcp = Hex("00 07 00 00 00 04 01 01 01 8D");
  EXPECT_EQ(ToHex(Bytes(ReplyPdu(tcp, Framing::Tcp).begin(), ReplyPdu(tcp, Framing::Tcp).end())), "01 01 01 8D");
  // Frames under the minimum, 4 bytes over RTU and 10 over TCP, give an empty view. The nine byte
  // TCP exception below is one of them, although JudgeReply still reports its code.
  EXPECT_TRUE(ReplyPdu(Hex("01 01 01"), Framing::Rtu).empty());
  EXPECT_TRUE(ReplyPdu(Hex("00 07 00 00 00 03 01 81 01"), Framing::Tcp).empty());
}

TEST(ModbusCodec, DecodedValues) {
  struct Case {
    const char* pszName;
    ScanRequest row;
    const char* pszPdu;
    std::vector<uint16_t> values;
  };
  // An empty list means nothing was decoded. An odd register count of 17 still gives the eight
  // registers that its 16 data bytes hold, while a count of 2 for eight coils gives none. With
  // eleven bits the second byte, 05, supplies items 8 and 10.
  const Case kCases[] = {
      {"coils", TableRow(4), "01 01 01 8D", {1, 0, 1, 1, 0, 0, 0, 1}},
      {"discrete inputs", TableRow(3), "01 02 01 05", {1, 0, 1, 0, 0, 0, 0, 0}},
      {"holding registers",
       TableRow(1),
       "01 03 10 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 FF FF",
       {1000, 0, 0, 0, 0, 0, 0, 65535}},
      {"byte count 17",
       TableRow(1),
       "01 03 11 00 01 00 02 00 03 00 04 00 05 00 06 00 07 80 00",
       {1, 2, 3, 4, 5, 6, 7, 32768}},
      {"eleven bits", {1, 0x02, 0, 0, 11}, "01 02 02 FF 05", {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
      {"byte count does not fit", TableRow(4), "01 01 02 FF FF", {}},
      {"data cut short", TableRow(1), "01 03 10 03 E8", {}},
      {"no byte count", TableRow(4), "01 01", {}},
      {"exception", TableRow(0), "01 84 02", {}},
      {"write echo", TableRow(2), "01 10 00 00 00 08", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    std::array<uint16_t, 40> values;
    values.fill(0xEEEE);
    const Bytes pdu = Hex(c.pszPdu);
    const size_t n = DecodeReadValues(c.row, pdu, values);
    EXPECT_EQ(std::vector<uint16_t>(values.begin(), values.begin() + static_cast<long>(n)), c.values);
    // The slot after the last item must keep its fill; where nothing is decoded that is the very
    // first slot. The array therefore has to be larger than the longest case.
    EXPECT_EQ(values[n], 0xEEEE) << "wrote past the items";
  }
  // Too little room for the items: nothing decoded.
  std::array<uint16_t, 7> small{};
  EXPECT_EQ(DecodeReadValues(TableRow(4), Hex("01 01 01 8D"), small), 0u);
}

TEST(ModbusCodec, ExceptionNamesAndVerdictTexts) {
  const std::pair<uint8_t, const char*> kNames[] = {
      {0x01, "illegal function"},
      {0x02, "illegal data address"},
      {0x03, "illegal data value"},
      {0x04, "server device failure"},
      {0x05, "acknowledge"},
      {0x06, "server device busy"},
      {0x08, "memory parity error"},
      {0x0A, "gateway path unavailable"},
      {0x0B, "gateway target device failed to respond"},
  };
  for (const auto& [nCode, pszName] : kNames) {
    ASSERT_NE(ExceptionName(nCode), nullptr) << int{nCode};
    EXPECT_STREQ(ExceptionName(nCode), pszName);
  }
  // Codes without a name give nullptr, and the verdict text then shows the number alone, as in
  // "exception 42" below.
  for (uint8_t nCode : {0x00, 0x07, 0x09, 0x0C, 0x80, 0xFF}) EXPECT_EQ(ExceptionName(nCode), nullptr) << int{nCode};

  struct Case {
    SReplyVerdict verdict;
    const char* pszText;
  };
  // A too short reply may still carry an exception code, which is then added in brackets; code 0
  // means there is none to show.
  const Case kCases[] = {
      {{ReplyReason::Exception, 0x02}, "exception 02 illegal data address"},
      {{ReplyReason::Exception, 0x0B}, "exception 0B gateway target device failed to respond"},
      {{ReplyReason::Exception, 0x42}, "exception 42"},
      {{ReplyReason::TooShort, 0x04}, "too short (exception 04 server device failure)"},
      {{ReplyReason::TooShort, 0}, "too short"},
      {{ReplyReason::WrongCrc, 0}, "wrong CRC"},
      {{ReplyReason::StaleReply, 0}, "stale reply discarded"},
  };
  for (const Case& c : kCases) {
    char szText[80];
    EXPECT_EQ(FormatReplyVerdict(szText, sizeof szText, c.verdict), std::strlen(c.pszText));
    EXPECT_STREQ(szText, c.pszText);
  }
  char szSmall[8];
  std::memset(szSmall, 'z', sizeof szSmall);
  // The size passed includes the terminator, so 6 leaves room for five characters, and the return
  // value counts what was written, not the length of the full text. The buffer is really 8 bytes,
  // which lets the last check see a write past the stated size.
  EXPECT_EQ(FormatReplyVerdict(szSmall, 6, {ReplyReason::Exception, 2}), 5u);
  EXPECT_STREQ(szSmall, "excep");
  EXPECT_EQ(szSmall[6], 'z');
}
