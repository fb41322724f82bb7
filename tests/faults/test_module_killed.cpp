// The module's process is killed in the middle of a scan: the kernel closes
// its end of the connection or of the pty at once. The scan must count every
// later exchange as failed, stop on request, and leave nothing open.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "ScanFaultFixture.h"

namespace {

struct SKilledModule {
  const char* pszName;
  EChannel channel;
  const char* pszLastInput;  // AI31 as the module's map holds it
};

constexpr SKilledModule kModules[] = {
    {"libmodbus module, tester as client", EChannel::kTcpClient, "65535"},
    {"libmodbus module dialing the tester's server", EChannel::kTcpServer, "65535"},
    {"simulated module on a pty", EChannel::kSerial, "131"},
};

class CModuleKilledTest : public CScanFaultTest {
 protected:
  // Starts the module for the channel and points the dialog at it.
  void StartModule(CChildProcess& child, EChannel channel) {
    std::string strLine;
    if (channel == EChannel::kTcpClient) {
      ASSERT_FALSE(child.Start({MODBUS_TEST_MODULE, "--tcp-listen", "0"}));
      ASSERT_FALSE(child.ReadLineContaining("\"ready\"", strLine, kEventMs));
      const size_t nAt = strLine.find("\"port\":");
      ASSERT_NE(nAt, std::string::npos) << strLine;
      UseTcpClient(static_cast<uint16_t>(std::stoi(strLine.substr(nAt + 7))));
    } else if (channel == EChannel::kTcpServer) {
      const uint16_t nPort = FreeLoopbackPort();
      Choose(IDC_INTERFACE, "TCP_SERVER");
      m_host.SetItemText(IDC_TCP_PORT, std::to_string(nPort).c_str());
      // It dials until the tester listens.
      ASSERT_FALSE(child.Start({MODBUS_TEST_MODULE, "--tcp-connect", "127.0.0.1:" + std::to_string(nPort)}));
      ASSERT_FALSE(child.ReadLineContaining("\"ready\"", strLine, kEventMs));
    } else {
      char szDir[] = "/tmp/faults-XXXXXX";
      ASSERT_NE(mkdtemp(szDir), nullptr);
      m_strTempDir = szDir;
      m_strLink = m_strTempDir + "/com";
      ASSERT_FALSE(child.Start({LINDREL_SIM, "--pty", m_strLink, "--quiet"}));
      ASSERT_FALSE(child.ReadLineContaining("linked at", strLine, kEventMs));
      setenv("LINDREL_COM9", m_strLink.c_str(), 1);
      Choose(IDC_INTERFACE, "RS232/RS485");
      Choose(IDC_COM_PORT, "COM9");
      Choose(IDC_BAUD, "38400");
    }
  }

  void TearDown() override {
    CScanFaultTest::TearDown();
    // A killed simulator leaves its link behind.
    if (!m_strLink.empty()) unlink(m_strLink.c_str());
    if (!m_strTempDir.empty()) rmdir(m_strTempDir.c_str());
  }

  std::string m_strTempDir;
  std::string m_strLink;
  std::atomic<bool> m_bKilled{false};
};

// Polls a counter the scan raises; true when it reached nValue in time.
bool WaitCount(const std::atomic<uint32_t>& counter, uint32_t nValue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventMs);
  while (counter.load() < nValue) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(CModuleKilledTest, EveryLaterExchangeFailsAndStopStillWorks) {
  for (const SKilledModule& module : kModules) {
    SCOPED_TRACE(module.pszName);
    const uint32_t nGoodBefore = g_goodReplyCount.load();
    m_bKilled = false;
    {
      CChildProcess child;
      StartModule(child, module.channel);
      if (HasFatalFailure()) return;
      StopCyclesAfterFault(3, [this] { return m_bKilled.load(); });
      m_host.Click(IDC_START_STOP);
      // One whole cycle answered, so the module really served the scan.
      ASSERT_TRUE(WaitCount(g_goodReplyCount, nGoodBefore + 6)) << "the module never answered";
      ASSERT_FALSE(child.Signal(SIGKILL));
      int nStatus = 0;
      ASSERT_FALSE(child.WaitExit(kEventMs, nStatus));
      EXPECT_TRUE(WIFSIGNALED(nStatus));
      m_bKilled = true;
      ASSERT_TRUE(WaitScanWorkerEnd(kScanEndMs)) << "the scan did not stop";
    }
    ExpectCountingOnWithoutGoodReplies(3);
    EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), module.pszLastInput);
    ExpectStoppedByUser();
    m_host.SetAppendHook(nullptr);
    ExpectNothingLeft();
  }
}

}  // namespace
