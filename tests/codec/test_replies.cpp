// Judging replies and showing what they carry, with the reason of each verdict. Replies are written out by
// hand (or with a CRC worked out bit by bit) and handed over in a zeroed
// 1024-byte buffer, as the channel delivers them.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CodecFixture.h"

namespace {

// Decoded values are decimal digits, so a field that still shows this text was not written.
constexpr const char* kUntouched = "-";

// The replies the scan counts as good: besides a fitting one, those that show
// nothing but are not a failed exchange.
bool CountsAsGood(ReplyReason reason) {
  // A reply that was cut short is left out on purpose: its CRC may be right, but data is missing,
  // so it counts as a failed exchange.
  return reason == ReplyReason::Good || reason == ReplyReason::Exception || reason == ReplyReason::OtherFunction ||
         reason == ReplyReason::ByteCountMismatch;
}

// nRow picks the request in scanTable that the reply is judged against. A case without shown and
// texts expects that no field changes.
struct ReplyCase {
  const char* pszName;
  int nRow;
  Bytes reply;
  ReplyReason reason;
  FieldGroup shown{0, 0};            // the group the reply writes, if any
  std::vector<std::string> texts{};  // what it shows there
};

// Over a serial line: every rule of the reply check and the decoder.
std::vector<ReplyCase> RtuCases() {
  Bytes inputRegisters = Hex("01 04 40");
  std::vector<std::string> inputTexts;
  for (unsigned i = 0; i < 32; ++i) {
    // Each register gets its own value, so a swapped or skipped one shows up. The largest is 31 *
    // 2111 = 65441, so the mask cuts nothing off.
    const unsigned nValue = (i * 2111u) & 0xFFFF;
    inputRegisters.push_back(static_cast<uint8_t>(nValue >> 8));
    inputRegisters.push_back(static_cast<uint8_t>(nValue & 0xFF));
    inputTexts.push_back(std::to_string(nValue));
  }
  Bytes inputRegisters65 = inputRegisters;
  // An odd count of 65 covers all 32 registers and one byte more. The reply is still good, and the
  // extra 0x77 must not change any text.
  inputRegisters65[2] = 65;
  inputRegisters65.push_back(0x77);

  // Bits are shown from the lowest up: 0x8D is 1000 1101, so the first coil field shows 1, the
  // second 0 and the last 1. A register reply may announce a byte too many (17 for 8 registers)
  // but not too few (15), while for 8 coils both 0 and 2 are refused. WithCrc gives malformed
  // replies a correct CRC, so that the verdict comes from the rule under test and not from the
  // checksum.
  return {
      {"coils",
       kReadDo,
       Hex("01 01 01 8D 91 ED"),
       ReplyReason::Good,
       kDoFields,
       {"1", "0", "1", "1", "0", "0", "0", "1"}},
      {"discrete inputs",
       kReadDi,
       Hex("01 02 01 05 61 8B"),
       ReplyReason::Good,
       kDiFields,
       {"1", "0", "1", "0", "0", "0", "0", "0"}},
      {"holding registers",
       kReadAo,
       Hex("01 03 10 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 4D 56"),
       ReplyReason::Good,
       kAoFields,
       {"1000", "0", "0", "0", "0", "0", "0", "65535"}},
      {"input registers", kReadAi, WithCrc(inputRegisters), ReplyReason::Good, kAiFields, inputTexts},
      {"input registers, byte count 65", kReadAi, WithCrc(inputRegisters65), ReplyReason::Good, kAiFields, inputTexts},
      {"holding registers, byte count 17",
       kReadAo,
       WithCrc(Hex("01 03 11 00 01 00 02 00 03 00 04 00 05 00 06 00 07 80 00 AA")),
       ReplyReason::Good,
       kAoFields,
       {"1", "2", "3", "4", "5", "6", "7", "32768"}},
      {"input registers, byte count 2", kReadAi, WithCrc(Hex("01 04 02 00 05")), ReplyReason::ByteCountMismatch},
      {"holding registers, byte count 15", kReadAo,
       WithCrc(Hex("01 03 0F 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00")), ReplyReason::ByteCountMismatch},
      {"coils, byte count 2", kReadDo, WithCrc(Hex("01 01 02 FF FF")), ReplyReason::ByteCountMismatch},
      {"coils, byte count 0", kReadDo, WithCrc(Hex("01 01 00")), ReplyReason::ByteCountMismatch},
      {"exception", kReadAi, Hex("01 84 02 C2 C1"), ReplyReason::Exception},
      {"reply of another function", kReadAi, Hex("01 03 10 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 4D 56"),
       ReplyReason::OtherFunction},
      {"register write echo", kWriteAo, Hex("01 10 00 00 00 08 C1 CF"), ReplyReason::Good},
      {"coil write echo", kWriteDo, WithCrc(Hex("01 0F 00 00 00 08")), ReplyReason::Good},
      {"echo with other start and quantity", kWriteDo, WithCrc(Hex("01 0F 00 10 00 01")), ReplyReason::Good},
      {"nothing received", kReadDo, Hex(""), ReplyReason::NoReply},
      {"three bytes", kReadDo, Hex("01 01 01"), ReplyReason::TooShort},
      {"slave address 2", kReadDo, WithCrc(Hex("02 01 01 8D")), ReplyReason::WrongAddress},
      {"slave address 0", kReadDo, WithCrc(Hex("00 01 01 8D")), ReplyReason::WrongAddress},
      {"CRC byte changed", kReadDo, Hex("01 01 01 8D 91 EC"), ReplyReason::WrongCrc},
      {"data byte changed", kReadDo, Hex("01 01 01 8C 91 ED"), ReplyReason::WrongCrc},
      {"CRC bytes swapped", kReadDo, Hex("01 01 01 8D ED 91"), ReplyReason::WrongCrc},
      // Read replies whose data did not all arrive, though their CRC is right.
      {"register data missing", kReadAo, WithCrc(Hex("01 03 10")), ReplyReason::CutShort},
      {"register data cut short", kReadAi, WithCrc(Hex("01 04 40 00 01 00 02 00 03")), ReplyReason::CutShort},
      {"coil data missing", kReadDo, WithCrc(Hex("01 01 01")), ReplyReason::CutShort},
  };
}

Bytes Mbap(const char* pszHeader, const char* pszPdu) { return Concat({Hex(pszHeader), Hex(pszPdu)}); }

// Over Modbus TCP. The MBAP header is not examined; the count rule differs.
std::vector<ReplyCase> TcpCases() {
  // An exception of 9 bytes is too short to be judged by its content, and the same one padded to
  // 10 is recognised; a coil reply has exactly 6 + 4 = 10. Bytes after the announced data are
  // ignored, but the data must be complete: 16 register bytes need 6 + 3 + 16 = 25 bytes in all,
  // and 24 are cut short.
  return {
      {"coils",
       kReadDo,
       Mbap("00 00 00 00 00 04", "01 01 01 8D"),
       ReplyReason::Good,
       kDoFields,
       {"1", "0", "1", "1", "0", "0", "0", "1"}},
      {"any transaction, protocol and length",
       kReadDo,
       Mbap("AB CD 12 34 FF FF", "01 01 01 8D"),
       ReplyReason::Good,
       kDoFields,
       {"1", "0", "1", "1", "0", "0", "0", "1"}},
      {"discrete inputs",
       kReadDi,
       Mbap("00 01 00 00 00 04", "01 02 01 05"),
       ReplyReason::Good,
       kDiFields,
       {"1", "0", "1", "0", "0", "0", "0", "0"}},
      {"holding registers",
       kReadAo,
       Mbap("00 02 00 00 00 13", "01 03 10 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"),
       ReplyReason::Good,
       kAoFields,
       {"1000", "0", "0", "0", "0", "0", "0", "65535"}},
      {"trailing bytes",
       kReadDo,
       Mbap("00 00 00 00 00 04", "01 01 01 8D 91 ED"),
       ReplyReason::Good,
       kDoFields,
       {"1", "0", "1", "1", "0", "0", "0", "1"}},
      {"register write echo", kWriteAo, Mbap("00 03 00 00 00 06", "01 10 00 00 00 08"), ReplyReason::Good},
      {"coil write echo", kWriteDo, Mbap("00 03 00 00 00 06", "01 0F 00 00 00 08"), ReplyReason::Good},
      {"exception padded to 10 bytes", kReadAo, Mbap("00 00 00 00 00 04", "01 83 02 00"), ReplyReason::Exception},
      {"reply of another function", kReadAi, Mbap("00 00 00 00 00 04", "01 01 01 8D"), ReplyReason::OtherFunction},
      {"byte count does not fit", kReadAi, Mbap("00 00 00 00 00 05", "01 04 02 00 05"), ReplyReason::ByteCountMismatch},
      {"nothing received", kReadDo, Hex(""), ReplyReason::NoReply},
      {"exception, 9 bytes", kReadAi, Mbap("00 00 00 00 00 03", "01 84 02"), ReplyReason::TooShort},
      {"coil reply cut to 9 bytes", kReadDo, Mbap("00 00 00 00 00 04", "01 01 01"), ReplyReason::TooShort},
      {"unit identifier 2", kReadDo, Mbap("00 00 00 00 00 04", "02 01 01 8D"), ReplyReason::WrongAddress},
      {"register data cut short", kReadAo, Mbap("00 00 00 00 00 13", "01 03 10 03"), ReplyReason::CutShort},
      {"register data one byte short", kReadAo,
       Mbap("00 00 00 00 00 13", "01 03 10 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 FF"), ReplyReason::CutShort},
  };
}

// Between cases one rule holds: every known field shows kUntouched when Expect starts. SetUp
// establishes it and Expect restores it, so a whole table of cases can run on one dialog.
class ReplyTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    for (const FieldGroup& group : kAllGroups)
      for (int i = 0; i < group.nCount; ++i) m_host.SetItemText(group.nFirst + i, kUntouched);
  }

  // Checks a reply and every field the codec knows: the shown group holds the
  // texts, everything else kept its text.
  void Expect(const ReplyCase& c, int nCount = -1) {
    SCOPED_TRACE(c.pszName);
    // Bytes after the reply are zero, so a decoder that read past a short reply would put 0 in
    // place of the marker and fail the comparison.
    uint8_t buffer[1024] = {};
    std::copy(c.reply.begin(), c.reply.end(), buffer);
    // A negative count means the reply's real length. Zero cannot serve for that, because a
    // receive count of 0 over a filled buffer is a case of its own.
    const uint16_t n = static_cast<uint16_t>(nCount < 0 ? c.reply.size() : static_cast<size_t>(nCount));
    // The address and the framing come from the current settings, so a test sets g_moduleAddress
    // and g_channelMode before it calls Expect.
    EXPECT_EQ(JudgeReply({buffer, n}, scanTable[c.nRow], g_moduleAddress, ChannelFraming()).reason, c.reason);
    // CheckReply returns true for a bad reply, hence the negation.
    EXPECT_EQ(CheckReply(buffer, n, scanTable[c.nRow], m_dialog), !CountsAsGood(c.reason));
    for (const FieldGroup& group : kAllGroups) {
      std::vector<std::string> expected(static_cast<size_t>(group.nCount), kUntouched);
      // The count test keeps the default group {0, 0} from ever matching.
      if (group.nFirst == c.shown.nFirst && c.shown.nCount > 0) expected = c.texts;
      EXPECT_EQ(Fields(group), expected) << "fields from " << group.nFirst;
      SetFields(group.nFirst, std::vector<std::string>(static_cast<size_t>(group.nCount), kUntouched));
    }
  }
};

}  // namespace

