// lindrel-sim and the libmodbus test module as running programs, checked with
// libmodbus's client so that the module and the tester's own codec cannot
// share a mistake. Everything runs on loopback or on pseudo-terminals, on
// ports the system picks, and every wait has a deadline.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SerialLine.h"

namespace {

// Starts the simulator and the libmodbus module as child processes and judges them by what crosses
// the link, by their output lines and by their exit status. CSimUnderTest holds one simulator, its
// libmodbus client and its temporary link; it waits for the ready line before connecting. Tests
// that care about timing or raw bytes first disconnect that client and open the pty themselves.
// The process helpers return true on failure, hence the ASSERT_FALSE around them. The order of
// requests matters, since several options act on every nth one.
constexpr int kReadyTimeoutMs = 5000;
constexpr int kExitTimeoutMs = 5000;

enum class ELink { kTcp, kPty };

std::string TempDir() {
  // mkdtemp writes the generated name into this array, so it cannot be a string literal.
  char szTemplate[] = "/tmp/lindrel-sim-test-XXXXXX";
  const char* pszDir = mkdtemp(szTemplate);
  return pszDir != nullptr ? pszDir : "/tmp";
}

// Reads until nCount bytes are there, the line stays quiet for the timeout,
// or it fails.
std::vector<uint8_t> ReadBytes(int nFd, size_t nCount, int nTimeoutMs) {
  std::vector<uint8_t> vecBytes;
  while (vecBytes.size() < nCount) {
    // The timeout starts anew for each chunk, so it limits each quiet stretch and not the whole
    // read. A chunk may also bring more than is still wanted, and the result can then be longer
    // than nCount; tests comparing sizes notice surplus bytes that way.
    pollfd wait{nFd, POLLIN, 0};
    if (poll(&wait, 1, nTimeoutMs) != 1) break;
    uint8_t arrChunk[256];
    const ssize_t nRead = read(nFd, arrChunk, sizeof arrChunk);
    if (nRead <= 0) break;
    vecBytes.insert(vecBytes.end(), arrChunk, arrChunk + nRead);
  }
  return vecBytes;
}

uint64_t NowUs() {
  // The monotonic clock cannot be set back, so the difference between two calls is real elapsed
  // time.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Bytes with the time each was read, until nCount have come or the line stays
// quiet for nQuietMs.
class CTimedBytes {
 public:
  std::vector<uint8_t> m_vecBytes;
  // Runs parallel to m_vecBytes: entry i is the time byte i was read.
  std::vector<uint64_t> m_vecUs;
};

CTimedBytes ReadTimedBytes(int nFd, size_t nCount, int nQuietMs) {
  CTimedBytes read;
  while (read.m_vecBytes.size() < nCount) {
    pollfd wait{nFd, POLLIN, 0};
    if (poll(&wait, 1, nQuietMs) != 1) break;
    uint8_t arrChunk[256];
    const ssize_t nRead = ::read(nFd, arrChunk, sizeof arrChunk);
    if (nRead <= 0) break;
    // Taken after the read and shared by the whole chunk, so a byte can have come earlier than its
    // time says, never later.
    const uint64_t nNowUs = NowUs();
    read.m_vecBytes.insert(read.m_vecBytes.end(), arrChunk, arrChunk + nRead);
    read.m_vecUs.insert(read.m_vecUs.end(), static_cast<size_t>(nRead), nNowUs);
  }
  return read;
}

// A running lindrel-sim with a libmodbus client connected to it.
class CSimUnderTest {
 public:
  // The client lets go of the line first. The link goes before the directory, since rmdir takes
  // only an empty one. The process object is a member and outlives this body.
  ~CSimUnderTest() {
    Disconnect();
    if (!m_strLink.empty()) unlink(m_strLink.c_str());
    if (!m_strDir.empty()) rmdir(m_strDir.c_str());
  }

  // Starts the program and connects; true on failure.
  bool Start(ELink eLink, const std::vector<std::string>& vecOptions) {
    std::vector<std::string> vecArgs = {LINDREL_SIM_PATH, "--quiet"};
    if (eLink == ELink::kTcp) {
      // Port 0 lets the system choose a free port, so runs side by side do not collide; the ready
      // line tells which.
      vecArgs.insert(vecArgs.end(), {"--tcp-listen", "0"});
    } else {
      m_strDir = TempDir();
      m_strLink = m_strDir + "/com1";
      vecArgs.insert(vecArgs.end(), {"--pty", m_strLink});
    }
    vecArgs.insert(vecArgs.end(), vecOptions.begin(), vecOptions.end());
    // Both calls return true on failure. The ready line has to be read before connecting, since it
    // carries the port.
    if (m_process.Start(vecArgs) || m_process.ReadLine(m_strReady, kReadyTimeoutMs)) return true;
    if (eLink == ELink::kTcp) {
      // The line has an earlier colon after the program's name, so the last one is taken. The
      // prefix check that follows comes before nColon is used, so it cannot be npos there.
      const size_t nColon = m_strReady.rfind(':');
      if (m_strReady.find("lindrel-sim: listening on 127.0.0.1:") != 0) return true;
      m_nPort = std::stoi(m_strReady.substr(nColon + 1));
      m_pContext = modbus_new_tcp("127.0.0.1", m_nPort);
    } else {
      if (m_strReady.find("lindrel-sim: pty /dev/pts/") != 0) return true;
      // Opens the link and not the /dev/pts name, so a link that leads nowhere fails the start as
      // well.
      m_pContext = modbus_new_rtu(m_strLink.c_str(), 9600, 'N', 8, 1);
    }
    if (m_pContext == nullptr) return true;
    modbus_set_slave(m_pContext, 1);
    modbus_set_response_timeout(m_pContext, 1, 0);
    return modbus_connect(m_pContext) != 0;
  }

  // May be called more than once: the null pointer makes the later call, from the destructor, do
  // nothing. Tests call it early to have the pty to themselves, as two readers would share out the
  // bytes between them.
  void Disconnect() {
    if (m_pContext == nullptr) return;
    modbus_close(m_pContext);
    modbus_free(m_pContext);
    m_pContext = nullptr;
  }

  // Sends SIGTERM and returns the exit status, -1 when it did not exit.
  int Terminate(int nSignal = SIGTERM) {
    int nStatus = 0;
    if (m_process.Signal(nSignal) || m_process.WaitExit(kExitTimeoutMs, nStatus)) return -1;
    // A program killed by a signal gives 128 plus its number, 143 for SIGTERM, so an orderly exit
    // with status 0 can be told from dying of the signal.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  }

  CChildProcess m_process;
  modbus_t* m_pContext = nullptr;
  std::string m_strReady;
  std::string m_strDir;
  std::string m_strLink;
  int m_nPort = 0;
};

std::string LinkName(const testing::TestParamInfo<ELink>& info) { return info.param == ELink::kTcp ? "Tcp" : "Pty"; }

// Has no state of its own; each test starts its own simulator, so request counters and tables
// begin fresh.
class SimOverLinkTest : public testing::TestWithParam<ELink> {};

TEST_P(SimOverLinkTest, ServesTheFourTablesAndKeepsWrites) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {})) << sim.m_strReady;
  modbus_t* pContext = sim.m_pContext;

