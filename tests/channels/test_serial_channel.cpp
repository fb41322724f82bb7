// The serial channel against a pseudo-terminal: the test holds the master
// side as the module; the channel opens the slave through LINDREL_COM3.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ChannelFixture.h"
#include "SerialChannel.h"
#include "SerialLine.h"
#include "posix/SerialLineState.h"

namespace {

// ---------------------------------------------------------------------------
// The line state built from the combos' texts: checked against the termios
// flags written out by hand, not against the code's own table.

struct SExpectedLine {
  const char* pszBaud;
  speed_t speed;
};
constexpr SExpectedLine kBauds[] = {{"38400", B38400}, {"19200", B19200}, {"9600", B9600},
                                    {"4800", B4800},   {"2400", B2400},   {"1200", B1200}};

struct SExpectedFrame {
  const char* pszText;
  tcflag_t cflag;
};
constexpr SExpectedFrame kParities[] = {
    {"ODD", PARENB | PARODD}, {"EVEN", PARENB}, {"NONE", 0}, {"", 0}, {"odd", 0}, {"EVEN ", 0}};
constexpr SExpectedFrame kDataBits[] = {{"7", CS7}, {"8", CS8}, {"", CS8}, {"77", CS8}};
constexpr SExpectedFrame kStopBits[] = {{"1", 0}, {"2", CSTOPB}, {"", 0}, {"1.5", 0}};

// A port as another program left it: cooked, with software and hardware flow
// control, and its own special characters.
termios CookedPort() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | INLCR | ISTRIP | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL | CRTSCTS;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VINTR] = 0x03;
  cfsetispeed(&t, B300);
  cfsetospeed(&t, B300);
  return t;
}

TEST(SerialLineState, EveryComboChoiceGivesItsRawLineAndKeepsFlowControl) {
  const termios old = CookedPort();
  for (const SExpectedLine& baud : kBauds)
    for (const SExpectedFrame& parity : kParities)
      for (const SExpectedFrame& data : kDataBits)
        for (const SExpectedFrame& stop : kStopBits) {
          SCOPED_TRACE(std::string(baud.pszBaud) + "/" + parity.pszText + "/" + data.pszText + "/" + stop.pszText);
          termios t{};
          ASSERT_FALSE(BuildLineState(
              old, SerialSettingsFromTexts(baud.pszBaud, parity.pszText, data.pszText, stop.pszText), t));
          EXPECT_EQ(cfgetispeed(&t), baud.speed);
          EXPECT_EQ(cfgetospeed(&t), baud.speed);
          EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), data.cflag | parity.cflag | stop.cflag);
          // Receiver on; hardware flow control and hang-up handling as before.
          EXPECT_EQ(t.c_cflag & (CREAD | HUPCL | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CREAD | HUPCL | CRTSCTS));
          // Parity checked on input; no byte translated, stripped or taken
          // as XON/XOFF, and no XOFF of ours sent into the module's frames.
          EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK));
          EXPECT_EQ(t.c_oflag & OPOST, 0u);
          EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
          EXPECT_EQ(t.c_cc[VSTART], 0x11);
          EXPECT_EQ(t.c_cc[VSTOP], 0x13);
          EXPECT_EQ(t.c_cc[VINTR], 0x03);
        }
}

