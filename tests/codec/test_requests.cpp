// Request frames of the scan table, the set values of the write requests and
// the Modbus TCP transaction identifier. Expected frames are written out by
// hand; their CRCs were worked out bit by bit.
#include <string>
#include <vector>

#include "CodecFixture.h"

namespace {

// A register write has 7 bytes in front of its data (address, function, start, quantity and byte
// count) and then 16 data bytes. RTU adds 2 CRC bytes, while TCP puts the length 7 + 16 = 0x17 in
// its header.
struct FrameCase {
  int nRow;
  const char* pszFrame;
};

// Module address 1, set and read-back fields empty (as before the module has
// answered anything): the writes carry zeros.
const FrameCase kRtuFrames[] = {
    {kReadAi, "01 04 00 00 00 20 F1 D2"},
    {kReadAo, "01 03 00 00 00 08 44 0C"},
    {kWriteAo, "01 10 00 00 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 19 CD"},
    {kReadDi, "01 02 00 00 00 08 79 CC"},
    {kReadDo, "01 01 00 00 00 08 3D CC"},
    {kWriteDo, "01 0F 00 00 00 08 01 00 FE 95"},
};

// The same cycle over Modbus TCP from the first transaction on.
const FrameCase kTcpFrames[] = {
    {kReadAi, "00 00 00 00 00 06 01 04 00 00 00 20"},
    {kReadAo, "00 01 00 00 00 06 01 03 00 00 00 08"},
    {kWriteAo, "00 02 00 00 00 17 01 10 00 00 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {kReadDi, "00 03 00 00 00 06 01 02 00 00 00 08"},
    {kReadDo, "00 04 00 00 00 06 01 01 00 00 00 08"},
    {kWriteDo, "00 05 00 00 00 08 01 0F 00 00 00 08 01 00"},
};

}  // namespace

TEST_F(CodecTest, EveryRowOverRtu) {
  for (const FrameCase& c : kRtuFrames) {
    SCOPED_TRACE("row " + std::to_string(c.nRow + 1));
    EXPECT_EQ(ToHex(Build(c.nRow)), ToHex(Hex(c.pszFrame)));
  }
  EXPECT_EQ(g_transactionId, 0) << "RTU frames take no transaction identifier";
}

TEST_F(CodecTest, EveryRowOverTcpInBothTcpModes) {
  for (ChannelMode mode : {ChannelMode::TcpClient, ChannelMode::TcpServer}) {
    g_channelMode = mode;
    // The expected frames carry identifiers 0 to 5, so the second mode would start at 6 without
    // this reset. The order of kTcpFrames matters for the same reason.
    g_transactionId = 0;
    for (const FrameCase& c : kTcpFrames) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " row " + std::to_string(c.nRow + 1));
      EXPECT_EQ(ToHex(Build(c.nRow)), ToHex(Hex(c.pszFrame)));
    }
  }
}

TEST_F(CodecTest, OtherModuleAddressGoesInFront) {
  SetSlaveAddress(0x11);
  EXPECT_EQ(ToHex(Build(kReadAo)), "11 03 00 00 00 08 46 9C");
  g_channelMode = ChannelMode::TcpClient;
  // The serial frame before took no identifier, so the first TCP frame still carries 0.
  EXPECT_EQ(ToHex(Build(kReadAo)), "00 00 00 00 00 06 11 03 00 00 00 08");
}

TEST_F(CodecTest, WorkedWriteRequests) {
  SetFields(IDC_AO_SET0, {"1000", "2000", "0", "0", "0", "0", "0", "0"});
  EXPECT_EQ(ToHex(Build(kWriteAo)), "01 10 00 00 00 08 10 03 E8 07 D0 00 00 00 00 00 00 00 00 00 00 00 00 88 24");
  // Field 0 is the lowest bit: 1 + 4 + 8 + 128 = 141 = 0x8D.
  SetFields(IDC_DO_SET0, {"1", "0", "1", "1", "0", "0", "0", "1"});
  EXPECT_EQ(ToHex(Build(kWriteDo)), "01 0F 00 00 00 08 01 8D 3E F0");
}

