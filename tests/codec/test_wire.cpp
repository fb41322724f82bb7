// Our requests next to the ones libmodbus puts on the wire for the same
// values: over a pseudo-terminal pair for Modbus RTU, over a loopback
// connection for Modbus TCP. libmodbus gets no answer and gives up after a
// short response time-out; its request is already waiting at our end then.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "CodecFixture.h"

namespace {

// Waits at most a second for each piece; the bytes were written before this
// is called, so the bound only matters when they never come.
Bytes ReadBytes(int fd, size_t nExpected) {
  Bytes bytes;
  while (bytes.size() < nExpected) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    uint8_t chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

bool HasMore(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

const std::array<const char*, 8> kAoTexts = {"1000", "2000", "-1", "70000", "0", "12", "32767", "1"};
const std::array<uint16_t, 8> kAoValues = {1000, 2000, 0xFFFF, 0x1170, 0, 12, 32767, 1};
const std::array<const char*, 8> kDoTexts = {"1", "0", "2", "-1", "65536", "0", "1", "0"};
const std::array<uint8_t, 8> kDoValues = {1, 0, 1, 1, 0, 0, 1, 0};

// What libmodbus is asked to send for each row of the table.
int SendWithLibmodbus(modbus_t* pContext, int nRow) {
  uint16_t registers[32];
  uint8_t bits[8];
  switch (nRow) {
    case kReadAi:
      return modbus_read_input_registers(pContext, 0, 32, registers);
    case kReadAo:
      return modbus_read_registers(pContext, 0, 8, registers);
    case kWriteAo:
      return modbus_write_registers(pContext, 0, 8, kAoValues.data());
    case kReadDi:
      return modbus_read_input_bits(pContext, 0, 8, bits);
    case kReadDo:
      return modbus_read_bits(pContext, 0, 8, bits);
    default:
      return modbus_write_bits(pContext, 0, 8, kDoValues.data());
  }
}

const size_t kRtuLength[] = {8, 8, 25, 8, 8, 10};

class WireTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    for (size_t i = 0; i < 8; ++i) {
      m_host.SetItemText(IDC_AO_SET0 + static_cast<int>(i), kAoTexts[i]);
      m_host.SetItemText(IDC_DO_SET0 + static_cast<int>(i), kDoTexts[i]);
    }
  }
};

}  // namespace

TEST_F(WireTest, RtuFramesMatchLibmodbus) {
  int nMaster = -1;
  int nSlave = -1;
  char szDevice[128] = {};
  ASSERT_EQ(openpty(&nMaster, &nSlave, szDevice, nullptr, nullptr), 0);
  modbus_t* pContext = modbus_new_rtu(szDevice, 19200, 'N', 8, 1);
  ASSERT_NE(pContext, nullptr);
  ASSERT_EQ(modbus_connect(pContext), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(pContext, 0, 20000);

  for (uint8_t nAddress : {1, 0x11, 247}) {
    ASSERT_EQ(modbus_set_slave(pContext, nAddress), 0);
    SetSlaveAddress(nAddress);
    for (int nRow = 0; nRow < kScanRows; ++nRow) {
      SCOPED_TRACE("address " + std::to_string(nAddress) + " row " + std::to_string(nRow + 1));
      EXPECT_EQ(SendWithLibmodbus(pContext, nRow), -1);
      const Bytes theirs = ReadBytes(nMaster, kRtuLength[nRow]);
      EXPECT_FALSE(HasMore(nMaster));
      EXPECT_EQ(ToHex(Build(nRow)), ToHex(theirs));
    }
  }
  modbus_close(pContext);
  modbus_free(pContext);
  close(nSlave);
  close(nMaster);
}

TEST_F(WireTest, TcpFramesMatchLibmodbus) {
  const int nListener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(nListener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ASSERT_EQ(bind(nListener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(nListener, 1), 0);
  socklen_t nLength = sizeof address;
  ASSERT_EQ(getsockname(nListener, reinterpret_cast<sockaddr*>(&address), &nLength), 0);

  modbus_t* pContext = modbus_new_tcp("127.0.0.1", ntohs(address.sin_port));
  ASSERT_NE(pContext, nullptr);
  ASSERT_EQ(modbus_connect(pContext), 0) << modbus_strerror(errno);
  const int nPeer = accept(nListener, nullptr, nullptr);
  ASSERT_GE(nPeer, 0);
  modbus_set_response_timeout(pContext, 0, 20000);
  g_channelMode = ChannelMode::TcpClient;

  for (uint8_t nAddress : {1, 0x11, 255}) {
    ASSERT_EQ(modbus_set_slave(pContext, nAddress), 0);
    SetSlaveAddress(nAddress);
    for (int nRow = 0; nRow < kScanRows; ++nRow) {
      SCOPED_TRACE("address " + std::to_string(nAddress) + " row " + std::to_string(nRow + 1));
      EXPECT_EQ(SendWithLibmodbus(pContext, nRow), -1);
      const Bytes theirs = ReadBytes(nPeer, kRtuLength[nRow] + 4);
      EXPECT_FALSE(HasMore(nPeer));
      ASSERT_GE(theirs.size(), 2u);
      // Both count transactions; ours goes on from where theirs stands.
      g_transactionId = static_cast<uint16_t>((theirs[0] << 8) | theirs[1]);
      EXPECT_EQ(ToHex(Build(nRow)), ToHex(theirs));
    }
  }
  modbus_close(pContext);
  modbus_free(pContext);
  close(nPeer);
  close(nListener);
}