TEST(SerialLineState, ARateTheLineCannotRunAtIsRefusedAndChangesNothing) {
  const termios old = CookedPort();
  for (const char* pszBaud : {"", "0", "12345", "-9600", "abc"}) {
    SCOPED_TRACE(pszBaud);
    termios t{};
    t.c_iflag = 0xFFFF;
    EXPECT_TRUE(BuildLineState(old, SerialSettingsFromTexts(pszBaud, "NONE", "8", "1"), t));
    EXPECT_EQ(std::memcmp(&t, &old, sizeof t), 0);
  }
  // The rate is read as a number: leading blanks and a tail do not matter.
  termios t{};
  ASSERT_FALSE(BuildLineState(old, SerialSettingsFromTexts(" 9600bps", "NONE", "8", "1"), t));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST(SerialPortNames, OnlyCom1ToCom15NameADevice) {
  unsetenv("LINDREL_COM1");
  unsetenv("LINDREL_COM15");
  setenv("LINDREL_COM3", "/dev/pts/77", 1);
  setenv("LINDREL_COM4", "", 1);
  EXPECT_EQ(SerialDeviceForPort("COM1"), "/dev/ttyS0");
  EXPECT_EQ(SerialDeviceForPort("COM15"), "/dev/ttyS14");
  EXPECT_EQ(SerialDeviceForPort("COM3"), "/dev/pts/77");
  EXPECT_EQ(SerialDeviceForPort("COM4"), "/dev/ttyS3");  // set but empty: the default
  for (const char* pszName : {"", "COM", "COM0", "COM16", "COM03", "COM3 ", " COM3", "com3", "COM-1", "COM+3", "LPT1",
                              "COM1\xB4\xAE", "/dev/ttyS0"}) {
    SCOPED_TRACE(pszName);
    EXPECT_EQ(SerialDeviceForPort(pszName), "");
  }
  unsetenv("LINDREL_COM3");
  unsetenv("LINDREL_COM4");
}

// ---------------------------------------------------------------------------
// The channel on a pty.

class CSerialChannelTest : public CChannelFixture {
 protected:
  void SetUp() override {
    CChannelFixture::SetUp();
    ASSERT_EQ(openpty(&m_fdMaster, &m_fdSlave, nullptr, nullptr, nullptr), 0);
    fcntl(m_fdMaster, F_SETFL, fcntl(m_fdMaster, F_GETFL) | O_NONBLOCK);
    m_strSlave = ttyname(m_fdSlave);
    setenv("LINDREL_COM3", m_strSlave.c_str(), 1);
    Choose(IDC_INTERFACE, "RS232/RS485");
    Choose(IDC_COM_PORT, "COM3");
    Choose(IDC_BAUD, "9600");
    Choose(IDC_PARITY, "NONE");
    Choose(IDC_DATA_BITS, "8");
    Choose(IDC_STOP_BITS, "1");
  }

  void TearDown() override {
    CChannelFixture::TearDown();
    unsetenv("LINDREL_COM3");
    if (m_fdMaster >= 0) close(m_fdMaster);
    if (m_fdSlave >= 0) close(m_fdSlave);
  }

  // The module writes, and waits (bounded) until the bytes wait unread on the
  // port, so that what the channel does next meets them there.
  void ModuleWrites(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(m_fdMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto start = std::chrono::steady_clock::now();
    int nQueued = 0;
    while (ElapsedMs(start) < 2000) {
      ioctl(m_fdSlave, FIONREAD, &nQueued);
      if (nQueued >= static_cast<int>(bytes.size())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "bytes did not reach the port: " << nQueued;
  }

  // What the module has received, read until nCount bytes came (bounded).
  std::vector<uint8_t> ModuleReads(size_t nCount) {
    std::vector<uint8_t> got;
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < nCount && ElapsedMs(start) < 2000) {
      pollfd pfd{m_fdMaster, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      uint8_t chunk[4096];
      const ssize_t n = read(m_fdMaster, chunk, sizeof chunk);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  void DrainModule() {
    uint8_t chunk[4096];
    for (int i = 0; i < 100; ++i) {
      pollfd pfd{m_fdMaster, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0 || read(m_fdMaster, chunk, sizeof chunk) <= 0) return;
    }
  }

  bool ModuleHasNothing() {
    pollfd pfd{m_fdMaster, POLLIN, 0};
    return poll(&pfd, 1, 50) == 0;
  }

  int m_fdMaster = -1;
  int m_fdSlave = -1;
  std::string m_strSlave;
};

TEST_F(CSerialChannelTest, OpensForEveryNonTcpInterfaceInRawModeWithStaleInputGone) {
  for (const char* pszInterface : {"RS232/RS485", ""}) {
    SCOPED_TRACE(pszInterface);
    Choose(IDC_INTERFACE, pszInterface);
    // The first time round the pty is still cooked: a whole line is what
    // counts as waiting input, and it is echoed back to the module.
    ModuleWrites({0xDE, 0xAD, '\n'});
    g_channelMode = ChannelMode::TcpClient;
    ASSERT_FALSE(OpenChannel(m_dlg));
    DrainModule();  // the echo
    EXPECT_EQ(g_channelMode, ChannelMode::Serial);
    EXPECT_EQ(g_moduleAddress, 1);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Log(), "");

    termios t{};
    ASSERT_EQ(tcgetattr(m_fdSlave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    int nQueued = -1;
    ioctl(m_fdSlave, FIONREAD, &nQueued);
    EXPECT_EQ(nQueued, 0) << "what the line held before the opening was not discarded";

    // Binary frames pass untouched: no XON/XOFF, CR/LF or signal handling.
    const std::vector<uint8_t> reply = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x7F, 0x00, 0xFF};
    ModuleWrites(reply);
    uint8_t buf[8];
    ASSERT_EQ(ReceiveFrame(buf, sizeof buf), 8);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), reply);
    SendFrame(reply.data(), static_cast<uint16_t>(reply.size()));
    EXPECT_EQ(ModuleReads(reply.size()), reply);
    CloseChannel();
  }
}

TEST_F(CSerialChannelTest, SendDiscardsStaleInputThenWritesTheWholeFrame) {
  ASSERT_FALSE(OpenChannel(m_dlg));
  ModuleWrites({0x01, 0x03, 0x02});  // the late end of an earlier reply

  std::vector<uint8_t> frame(1000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  SendFrame(frame.data(), static_cast<uint16_t>(frame.size()));
  EXPECT_EQ(ModuleReads(frame.size()), frame);

  const std::vector<uint8_t> reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
  ModuleWrites(reply);
  uint8_t buf[1024];
  std::memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(ReceiveFrame(buf, sizeof buf), reply.size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + reply.size()), reply);
  for (size_t i = reply.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST_F(CSerialChannelTest, AReadEndsWhenTheBufferIsFullOrTheWindowHasPassed) {
  ASSERT_FALSE(OpenChannel(m_dlg));
  uint8_t buf[64];

  // Nothing arrives: the whole window passes, nothing is returned.
  std::memset(buf, 0xAA, sizeof buf);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0);
  const double nEmptyMs = ElapsedMs(start);
  EXPECT_GE(nEmptyMs, 145.0);
  EXPECT_LT(nEmptyMs, 2000.0);
  for (uint8_t b : buf) ASSERT_EQ(b, 0);

  // More than the capacity waits: the read stops at the capacity without
  // waiting out the window, writes nothing beyond it, and the next read gets
  // the rest.
  std::vector<uint8_t> sent(20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(0x40 + i);
  ModuleWrites(sent);
  std::memset(buf, 0xAA, sizeof buf);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(ReceiveFrame(buf, 8), 8);
  EXPECT_LT(ElapsedMs(start), 145.0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(sent.begin(), sent.begin() + 8));
  for (size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAA) << i;
  ASSERT_EQ(ReceiveFrame(buf, sizeof buf), 12);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), std::vector<uint8_t>(sent.begin() + 8, sent.end()));

  // A line that has hung up ends the read at once.
  close(m_fdMaster);
  m_fdMaster = -1;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveFrame(buf, sizeof buf), 0);
  EXPECT_LT(ElapsedMs(start), 145.0);
  SendFrame(buf, 4);  // and a send on it is harmless
}

// At 1200 baud the 25-byte register write needs about 208 ms on the wire, so
// a module cannot answer before then. A pty moves bytes at once, so the peer
// here holds its answer back until the request would have left a real line,
// and 75 ms more: the answer must still land in the 150 ms window, which
// therefore has to start when the request has left, not when it was handed over.
TEST_F(CSerialChannelTest, AtALowRateTheWindowStartsWhenTheRequestHasLeftTheLine) {
  Choose(IDC_BAUD, "1200");
  ASSERT_FALSE(OpenChannel(m_dlg));
  const std::vector<uint8_t> request = {0x01, 0x10, 0x00, 0x00, 0x00, 0x08, 0x10, 0, 1, 0, 2,    0,   3,
                                        0,    4,    0,    5,    0,    6,    0,    7, 0, 8, 0xAB, 0xCD};
  ASSERT_EQ(request.size(), 25u);
  const std::vector<uint8_t> reply = {0x01, 0x10, 0x00, 0x00, 0x00, 0x08, 0xC1, 0xCF};
  constexpr double kWireMs = 25 * 10 * 1000.0 / 1200;  // start, 8 data bits, stop
  std::thread module([&] {
    const std::vector<uint8_t> got = ModuleReads(request.size());
    const auto received = std::chrono::steady_clock::now();
    if (got != request) return;
    std::this_thread::sleep_until(received + std::chrono::milliseconds(static_cast<int>(kWireMs) + 75));
    [[maybe_unused]] const ssize_t n = write(m_fdMaster, reply.data(), reply.size());
  });
  const auto start = std::chrono::steady_clock::now();
  SendFrame(request.data(), static_cast<uint16_t>(request.size()));
  const double nSendMs = ElapsedMs(start);
  uint8_t buf[1024];
  const uint16_t nCount = ReceiveFrame(buf, sizeof buf);
  module.join();
  EXPECT_GE(nSendMs, kWireMs - 1) << "the send returned before the frame could have left the line";
  EXPECT_LT(nSendMs, kWireMs + 1000);
  ASSERT_EQ(nCount, reply.size()) << "the reply missed a window that began at the hand-over";
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + nCount), reply);
}

TEST_F(CSerialChannelTest, ThePortIsHeldExclusivelyAndReleasedOnClose) {
  // Another program's descriptor of the port, opened while it was free (once
  // we hold it, only root gets in).
  const int fdOther = open(m_strSlave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fdOther, 0);
  ASSERT_FALSE(OpenChannel(m_dlg));
  int nExclusive = 0;
  ASSERT_EQ(ioctl(fdOther, TIOCGEXCL, &nExclusive), 0);
  EXPECT_EQ(nExclusive, 1) << "programs that do not lock are not kept out";
  const int nFdsOpen = CountOpenFds();

  // A second opening of the same port fails and leaves the first untouched.
  EXPECT_TRUE(OpenSerialPort(m_dlg));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"打开串口失败"});
  EXPECT_EQ(CountOpenFds(), nFdsOpen);
  const std::vector<uint8_t> frame = {0x01, 0x02, 0x00, 0x00, 0x00, 0x08, 0x79, 0xCC};
  SendFrame(frame.data(), static_cast<uint16_t>(frame.size()));
  EXPECT_EQ(ModuleReads(frame.size()), frame);

  // Another program's lock on the port keeps us out, as does its TIOCEXCL.
  EXPECT_NE(flock(fdOther, LOCK_EX | LOCK_NB), 0) << "our own lock is not held";
  CloseChannel();
  ASSERT_EQ(flock(fdOther, LOCK_EX | LOCK_NB), 0) << "closing did not release the port";
  EXPECT_TRUE(OpenChannel(m_dlg));
  flock(fdOther, LOCK_UN);
  ASSERT_EQ(ioctl(fdOther, TIOCEXCL), 0);
  EXPECT_TRUE(OpenChannel(m_dlg));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"打开串口失败", "打开串口失败", "打开串口失败"}));
  ioctl(fdOther, TIOCNXCL);
  close(fdOther);

  // Free again: it opens, also after our own exclusive use of it.
  EXPECT_FALSE(OpenChannel(m_dlg));
  CloseChannel();
  EXPECT_FALSE(OpenChannel(m_dlg));
  EXPECT_EQ(Boxes().size(), 3u);
}