  std::array<uint16_t, 32> arrInputs{};
  ASSERT_EQ(modbus_read_input_registers(pContext, 0, 32, arrInputs.data()), 32) << modbus_strerror(errno);
  for (uint16_t i = 0; i < 32; ++i) EXPECT_EQ(arrInputs[i], 100 + i) << i;

  std::array<uint16_t, 8> arrHolding{};
  ASSERT_EQ(modbus_read_registers(pContext, 0, 8, arrHolding.data()), 8);
  EXPECT_EQ(arrHolding, (std::array<uint16_t, 8>{}));

  std::array<uint8_t, 8> arrBits{};
  ASSERT_EQ(modbus_read_input_bits(pContext, 0, 8, arrBits.data()), 8);
  EXPECT_EQ(arrBits, (std::array<uint8_t, 8>{1, 0, 1, 0, 0, 1, 0, 1}));
  ASSERT_EQ(modbus_read_bits(pContext, 0, 8, arrBits.data()), 8);
  EXPECT_EQ(arrBits, (std::array<uint8_t, 8>{}));

  const std::array<uint16_t, 8> arrWrite = {1000, 2000, 0, 65535, 4, 5, 6, 7};
  ASSERT_EQ(modbus_write_registers(pContext, 0, 8, arrWrite.data()), 8);
  // Function 06 overwrites one register of the block just written by function 16, so index 2 goes
  // from 0 to 0x1234 and its neighbours must stay.
  ASSERT_EQ(modbus_write_register(pContext, 2, 0x1234), 1);
  ASSERT_EQ(modbus_read_registers(pContext, 0, 8, arrHolding.data()), 8);
  EXPECT_EQ(arrHolding, (std::array<uint16_t, 8>{1000, 2000, 0x1234, 65535, 4, 5, 6, 7}));

  const std::array<uint8_t, 8> arrCoils = {1, 0, 1, 1, 0, 0, 0, 1};
  ASSERT_EQ(modbus_write_bits(pContext, 0, 8, arrCoils.data()), 8);
  ASSERT_EQ(modbus_write_bit(pContext, 1, 1), 1);
  ASSERT_EQ(modbus_read_bits(pContext, 0, 8, arrBits.data()), 8);
  EXPECT_EQ(arrBits, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 0, 0, 1}));
  // A read starting at coil 6 must put that coil in the lowest bit of the answer; coils 6 and 7
  // are 0 and 1.
  ASSERT_EQ(modbus_read_bits(pContext, 6, 2, arrBits.data()), 2);
  EXPECT_EQ(arrBits[0], 0);
  EXPECT_EQ(arrBits[1], 1);

  EXPECT_EQ(sim.Terminate(), 0);
}

TEST_P(SimOverLinkTest, RefusesRequestsOutsideTheMapAndUnknownFunctions) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {})) << sim.m_strReady;
  modbus_t* pContext = sim.m_pContext;
  std::array<uint16_t, 40> arrRegisters{};
  std::array<uint8_t, 16> arrBits{};

  // The requests cross the ends of the map in different ways: registers 0 to 8 where there are 8,
  // a start at 32 where inputs run from 0 to 31, and inputs 1 to 32, which start inside and run
  // out at the end. A write across the end, coils 4 to 8, is refused too.
  EXPECT_EQ(modbus_read_registers(pContext, 0, 9, arrRegisters.data()), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_input_registers(pContext, 32, 1, arrRegisters.data()), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_input_registers(pContext, 1, 32, arrRegisters.data()), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_input_bits(pContext, 8, 1, arrBits.data()), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_bits(pContext, 4, 5, arrBits.data()), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_register(pContext, 8, 1), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // Functions 22 and 17 are not served; that is a different exception from a bad address.
  EXPECT_EQ(modbus_mask_write_register(pContext, 0, 0xFFFF, 0), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  uint8_t arrId[64];
  EXPECT_EQ(modbus_report_slave_id(pContext, sizeof arrId, arrId), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  // After all that the module still answers normally.
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), 8);
}

TEST_P(SimOverLinkTest, IgnoresOtherAddresses) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {"--address", "7"})) << sim.m_strReady;
  modbus_set_response_timeout(sim.m_pContext, 0, 300000);
  std::array<uint16_t, 8> arrRegisters{};
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 0, 8, arrRegisters.data()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_set_slave(sim.m_pContext, 7);
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 0, 8, arrRegisters.data()), 8) << modbus_strerror(errno);
}