TEST_F(CodecTest, SetValuesAsTheyGoOnTheWire) {
  struct SetValueCase {
    const char* pszText;
    int nDigital;
    uint16_t nAnalog;
  };
  // The leading number in the text counts, and its low 16 bits are sent; text without a number
  // gives 0. "70000" is 0x11170 and goes out as 0x1170, and "-32768" is read as -3276 and becomes
  // 0xF334. The digital value is 1 when these 16 bits are not all zero, which is why "65536" gives
  // 0.
  const SetValueCase kCases[] = {
      {"0", 0, 0x0000},
      {"1", 1, 0x0001},
      {"2", 1, 0x0002},
      {"1000", 1, 0x03E8},
      {"-1", 1, 0xFFFF},
      {"65535", 1, 0xFFFF},
      {"65536", 0, 0x0000},
      {"70000", 1, 0x1170},
      {"12ab", 1, 0x000C},
      {"abc", 0, 0x0000},
      {"-", 0, 0x0000},
      {" 42", 1, 0x002A},
      {"+7", 1, 0x0007},
      {"-0", 0, 0x0000},
      {"99999", 1, 0x869F},
      // Only the first five characters are read.
      {"123456", 1, 0x3039},
      {"-32768", 1, 0xF334},
      {"0000001", 0, 0x0000},
  };
  // Field 5 of each group, so that the data byte and word positions count too.
  for (const SetValueCase& c : kCases) {
    SCOPED_TRACE(std::string("text '") + c.pszText + "'");
    SetFields(IDC_AO_SET0, {"0", "0", "0", "0", "0", c.pszText, "0", "0"});
    SetFields(IDC_DO_SET0, {"0", "0", "0", "0", "0", c.pszText, "0", "0"});
    EXPECT_EQ(ReadDigitalSetValue(5, m_dialog), c.nDigital);
    EXPECT_EQ(static_cast<uint16_t>(ReadAnalogSetValue(5, m_dialog)), c.nAnalog);

    const Bytes registers = Build(kWriteAo);
    ASSERT_EQ(registers.size(), 25u);
    // Register data starts at byte 7, and field 5 takes data bytes 10 and 11, high byte first.
    EXPECT_EQ(registers[7 + 10], c.nAnalog >> 8);
    EXPECT_EQ(registers[7 + 11], c.nAnalog & 0xFF);
    const Bytes coils = Build(kWriteDo);
    ASSERT_EQ(coils.size(), 10u);
    // Coil 5 is bit 5 of the single data byte, so a set coil gives 0x20.
    EXPECT_EQ(coils[7], c.nDigital << 5);
    // The text stays as typed.
    EXPECT_EQ(m_host.Text(IDC_AO_SET0 + 5), c.pszText);
  }
}

TEST_F(CodecTest, EmptySetFieldTakesItsReadBack) {
  SetFields(IDC_AO0, {"11", "22", "33", "44", "55", "66", "77", "65535"});
  SetFields(IDC_AO_SET0, {"", "", "500", "", "", "", "", ""});
  EXPECT_EQ(ToHex(Build(kWriteAo)), ToHex(WithCrc(Hex("01 10 00 00 00 08 10 00 0B 00 16 01 F4 00 2C 00 37 00 42 "
                                                      "00 4D FF FF"))));
  // Building the frame also changes the dialog: the copied values stay in the set fields, and the
  // typed 500 is kept.
  EXPECT_EQ(Fields(kAoSetFields), (std::vector<std::string>{"11", "22", "500", "44", "55", "66", "77", "65535"}));
  EXPECT_EQ(Fields(kAoFields), (std::vector<std::string>{"11", "22", "33", "44", "55", "66", "77", "65535"}));

  SetFields(IDC_DO0, {"1", "0", "1", "1", "0", "0", "0", "1"});
  SetFields(IDC_DO_SET0, {"0", "", "", "", "", "1", "", ""});
  // The set fields become 0, 0, 1, 1, 0, 1, 0, 1, so bits 2, 3, 5 and 7 give 4 + 8 + 32 + 128 =
  // 0xAC.
  EXPECT_EQ(ToHex(Build(kWriteDo)), ToHex(WithCrc(Hex("01 0F 00 00 00 08 01 AC"))));
  EXPECT_EQ(Fields(kDoSetFields), (std::vector<std::string>{"0", "0", "1", "1", "0", "1", "0", "1"}));
}

TEST_F(CodecTest, EmptyReadBackLeavesSetFieldEmpty) {
  SetFields(IDC_AO0, {"", "9", "", "", "", "", "", ""});
  EXPECT_EQ(ToHex(Build(kWriteAo)), ToHex(WithCrc(Hex("01 10 00 00 00 08 10 00 00 00 09 00 00 00 00 00 00 00 00 "
                                                      "00 00 00 00"))));
  // An empty field goes out as 0 but is not filled with "0", so it can still take a read-back on a
  // later build.
  EXPECT_EQ(Fields(kAoSetFields), (std::vector<std::string>{"", "9", "", "", "", "", "", ""}));
  EXPECT_EQ(ToHex(Build(kWriteDo)), "01 0F 00 00 00 08 01 00 FE 95");
  EXPECT_EQ(Fields(kDoSetFields), std::vector<std::string>(8, ""));
}