TEST_F(CSerialChannelTest, PortsThatCannotBeOpenedAreReportedAndLeaveNothingOpen) {
  setenv("LINDREL_COM4", "/nonexistent/ttyLindrel", 1);
  setenv("LINDREL_COM5", "/dev/null", 1);  // opens, but is no serial port
  struct SCase {
    const char* pszPort;
    const char* pszBox;
    std::string strLog;  // the system's reason, once, in the log
  };
  const SCase kCases[] = {{"", "请选择串口", ""},
                          {"COM4", "打开串口失败", std::string("COM4: ") + std::strerror(ENOENT) + "\r\n"},
                          {"COM5", "打开串口失败", std::string("COM5: ") + std::strerror(ENOTTY) + "\r\n"}};
  const int nFds = CountOpenFds();
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.pszPort);
    Choose(IDC_COM_PORT, c.pszPort);
    SetText(IDC_INFO_BOX, "");
    const size_t nBoxes = Boxes().size();
    EXPECT_TRUE(OpenChannel(m_dlg));
    ASSERT_EQ(Boxes().size(), nBoxes + 1);
    EXPECT_EQ(Boxes().back(), c.pszBox);
    EXPECT_EQ(Log(), c.strLog);
    EXPECT_EQ(CountOpenFds(), nFds);
  }
  unsetenv("LINDREL_COM4");
  unsetenv("LINDREL_COM5");
  // The failures left the port free for the next start.
  Choose(IDC_COM_PORT, "COM3");
  EXPECT_FALSE(OpenChannel(m_dlg));
}