TEST_P(SimOverLinkTest, DropsEveryNthRequest) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {"--drop-every", "2"})) << sim.m_strReady;
  modbus_set_response_timeout(sim.m_pContext, 0, 300000);
  std::array<uint8_t, 8> arrBits{};
  // Requests count from 1 and dropped ones count as well: 1 and 3 are answered, 2 and 4 are not.
  EXPECT_EQ(modbus_read_bits(sim.m_pContext, 0, 8, arrBits.data()), 8);
  EXPECT_EQ(modbus_read_bits(sim.m_pContext, 0, 8, arrBits.data()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(modbus_read_bits(sim.m_pContext, 0, 8, arrBits.data()), 8);
  EXPECT_EQ(modbus_read_bits(sim.m_pContext, 0, 8, arrBits.data()), -1);
}

TEST_P(SimOverLinkTest, AnswersLateWhenDelayed) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {"--delay-ms", "400"})) << sim.m_strReady;
  std::array<uint8_t, 8> arrBits{};
  modbus_set_response_timeout(sim.m_pContext, 2, 0);
  // This read comes before the one that times out, because the answer to a request given up still
  // arrives and could be taken for the next one's.
  EXPECT_EQ(modbus_read_input_bits(sim.m_pContext, 0, 8, arrBits.data()), 8);
  modbus_set_response_timeout(sim.m_pContext, 0, 100000);
  EXPECT_EQ(modbus_read_input_bits(sim.m_pContext, 0, 8, arrBits.data()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_P(SimOverLinkTest, AnimatedInputsFollowOutputs) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {"--animate"})) << sim.m_strReady;
  const std::array<uint8_t, 8> arrCoils = {0, 1, 1, 0, 1, 0, 0, 0};
  ASSERT_EQ(modbus_write_bits(sim.m_pContext, 0, 8, arrCoils.data()), 8);
  const uint16_t nValue = 4321;
  ASSERT_EQ(modbus_write_registers(sim.m_pContext, 2, 1, &nValue), 1);
  std::array<uint8_t, 8> arrInputs{};
  // Coils 0 to 6 show up in inputs 0 to 6. Input 7 is left out of the read and not compared.
  ASSERT_EQ(modbus_read_input_bits(sim.m_pContext, 0, 7, arrInputs.data()), 7);
  EXPECT_EQ(std::vector<uint8_t>(arrInputs.begin(), arrInputs.begin() + 7),
            std::vector<uint8_t>(arrCoils.begin(), arrCoils.begin() + 7));
  uint16_t nEcho = 0;
  ASSERT_EQ(modbus_read_input_registers(sim.m_pContext, 10, 1, &nEcho), 1);
  EXPECT_EQ(nEcho, 4321);
}

TEST_P(SimOverLinkTest, AnswersEveryKthRequestWithAnException) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(GetParam(), {"--exception-every", "2,6"})) << sim.m_strReady;
  uint16_t nValue = 0;
  // The option is a period and an exception code: every 2nd request gets code 6, which libmodbus
  // reports as EMBXSBUSY.
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 0, 1, &nValue), 1);
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 0, 1, &nValue), -1);
  EXPECT_EQ(errno, EMBXSBUSY);
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 0, 1, &nValue), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, SimOverLinkTest, testing::Values(ELink::kTcp, ELink::kPty), LinkName);

TEST(SimPtyTest, CorruptsAnswersOnRequestAndResynchronisesAfterNoise) {
  CSimUnderTest sim;
  // Both options count the same valid requests: number 3 gets the bad CRC and number 4 the wrong
  // address. The noisy one must not count: if it were number 2, the read after it would be number
  // 3 and fail.
  ASSERT_FALSE(sim.Start(ELink::kPty, {"--bad-crc-every", "3", "--wrong-address-every", "4"})) << sim.m_strReady;
  modbus_t* pContext = sim.m_pContext;
  std::array<uint16_t, 8> arrRegisters{};
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), 8);
  // Noise on the line right in front of a request, with no silence between
  // them (one write), spoils the request as it would on a real line: no
  // answer. The module is ready for the next request all the same.
  const uint8_t arrNoisyRequest[] = {0xFF, 0x00, 0x13, 0x01, 0x10, 0x00, 0x01,
                                     0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x0C};
  const int nFd = modbus_get_socket(pContext);
  ASSERT_EQ(write(nFd, arrNoisyRequest, sizeof arrNoisyRequest), static_cast<ssize_t>(sizeof arrNoisyRequest));
  EXPECT_TRUE(ReadBytes(nFd, 1, 300).empty());
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), 8) << modbus_strerror(errno);
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), -1);
  EXPECT_EQ(errno, EMBBADCRC);
  // Throws away whatever is left of the rejected answer, so that it is not read as part of the
  // next one.
  modbus_flush(pContext);
  modbus_set_response_timeout(pContext, 0, 300000);
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), -1) << "answer from address 2";
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), 8);
}