// Neither mode nor address is set here, so these cases need the fixture to start with serial
// framing and module address 1.
TEST_F(ReplyTest, RtuReplies) {
  for (const ReplyCase& c : RtuCases()) Expect(c);
}

TEST_F(ReplyTest, TcpRepliesInBothTcpModes) {
  for (ChannelMode mode : {ChannelMode::TcpClient, ChannelMode::TcpServer}) {
    g_channelMode = mode;
    for (const ReplyCase& c : TcpCases()) Expect(c);
  }
}

TEST_F(ReplyTest, TimedOutReceiveIsBadWhateverTheBufferHolds) {
  // A receive that delivered nothing counts 0, even over an old reply.
  Expect({"serial", kReadDo, Hex("01 01 01 8D 91 ED"), ReplyReason::NoReply}, 0);
  g_channelMode = ChannelMode::TcpClient;
  Expect({"tcp", kReadDo, Mbap("00 00 00 00 00 04", "01 01 01 8D"), ReplyReason::NoReply}, 0);
  // The unit identifier in the zeroed buffer would now match the module address, so the count of 0
  // has to decide.
  g_moduleAddress = 0;
  Expect({"tcp, module address 0", kReadDo, Hex(""), ReplyReason::NoReply}, 0);
}

TEST_F(ReplyTest, OtherModuleAddress) {
  g_moduleAddress = 247;
  Expect({"from 247",
          kReadDo,
          WithCrc(Hex("F7 01 01 01")),
          ReplyReason::Good,
          kDoFields,
          {"1", "0", "0", "0", "0", "0", "0", "0"}});
  Expect({"from 1", kReadDo, Hex("01 01 01 8D 91 ED"), ReplyReason::WrongAddress});
  g_channelMode = ChannelMode::TcpServer;
  // 0x80 sets bit 7 alone, so only the eighth field shows 1.
  Expect({"tcp from 247",
          kReadDo,
          Mbap("00 00 00 00 00 04", "F7 01 01 80"),
          ReplyReason::Good,
          kDoFields,
          {"0", "0", "0", "0", "0", "0", "0", "1"}});
  Expect({"tcp from 1", kReadDo, Mbap("00 00 00 00 00 04", "01 01 01 80"), ReplyReason::WrongAddress});
}