// A port that another program left with software and hardware flow control:
// XON/XOFF would stop the line at a 0x13 inside a reply, so it goes; RTS/CTS
// may be what a converter needs, so it stays, and the log says so once.
TEST_F(CSerialChannelTest, InheritedXonXoffGoesAndRtsCtsStaysAndIsNamed) {
  termios t{};
  ASSERT_EQ(tcgetattr(m_fdSlave, &t), 0);
  t.c_iflag |= IXON | IXOFF;
  t.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(m_fdSlave, TCSANOW, &t), 0);
  ASSERT_FALSE(OpenChannel(m_dlg));
  ASSERT_EQ(tcgetattr(m_fdSlave, &t), 0);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
  EXPECT_EQ(Log(), std::string(kHandshakeLogPrefix) + "RTS/CTS\r\n");
  EXPECT_TRUE(Boxes().empty());
  CloseChannel();
}

TEST_F(CSerialChannelTest, RefusedSettingsAreReportedAndTheScanRunsOnTheOldOnes) {
  termios before{};
  ASSERT_EQ(tcgetattr(m_fdSlave, &before), 0);
  Choose(IDC_BAUD, "");  // no rate selected
  EXPECT_FALSE(OpenChannel(m_dlg));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"串口设置出错!"});
  termios after{};
  ASSERT_EQ(tcgetattr(m_fdSlave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  const std::vector<uint8_t> frame = {0x01, 0x04, 0x00, 0x00};
  SendFrame(frame.data(), static_cast<uint16_t>(frame.size()));
  EXPECT_EQ(ModuleReads(frame.size()).size(), frame.size());
}

TEST_F(CSerialChannelTest, ABadModuleAddressClosesThePortAgain) {
  SetText(IDC_MODULE_ADDR, "");
  g_moduleAddress = 9;
  EXPECT_TRUE(OpenChannel(m_dlg));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"请输入模块地址!"});
  EXPECT_EQ(g_moduleAddress, 9);
  const int fdOther = open(m_strSlave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fdOther, 0);
  EXPECT_EQ(flock(fdOther, LOCK_EX | LOCK_NB), 0) << "the port was left open";
  close(fdOther);
  // Nothing is open, so nothing is sent.
  const uint8_t frame[] = {0x01, 0x02};
  SendFrame(frame, sizeof frame);
  EXPECT_TRUE(ModuleHasNothing());
}

}  // namespace