TEST(SimPtyTest, RemovesItsLinkOnSignal) {
  for (int nSignal : {SIGTERM, SIGINT}) {
    CSimUnderTest sim;
    ASSERT_FALSE(sim.Start(ELink::kPty, {})) << sim.m_strReady;
    struct stat info {};
    // lstat looks at the link itself; stat would follow it to the pty.
    ASSERT_EQ(lstat(sim.m_strLink.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(sim.Terminate(nSignal), 0);
    // Terminate has waited for the exit, so the link must be gone by now, before any cleanup by
    // the destructor.
    EXPECT_NE(lstat(sim.m_strLink.c_str(), &info), 0) << "link still there";
  }
}

TEST(SimPtyTest, ReplacesAStaleLinkButNoOtherFile) {
  const std::string strDir = TempDir();
  const std::string strLink = strDir + "/com1";
  ASSERT_EQ(symlink("/dev/null-gone", strLink.c_str()), 0);
  {
    CChildProcess process;
    ASSERT_FALSE(process.Start({LINDREL_SIM_PATH, "--quiet", "--pty", strLink}));
    std::string strLine;
    ASSERT_FALSE(process.ReadLine(strLine, kReadyTimeoutMs));
    EXPECT_NE(strLine.find("linked at " + strLink), std::string::npos);
    int nStatus = 0;
    ASSERT_FALSE(process.Signal(SIGTERM));
    ASSERT_FALSE(process.WaitExit(kExitTimeoutMs, nStatus));
  }
  const std::string strFile = strDir + "/plain";
  FILE* pFile = fopen(strFile.c_str(), "w");
  ASSERT_NE(pFile, nullptr);
  fclose(pFile);
  {
    CChildProcess process;
    // A regular file under the wanted name must stop the start: exit status 1, not the 64 of a
    // refused command line, and the file is left alone.
    ASSERT_FALSE(process.Start({LINDREL_SIM_PATH, "--quiet", "--pty", strFile}));
    int nStatus = 0;
    ASSERT_FALSE(process.WaitExit(kExitTimeoutMs, nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 1);
  }
  struct stat info {};
  EXPECT_EQ(lstat(strFile.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  unlink(strFile.c_str());
  rmdir(strDir.c_str());
}

// --rtu on a device that exists already (here the slave end of a pty, the
// test writing on the master end), in a line format other than the default.
TEST(SimPtyTest, ServesAnExistingSerialDevice) {
  // The test holds both ends. The slave end stays open until the simulator has exited, so the
  // master does not see a hang-up while it reads.
  int nMaster = -1;
  int nSlave = -1;
  char szName[256] = {};
  ASSERT_EQ(openpty(&nMaster, &nSlave, szName, nullptr, nullptr), 0);
  CChildProcess process;
  ASSERT_FALSE(process.Start({LINDREL_SIM_PATH, "--quiet", "--rtu", szName, "--baud", "19200", "--parity", "EVEN",
                              "--data-bits", "7", "--stop-bits", "2", "--address", "2"}));
  std::string strLine;
  ASSERT_FALSE(process.ReadLine(strLine, kReadyTimeoutMs));
  EXPECT_EQ(strLine, std::string("lindrel-sim: serial line ") + szName + " ready");
  const uint8_t arrRequest[] = {0x02, 0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x3F};
  ASSERT_EQ(write(nMaster, arrRequest, sizeof arrRequest), static_cast<ssize_t>(sizeof arrRequest));
  // Address, function, byte count 0x10 = 16, sixteen zero bytes for eight registers, and the CRC:
  // 21 bytes.
  const std::vector<uint8_t> vecExpected = {0x02, 0x03, 0x10, 0, 0, 0, 0, 0, 0,    0,   0,
                                            0,    0,    0,    0, 0, 0, 0, 0, 0xA0, 0x1D};
  EXPECT_EQ(ReadBytes(nMaster, vecExpected.size(), kReadyTimeoutMs), vecExpected);
  int nStatus = 0;
  ASSERT_FALSE(process.Signal(SIGTERM));
  ASSERT_FALSE(process.WaitExit(kExitTimeoutMs, nStatus));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  close(nMaster);
  close(nSlave);
}

// The test's own end of the simulator's pseudo-terminal, raw, for writing
// requests and timing what comes back. -1 on failure.
int OpenRawLine(const std::string& strPath) {
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal; O_CLOEXEC keeps it out
  // of programs started later, which would otherwise hold the line open.
  const int nFd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (nFd < 0) return -1;
  termios attributes{};
  tcgetattr(nFd, &attributes);
  // Without raw mode the terminal layer could echo bytes, translate line ends and hold input back
  // until a newline comes.
  cfmakeraw(&attributes);
  tcsetattr(nFd, TCSANOW, &attributes);
  return nFd;
}

const uint8_t kReadHolding[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x0C};
constexpr size_t kReadHoldingReplyLength = 21;

// A pseudo-terminal delivers at once; --line makes the answer take as long as
// on a line at 4800 baud. Lower bounds only carry the check; the upper one is
// generous and only catches a stuck answer.
TEST(SimPtyTest, PacesTheAnswerAtTheLinesCharacterTime) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kPty, {"--line", "4800", "--turnaround-ms", "20"})) << sim.m_strReady;
  sim.Disconnect();
  const int nFd = OpenRawLine(sim.m_strLink);
  ASSERT_GE(nFd, 0);
  // Asks for 0x20 = 32 input registers, so the answer has 3 + 64 + 2 = 69 bytes and its byte count
  // is 0x40.
  const uint8_t arrRequest[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 0xF1, 0xD2};
  // Read before the write, so that the measured time cannot come out too short.
  const uint64_t nSentUs = NowUs();
  ASSERT_EQ(write(nFd, arrRequest, sizeof arrRequest), static_cast<ssize_t>(sizeof arrRequest));
  const CTimedBytes reply = ReadTimedBytes(nFd, 69, 1000);
  close(nFd);
  ASSERT_EQ(reply.m_vecBytes.size(), 69u);
  EXPECT_EQ(reply.m_vecBytes[2], 0x40);
  EXPECT_EQ(reply.m_vecBytes[67], 0x2D);
  EXPECT_EQ(reply.m_vecBytes[68], 0x01);
  // 8N1 at 4800 baud: 2.083 ms a character. The request's 8 characters, the
  // turnaround and the first answer byte: 38.75 ms; the whole answer 143.75
  // ms more, 180.4 ms in all. Measured from the write, since a test that
  // reads late can only make the times longer.
  EXPECT_GE(reply.m_vecUs.front() - nSentUs, 37000u);
  EXPECT_GE(reply.m_vecUs.back() - nSentUs, 175000u);
  EXPECT_LT(reply.m_vecUs.back() - nSentUs, 3000000u);
}

// Bytes a silence has cut off are dropped, never joined with the next ones,
// and each frame gets at most one answer.
TEST(SimPtyTest, DropsBytesASilenceCutAndAnswersEachFrameOnce) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kPty, {})) << sim.m_strReady;
  sim.Disconnect();
  const int nFd = OpenRawLine(sim.m_strLink);
  ASSERT_GE(nFd, 0);
  // A request in two halves 100 ms apart: at 9600 baud a silence of 3.6 ms
  // already ends a frame.
  ASSERT_EQ(write(nFd, kReadHolding, 4), 4);
  const timespec pause{0, 100 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  // Neither half has a valid CRC alone, so an answer could only come from joining them.
  ASSERT_EQ(write(nFd, kReadHolding + 4, 4), 4);
  EXPECT_TRUE(ReadBytes(nFd, 1, 300).empty()) << "answered bytes a silence had cut apart";
  // Three requests without a silence between them are one frame with a bad CRC.
  std::vector<uint8_t> vecThree;
  for (int i = 0; i < 3; ++i) vecThree.insert(vecThree.end(), std::begin(kReadHolding), std::end(kReadHolding));
  ASSERT_EQ(write(nFd, vecThree.data(), vecThree.size()), static_cast<ssize_t>(vecThree.size()));
  EXPECT_TRUE(ReadBytes(nFd, 1, 300).empty()) << "answered requests run together";
  ASSERT_EQ(write(nFd, kReadHolding, sizeof kReadHolding), static_cast<ssize_t>(sizeof kReadHolding));
  // Asks for up to four answers, 84 bytes, although one is due. Late answers to the three joined
  // requests would then be read as well; stopping at 21 could miss them.
  EXPECT_EQ(ReadBytes(nFd, 4 * kReadHoldingReplyLength, 300).size(), kReadHoldingReplyLength);
  close(nFd);
}