TEST_F(CodecTest, FilledSetFieldKeepsItsValueUntilTyped) {
  // The read-back shows a value from an earlier good reply; it is copied once
  // and then kept, even when the read-back moves on.
  SetFields(IDC_AO0, {"300"});
  // The build is needed for its side effect too: it copies 300 into the set field, which is then
  // no longer empty and does not take over the 500 read back later.
  EXPECT_EQ(Build(kWriteAo)[8], 300 & 0xFF);
  EXPECT_EQ(m_host.Text(IDC_AO_SET0), "300");
  SetFields(IDC_AO0, {"500"});
  Bytes frame = Build(kWriteAo);
  EXPECT_EQ((frame[7] << 8) | frame[8], 300);
  m_host.Type(IDC_AO_SET0, "7");
  frame = Build(kWriteAo);
  EXPECT_EQ((frame[7] << 8) | frame[8], 7);
  EXPECT_EQ(m_host.Text(IDC_AO0), "500");
}

namespace {

// Notes every field read and write, to show when and how the set fields are read.
class CRecordingHost : public CMemoryDialogHost {
 public:
  using CMemoryDialogHost::CMemoryDialogHost;
  int GetItemText(int nID, char* pszBuffer, int nMaxCount) override {
    m_calls.push_back("get " + std::to_string(nID) + "/" + std::to_string(nMaxCount));
    return CMemoryDialogHost::GetItemText(nID, pszBuffer, nMaxCount);
  }
  void SetItemText(int nID, const char* pszText) override {
    // A null pointer has to be caught here, since a std::string cannot be built from one.
    m_calls.push_back("set " + std::to_string(nID) + " " + (pszText ? pszText : "(null)"));
    CMemoryDialogHost::SetItemText(nID, pszText);
  }
  std::vector<std::string> m_calls;
};

}  // namespace

TEST_F(CodecTest, SetFieldsAreReadOneByOneInFieldOrder) {
  CModTestDlg dialog;
  CRecordingHost host(kModTestDialogTemplate);
  host.Open(dialog);
  for (int i = 0; i < 8; ++i) {
    // Only field 1 is empty and has a read-back, so exactly one copy must show up in the log.
    host.SetItemText(IDC_DO_SET0 + i, i == 1 ? "" : "1");
    host.SetItemText(IDC_DO0 + i, i == 1 ? "1" : "");
  }
  // The calls that filled the fields were logged too and must not count.
  host.m_calls.clear();
  uint8_t frame[1024];
  ASSERT_EQ(BuildRtuFrame(frame, scanTable[kWriteDo], dialog), 10);
  EXPECT_EQ(frame[7], 0xFF);
  // Each set field is asked for once, with room for five characters and the terminator. Only the
  // empty 1097 leads to a read of its read-back 1081 and a write, and that happens before 1098 is
  // looked at.
  EXPECT_EQ(host.m_calls,
            (std::vector<std::string>{"get 1096/6", "get 1097/6", "get 1081/6", "set 1097 1", "get 1098/6",
                                      "get 1099/6", "get 1100/6", "get 1101/6", "get 1102/6", "get 1103/6"}));
}

TEST_F(CodecTest, TransactionIdentifierSequenceAndWrap) {
  g_channelMode = ChannelMode::TcpClient;
  std::vector<std::string> ids;
  for (int n = 0; n < 257; ++n) {
    const Bytes frame = Build(kReadAi);
    ids.push_back(ToHex(Bytes(frame.begin(), frame.begin() + 2)));
  }
  EXPECT_EQ(ids[0], "00 00");
  EXPECT_EQ(ids[1], "00 01");
  EXPECT_EQ(ids[255], "00 FF");
  EXPECT_EQ(ids[256], "01 00");

  // Serial frames leave the counter alone; the server mode carries it on.
  g_channelMode = ChannelMode::Serial;
  Build(kReadAi);
  g_channelMode = ChannelMode::TcpServer;
  // The 257 TCP frames used 0 to 256, so the next identifier is 257 = 0x0101. A serial frame that
  // counted would make it 0x0102.
  EXPECT_EQ(ToHex(Build(kReadAi)).substr(0, 5), "01 01");

  g_transactionId = 65535;
  EXPECT_EQ(ToHex(Build(kReadAi)).substr(0, 5), "FF FF");
  EXPECT_EQ(ToHex(Build(kReadAi)).substr(0, 5), "00 00");
}