TEST_F(ReplyTest, FieldBaseShiftsTheFieldsAndWrapsAt16Bits) {
  // The request covers four coils, and its fields start at the third one of the group. 0xF5 is
  // 1111 0101: its low bits 1, 0, 1, 0 fill fields 2 to 5, and the upper four ones are left out.
  const ScanRequest coils{1, 0x01, 2, 0, 4};
  DecodeReply(coils, Hex("01 01 01 F5").data(), m_dialog);
  EXPECT_EQ(Fields(kDoFields), (std::vector<std::string>{"-", "-", "1", "0", "1", "0", "-", "-"}));

  // With base 0xFFFF the first register goes to offset 65535. The second would be at 65536, which
  // wraps to 0 in 16 bits, so its 11 lands in the first field of the group.
  const ScanRequest registers{1, 0x03, 0xFFFF, 0, 2};
  DecodeReply(registers, Hex("01 03 04 00 0A 00 0B").data(), m_dialog);
  EXPECT_EQ(m_host.Text(IDC_AO0 + 0xFFFF), "10");
  EXPECT_EQ(m_host.Text(IDC_AO0), "11");
}

TEST(FormatDecimal16, LowSixteenBitsWithoutLeadingZeros) {
  const std::map<uint32_t, std::string> kCases = {
      {0, "0"},     {7, "7"},     {10, "10"},      {12345, "12345"},      {65535, "65535"},
      {65536, "0"}, {65537, "1"}, {70000, "4464"}, {0xFFFFFFFF, "65535"}, {100000, "34464"},
  };
  for (const auto& [nValue, strText] : kCases) {
    // The longest text is five digits and a terminator, six bytes, so at least two filler bytes
    // are left to show an overrun.
    char szText[8];
    std::memset(szText, 'z', sizeof szText);
    FormatDecimal16(szText, nValue);
    EXPECT_EQ(std::string(szText), strText) << nValue;
    EXPECT_EQ(std::string(szText + strText.size() + 1, 7 - strText.size()), std::string(7 - strText.size(), 'z'))
        << "wrote past the text of " << nValue;
  }
}