// A second request sent while the first is answered, at 1200 baud where the
// 69-byte answer takes 575 ms: half duplex does not hear it, full duplex
// answers it after the first answer, never into it.
TEST(SimPtyTest, FullDuplexAnswersARequestHeardWhileAnswering) {
  const uint8_t arrRequest[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 0xF1, 0xD2};
  for (const bool bFullDuplex : {false, true}) {
    SCOPED_TRACE(bFullDuplex ? "full duplex" : "half duplex");
    CSimUnderTest sim;
    std::vector<std::string> vecOptions = {"--line", "1200"};
    if (bFullDuplex) vecOptions.push_back("--full-duplex");
    ASSERT_FALSE(sim.Start(ELink::kPty, vecOptions)) << sim.m_strReady;
    sim.Disconnect();
    const int nFd = OpenRawLine(sim.m_strLink);
    ASSERT_GE(nFd, 0);
    ASSERT_EQ(write(nFd, arrRequest, sizeof arrRequest), static_cast<ssize_t>(sizeof arrRequest));
    // The first answer byte shows that sending has begun, with some 560 ms of the answer still to
    // go, so the next request falls within it. More than one byte may come back.
    std::vector<uint8_t> vecBytes = ReadBytes(nFd, 1, 3000);
    ASSERT_FALSE(vecBytes.empty());
    ASSERT_EQ(write(nFd, arrRequest, sizeof arrRequest), static_cast<ssize_t>(sizeof arrRequest));
    // Waits for two answers in either mode; with half duplex the read ends after 1500 ms of quiet.
    // That limit has to exceed the pause between two answers, or the second would be cut off.
    const std::vector<uint8_t> rest = ReadBytes(nFd, 2 * 69 - vecBytes.size(), 1500);
    vecBytes.insert(vecBytes.end(), rest.begin(), rest.end());
    close(nFd);
    ASSERT_EQ(vecBytes.size(), bFullDuplex ? 2u * 69 : 69u);
    if (bFullDuplex) {
      EXPECT_EQ(vecBytes[69], 0x01) << "the second answer begins where the first ended";
      EXPECT_EQ(vecBytes[70], 0x04);
      EXPECT_EQ(vecBytes[71], 0x40);
    }
  }
}

// A tester that is killed while it holds the pty cannot withdraw its
// exclusive flag; the simulator does, once nobody holds the line's lock, so
// the next tester gets in without a restart.
TEST(SimPtyTest, ALineHeldByAKilledTesterCanBeOpenedAgain) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kPty, {})) << sim.m_strReady;
  sim.Disconnect();
  // CSerialLine is given a port name; this variable leads COM7 to the pty in both the child and
  // the test, so it must be set before the fork.
  ASSERT_EQ(setenv("LINDREL_COM7", sim.m_strLink.c_str(), 1), 0);
  int arrPipe[2];
  ASSERT_EQ(pipe(arrPipe), 0);
  const pid_t nPid = fork();
  ASSERT_GE(nPid, 0);
  // The child opens the line, reports through the pipe and then sleeps until killed, so the
  // destructor of its line does not run. _exit leaves without the test runner's own exit handlers.
  if (nPid == 0) {
    CSerialLine line;
    const char cOpened = line.Open("COM7") ? 'n' : 'y';
    if (write(arrPipe[1], &cOpened, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the write end closed here, a child that dies early gives an end of file, and the read
  // returns 0 instead of blocking.
  close(arrPipe[1]);
  char cOpened = 0;
  pollfd wait{arrPipe[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, kReadyTimeoutMs), 1);
  ASSERT_EQ(read(arrPipe[0], &cOpened, 1), 1);
  close(arrPipe[0]);
  EXPECT_EQ(cOpened, 'y');
  CSerialLine second;
  EXPECT_TRUE(second.Open("COM7")) << "opened while another tester held the line";
  kill(nPid, SIGKILL);
  int nStatus = 0;
  // After the wait the child is gone and the kernel has released its descriptors and locks; only
  // the flag on the terminal remains.
  ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
  // The simulator looks at the flag every 100 ms; wait for the line to open.
  bool bOpened = false;
  const uint64_t nDeadlineUs = NowUs() + 10000000;
  // The 10 s deadline is a hundred times the simulator's 100 ms period, and each try uses a new
  // CSerialLine.
  while (!bOpened && NowUs() < nDeadlineUs) {
    CSerialLine line;
    bOpened = !line.Open("COM7");
    if (!bOpened) {
      const timespec nap{0, 5 * 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
  }
  EXPECT_TRUE(bOpened) << "the killed tester's exclusive flag still bars the line";
  // Later tests in this process would still see the variable.
  unsetenv("LINDREL_COM7");
}

// A broadcast is carried out without an answer; only the RTU side has them.
TEST(SimPtyTest, AppliesABroadcastSilently) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kPty, {})) << sim.m_strReady;
  modbus_set_response_timeout(sim.m_pContext, 0, 300000);
  modbus_set_slave(sim.m_pContext, MODBUS_BROADCAST_ADDRESS);
  // No answer comes, so the result of this call says nothing; the read from address 1 shows that
  // the write took effect.
  modbus_write_register(sim.m_pContext, 5, 99);
  modbus_set_slave(sim.m_pContext, 1);
  uint16_t nValue = 0;
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 5, 1, &nValue), 1) << modbus_strerror(errno);
  EXPECT_EQ(nValue, 99);
}

// Unit 0xFF, libmodbus's TCP default, addresses the device itself; a quantity
// above the maximum, which libmodbus will not send itself, is exception 03.
TEST(SimTcpTest, AnswersTheDeviceUnitAndRefusesOversizedQuantities) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kTcp, {"--address", "7"})) << sim.m_strReady;
  modbus_t* pContext = sim.m_pContext;
  modbus_set_slave(pContext, MODBUS_TCP_SLAVE);
  std::array<uint16_t, 8> arrRegisters{};
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), 8) << modbus_strerror(errno);
  // Quantity 0x7E = 126 is one above the 125 registers a read may ask for. The raw request starts
  // with the unit; libmodbus adds the rest of the header.
  const uint8_t arrRequest[] = {0xFF, 0x04, 0x00, 0x00, 0x00, 0x7E};
  ASSERT_GT(modbus_send_raw_request(pContext, arrRequest, sizeof arrRequest), 0);
  uint8_t arrReply[MODBUS_TCP_MAX_ADU_LENGTH] = {};
  // Seven header bytes, the function with its top bit set (0x04 becomes 0x84) and the exception
  // code: 9 bytes.
  ASSERT_EQ(modbus_receive_confirmation(pContext, arrReply), 9);
  EXPECT_EQ(arrReply[6], 0xFF);
  EXPECT_EQ(arrReply[7], 0x84);
  EXPECT_EQ(arrReply[8], 0x03);
  // Unit 8 is neither the module's address nor 0xFF, so it is met with silence, not an exception.
  modbus_set_slave(pContext, 8);
  modbus_set_response_timeout(pContext, 0, 300000);
  EXPECT_EQ(modbus_read_registers(pContext, 0, 8, arrRegisters.data()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(SimTcpTest, ServesSeveralConnectionsAtOnce) {
  CSimUnderTest sim;
  ASSERT_FALSE(sim.Start(ELink::kTcp, {})) << sim.m_strReady;
  modbus_t* pSecond = modbus_new_tcp("127.0.0.1", sim.m_nPort);
  modbus_set_slave(pSecond, 1);
  ASSERT_EQ(modbus_connect(pSecond), 0);
  const uint16_t nValue = 77;
  EXPECT_EQ(modbus_write_register(sim.m_pContext, 3, nValue), 1);
  uint16_t nRead = 0;
  // The register written over the first connection is read over the second, so both must share one
  // set of tables.
  EXPECT_EQ(modbus_read_registers(pSecond, 3, 1, &nRead), 1);
  EXPECT_EQ(nRead, 77);
  modbus_close(pSecond);
  modbus_free(pSecond);
  EXPECT_EQ(modbus_read_registers(sim.m_pContext, 3, 1, &nRead), 1);
}

// A listening socket on a system-chosen loopback port, standing in for the
// tester in its TCP server mode.
class CListener {
 public:
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back. If
  // any of the three calls fails, m_nPort stays 0, which a test can check before it starts a
  // program against it.
  CListener() {
    m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    if (bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_nFd, 5) == 0 &&
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &nSize) == 0) {
      m_nPort = ntohs(address.sin_port);
    }
  }
  ~CListener() { close(m_nFd); }
  // The next connection, or -1 when none came within nTimeoutMs.
  int Accept(int nTimeoutMs) const {
    pollfd wait{m_nFd, POLLIN, 0};
    if (poll(&wait, 1, nTimeoutMs) != 1) return -1;
    return accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int m_nFd = -1;
  int m_nPort = 0;
};

TEST(SimTcpTest, DialsTheTesterAndRedialsAfterItCloses) {
  CListener listener;
  ASSERT_NE(listener.m_nPort, 0);
  CChildProcess process;
  const std::string strTarget = "127.0.0.1:" + std::to_string(listener.m_nPort);
  ASSERT_FALSE(process.Start({LINDREL_SIM_PATH, "--quiet", "--tcp-connect", strTarget}));
  std::string strLine;
  ASSERT_FALSE(process.ReadLine(strLine, kReadyTimeoutMs));
  EXPECT_EQ(strLine, "lindrel-sim: dialing " + strTarget);
  // The second round gets a connection only if the simulator dials again after the first was
  // closed.
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    const int nFd = listener.Accept(kReadyTimeoutMs);
    ASSERT_GE(nFd, 0);
    // The address is not dialled here: the context only wraps the accepted socket, with the
    // simulator as the Modbus server although it opened the connection.
    modbus_t* pContext = modbus_new_tcp("127.0.0.1", listener.m_nPort);
    modbus_set_socket(pContext, nFd);
    modbus_set_slave(pContext, 1);
    std::array<uint16_t, 32> arrInputs{};
    EXPECT_EQ(modbus_read_input_registers(pContext, 0, 32, arrInputs.data()), 32) << modbus_strerror(errno);
    EXPECT_EQ(arrInputs[31], 131);
    modbus_close(pContext);
    modbus_free(pContext);
  }
  int nStatus = 0;
  ASSERT_FALSE(process.Signal(SIGTERM));
  ASSERT_FALSE(process.WaitExit(kExitTimeoutMs, nStatus));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

TEST(SimTcpTest, RefusesBadCommandLines) {
  // The cases cover no mode at all, two modes at once, ports and addresses out of range, a host
  // name where a numeric address is wanted, --line and --turnaround-ms on a TCP link, and lists
  // with a missing, zero or surplus part. Exception codes 0 and 256 are refused as well.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"--tcp-listen", "0", "--pty", "/tmp/x"},
      {"--tcp-listen", "70000"},
      {"--tcp-connect", "5020"},
      {"--tcp-connect", "tester:5020"},
      {"--tcp-listen", "127.0.0.256:0"},
      {"--tcp-listen", "0", "--baud", "12345"},
      {"--tcp-listen", "0", "--address", "0"},
      {"--tcp-listen", "0", "--parity", "MARK"},
      {"--tcp-listen", "0", "--bogus"},
      {"--tcp-listen", "0", "--line", "9600,8E1"},
      {"--tcp-listen", "0", "--turnaround-ms", "5"},
      {"--pty", "/tmp/lindrel-sim-never", "--line", "9600,8X1"},
      {"--pty", "/tmp/lindrel-sim-never", "--line", "12345"},
      {"--pty", "/tmp/lindrel-sim-never", "--gap-after", "0,5"},
      {"--pty", "/tmp/lindrel-sim-never", "--gap-after", "3"},
      {"--pty", "/tmp/lindrel-sim-never", "--gap-after", "3,5,0"},
      {"--pty", "/tmp/lindrel-sim-never", "--gap-after", "3,5,1,1"},
      {"--tcp-listen", "0", "--exception-every", "2,0"},
      {"--tcp-listen", "0", "--exception-every", "2,256"},
      {"--tcp-listen", "0", "--exception-every", ",4"},
  };
  for (const std::vector<std::string>& vecCase : kCases) {
    std::vector<std::string> vecArgs = {LINDREL_SIM_PATH};
    vecArgs.insert(vecArgs.end(), vecCase.begin(), vecCase.end());
    CChildProcess process;
    ASSERT_FALSE(process.Start(vecArgs));
    int nStatus = 0;
    ASSERT_FALSE(process.WaitExit(kExitTimeoutMs, nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 64) << testing::PrintToString(vecCase);
  }
}

// --- The libmodbus test module ---------------------------------------------

// Reads the module's next "request" line; "" on timeout.
std::string NextRequest(CChildProcess& module) {
  std::string strLine;
  // Passes over other lines. Each call uses up one request line, so a test has to call it once per
  // request to stay in step.
  if (module.ReadLineContaining("\"event\":\"request\"", strLine, kReadyTimeoutMs)) return "";
  return strLine;
}

int PortOf(const std::string& strReady) {
  const size_t nAt = strReady.find("\"port\":");
  // 7 is the length of the searched text, quotes and colon included; atoi stops at the first
  // character that is no digit.
  return nAt == std::string::npos ? 0 : std::atoi(strReady.c_str() + nAt + 7);
}

TEST(TestModuleTest, ServesKnownValuesAndReportsWrites) {
  CChildProcess module;
  ASSERT_FALSE(module.Start({MODBUS_TEST_MODULE_PATH, "--tcp-listen", "0"}));
  std::string strReady;
  ASSERT_FALSE(module.ReadLine(strReady, kReadyTimeoutMs));
  ASSERT_NE(strReady.find("\"event\":\"ready\""), std::string::npos) << strReady;
  modbus_t* pContext = modbus_new_tcp("127.0.0.1", PortOf(strReady));
  modbus_set_slave(pContext, 1);
  ASSERT_EQ(modbus_connect(pContext), 0);

  std::array<uint16_t, 32> arrInputs{};
  ASSERT_EQ(modbus_read_input_registers(pContext, 0, 32, arrInputs.data()), 32);
  EXPECT_EQ(arrInputs[0], 0);
  EXPECT_EQ(arrInputs[2], 2002);
  EXPECT_EQ(arrInputs[31], 65535);
  // The event shows the tables after the request was handled, so a read reports the starting
  // values and the writes below already show the new ones.
  EXPECT_EQ(NextRequest(module),
            "{\"event\":\"request\",\"n\":1,\"unit\":1,\"fc\":4,\"answered\":true,"
            "\"holding\":[1000,2000,3000,4000,5000,6000,7000,65535],\"coils\":[1,0,1,1,0,0,0,1]}");
  const std::array<uint16_t, 8> arrWrite = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(modbus_write_registers(pContext, 0, 8, arrWrite.data()), 8);
  EXPECT_NE(NextRequest(module).find("\"fc\":16,\"answered\":true,\"holding\":[1,2,3,4,5,6,7,8]"), std::string::npos);
  const std::array<uint8_t, 8> arrCoils = {0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(modbus_write_bits(pContext, 0, 8, arrCoils.data()), 8);
  EXPECT_NE(NextRequest(module).find("\"fc\":15,\"answered\":true,\"holding\":[1,2,3,4,5,6,7,8],"
                                     "\"coils\":[0,0,0,0,0,0,0,1]"),
            std::string::npos);
  modbus_close(pContext);
  modbus_free(pContext);

  // A closed stdin ends it: a harness that dies leaves no module behind.
  module.CloseStdin();
  int nStatus = 0;
  ASSERT_FALSE(module.WaitExit(kExitTimeoutMs, nStatus));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

TEST(TestModuleTest, FallsSilentAndResumes) {
  CListener listener;
  CChildProcess module;
  // Answers one request, stays silent for one, then answers again.
  ASSERT_FALSE(module.Start({MODBUS_TEST_MODULE_PATH, "--tcp-connect", "127.0.0.1:" + std::to_string(listener.m_nPort),
                             "--silent-after", "1", "--resume-after", "1"}));
  const int nFd = listener.Accept(kReadyTimeoutMs);
  ASSERT_GE(nFd, 0);
  modbus_t* pContext = modbus_new_tcp("127.0.0.1", listener.m_nPort);
  modbus_set_socket(pContext, nFd);
  modbus_set_slave(pContext, 1);
  modbus_set_response_timeout(pContext, 0, 300000);
  uint16_t nValue = 0;
  EXPECT_EQ(modbus_read_registers(pContext, 0, 1, &nValue), 1);
  EXPECT_EQ(modbus_read_registers(pContext, 0, 1, &nValue), -1);
  // The event lines wait in the pipe, so both can be read after the requests, in the same order.
  EXPECT_NE(NextRequest(module).find("\"n\":1,"), std::string::npos);
  EXPECT_NE(NextRequest(module).find("\"n\":2,\"unit\":1,\"fc\":3,\"answered\":false"), std::string::npos);
  EXPECT_EQ(modbus_read_registers(pContext, 0, 1, &nValue), 1);
  EXPECT_EQ(nValue, 1000);
  // Uses up the third request's line, so the check after SIGUSR1 sees the fourth.
  EXPECT_NE(NextRequest(module).find("\"answered\":true"), std::string::npos);

  // SIGUSR1 switches answering off and on again.
  ASSERT_FALSE(module.Signal(SIGUSR1));
  EXPECT_EQ(modbus_read_registers(pContext, 0, 1, &nValue), -1);
  EXPECT_NE(NextRequest(module).find("\"answered\":false"), std::string::npos);
  ASSERT_FALSE(module.Signal(SIGUSR1));
  EXPECT_EQ(modbus_read_registers(pContext, 0, 1, &nValue), 1);
  modbus_close(pContext);
  modbus_free(pContext);
  int nStatus = 0;
  ASSERT_FALSE(module.Signal(SIGTERM));
  ASSERT_FALSE(module.WaitExit(kExitTimeoutMs, nStatus));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

// The module on one end of a pseudo-terminal, the test writing raw frames on
// the other: libmodbus's answers must match the hand-computed bytes.
TEST(TestModuleTest, AnswersRawRtuFramesOnAPty) {
  int nMaster = -1;
  int nSlave = -1;
  char szName[256] = {};
  ASSERT_EQ(openpty(&nMaster, &nSlave, szName, nullptr, nullptr), 0);
  CChildProcess module;
  ASSERT_FALSE(module.Start({MODBUS_TEST_MODULE_PATH, "--rtu", szName}));
  std::string strReady;
  ASSERT_FALSE(module.ReadLine(strReady, kReadyTimeoutMs));
  ASSERT_NE(strReady.find("\"mode\":\"rtu\""), std::string::npos) << strReady;
  struct Case {
    std::vector<uint8_t> vecRequest;
    std::vector<uint8_t> vecReply;
  };
  // Bits are packed lowest first: coils 1,0,1,1,0,0,0,1 make 1 + 4 + 8 + 128 = 0x8D. Registers go
  // high byte first, 0x03E8 being 1000. The last request asks for 0x21 = 33 input registers, one
  // more than there are, and gets exception 02.
  const Case kCases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x0C},
       {0x01, 0x03, 0x10, 0x03, 0xE8, 0x07, 0xD0, 0x0B, 0xB8, 0x0F, 0xA0,
        0x13, 0x88, 0x17, 0x70, 0x1B, 0x58, 0xFF, 0xFF, 0xA9, 0x84}},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 0x08, 0x3D, 0xCC}, {0x01, 0x01, 0x01, 0x8D, 0x91, 0xED}},
      {{0x01, 0x02, 0x00, 0x00, 0x00, 0x08, 0x79, 0xCC}, {0x01, 0x02, 0x01, 0x85, 0x60, 0x2B}},
      {{0x01, 0x04, 0x00, 0x00, 0x00, 0x21, 0x30, 0x12}, {0x01, 0x84, 0x02, 0xC2, 0xC1}},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(write(nMaster, c.vecRequest.data(), c.vecRequest.size()), static_cast<ssize_t>(c.vecRequest.size()));
    EXPECT_EQ(ReadBytes(nMaster, c.vecReply.size(), kReadyTimeoutMs), c.vecReply);
  }
  module.CloseStdin();
  int nStatus = 0;
  EXPECT_FALSE(module.WaitExit(kExitTimeoutMs, nStatus));
  close(nMaster);
  close(nSlave);
}

}  // namespace
