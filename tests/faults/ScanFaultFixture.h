// A scan on the real clock against a module that misbehaves: the main dialog
// in memory, the channel pointed at a peer on loopback or a pseudo-terminal,
// and a cycle observer that clicks stop when the test has seen enough. Each
// test ends with the descriptors and the socket library as it found them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "Channel.h"
#include "Clock.h"
#include "Cp936.h"
#include "Descriptors.h"
#include "Environment.h"
#include "Loopback.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"
#include "ScanCycle.h"
#include "ScriptedPeer.h"
#include "TcpLink.h"

// Generous: these bound a scan that must end, they time nothing.
constexpr uint32_t kScanEndMs = 120000;
constexpr int kEventMs = 20000;

enum class EChannel { kTcpClient, kTcpServer, kSerial };

inline const char* ChannelName(EChannel channel) {
  switch (channel) {
    case EChannel::kTcpClient:
      return "TCP client";
    case EChannel::kTcpServer:
      return "TCP server";
    case EChannel::kSerial:
      return "serial";
  }
  return "?";
}

class CScanFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnvironment();
    g_scanState = ScanState::Idle;
    g_sendCount = 0;
    g_goodReplyCount = 0;
    g_commError = 0;
    m_nFdsBefore = CountOpenFds();
    m_nBalanceBefore = SocketLibraryBalance();
    m_host.Open(m_dlg);
    AfxSetMainWnd(&m_dlg);
    SetScanCycleObserver(OnCycle, this);
    m_host.SetItemText(IDC_MODULE_ADDR, "1");
    m_host.SetItemText(IDC_SCAN_INTERVAL, "10");
    // Never the dialog's default address: the tests stay on loopback.
    m_host.SetItemAddress(IDC_MODULE_IP, 0x7F000001);
  }

  void TearDown() override {
    if (g_scanState != ScanState::Idle) {
      m_dlg.OnStartStop();
      EXPECT_TRUE(WaitScanWorkerEnd(kScanEndMs));
    }
    SetScanCycleObserver(nullptr, nullptr);
    m_host.SetAppendHook(nullptr);
    AfxSetMainWnd(nullptr);
    unsetenv("LINDREL_COM9");
  }

  void Choose(int nID, const char* pszUtf8) {
    const auto items = m_host.Items(nID);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == pszUtf8) return m_host.Select(nID, static_cast<int>(i));
    m_host.SetItemText(nID, Utf8ToCp936(pszUtf8).c_str());
  }

  void UseTcpClient(uint16_t nPort) {
    Choose(IDC_INTERFACE, "TCP_CLIENT");
    m_host.SetItemText(IDC_TCP_PORT, std::to_string(nPort).c_str());
  }
  // The peer dials as soon as the server says that it waits, at the port the
  // system chose for it (port text 0).
  void UseTcpServer(CTcpPeer& peer) {
    Choose(IDC_INTERFACE, "TCP_SERVER");
    m_host.SetItemText(IDC_TCP_PORT, "0");
    m_host.SetAppendHook([&peer](int, const std::string& strText) {
      if (strText.find("如果10秒内未连接") != std::string::npos) peer.Dial(ChannelListeningPort());
    });
  }
  void UseSerial(const CPtyPeer& peer) {
    setenv("LINDREL_COM9", peer.SlaveName().c_str(), 1);
    Choose(IDC_INTERFACE, "RS232/RS485");
    Choose(IDC_COM_PORT, "COM9");
    Choose(IDC_BAUD, "38400");
    Choose(IDC_PARITY, "NONE");
    Choose(IDC_DATA_BITS, "8");
    Choose(IDC_STOP_BITS, "1");
  }

  // A peer for the channel that follows script, with the dialog pointed at it.
  std::unique_ptr<CScriptedPeer> StartPeer(EChannel channel, SPeerScript script = {}) {
    if (channel == EChannel::kSerial) {
      auto pPeer = std::make_unique<CPtyPeer>(std::move(script));
      EXPECT_TRUE(pPeer->IsOpen());
      UseSerial(*pPeer);
      return pPeer;
    }
    if (channel == EChannel::kTcpClient) {
      auto pPeer = std::make_unique<CTcpPeer>(std::move(script));
      UseTcpClient(pPeer->Port());
      return pPeer;
    }
    auto pPeer = std::make_unique<CTcpPeer>(std::move(script), STcpPeerOptions{.mode = ETcpPeerMode::kDial});
    UseTcpServer(*pPeer);
    return pPeer;
  }
  void DropPeer(std::unique_ptr<CScriptedPeer>& pPeer) {
    m_host.SetAppendHook(nullptr);
    pPeer.reset();
  }

  // Scans nCycles cycles as TCP client against a module on loopback that
  // follows fnScript and serves one connection; its AI0 reads nChangedAi0
  // from request nChangeAt on. Every request is sent, and afterwards the
  // fields follow the module again (bInStepAfter), or the error flag is up
  // and AI0 keeps the first cycle's value.
  void ScanScriptedModule(FnPeerScript fnScript, bool bRtuFrames, uint32_t nCycles, uint32_t nChangeAt,
                          uint16_t nChangedAi0, bool bInStepAfter) {
    g_sendCount = 0;
    g_goodReplyCount = 0;
    g_commError = 0;
    g_channelTraffic.nDiscardedBytes = 0;
    g_channelTraffic.nStaleReplies = 0;
    g_channelTraffic.nBadFrames = 0;
    for (int i = 0; i < 32; ++i) m_host.SetItemText(IDC_AI0 + i, "");
    {
      CTcpPeer peer(std::move(fnScript), {.bRtuFrames = bRtuFrames, .bOneConnection = true});
      peer.SetOnRequest([nChangeAt, nChangedAi0](uint32_t n, CModbusMap& map) {
        if (n == nChangeAt) map.m_arrInputRegisters[0] = nChangedAi0;
      });
      UseTcpClient(peer.Port());
      m_fnStopAfter = [nCycles](uint32_t nCycle) { return nCycle == nCycles; };
      Scan();
      EXPECT_EQ(g_sendCount.load(), 6 * nCycles);
      if (bInStepAfter) {
        EXPECT_EQ(g_commError.load(), 0);
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0), std::to_string(nChangedAi0));
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0 + 31), "131");
      } else {
        EXPECT_EQ(g_commError.load(), 1);
        EXPECT_EQ(m_host.TextUtf8(IDC_AI0), "100");  // from the first cycle
      }
      ExpectStoppedByUser();
    }
    ExpectNothingLeft();
  }

  // Starts a scan and waits until it has ended; m_fnStopAfter decides on the
  // worker, after each cycle, when to click stop.
  void Scan() {
    m_host.Click(IDC_START_STOP);
    ASSERT_TRUE(WaitScanWorkerEnd(kScanEndMs)) << "the scan did not stop";
  }

  // Stops nCycles complete cycles after fnFaulted first says yes, noting the counters
  // after the first of them: an exchange under way when the fault struck may
  // still have been answered, every later one cannot be.
  void StopCyclesAfterFault(uint32_t nCycles, std::function<bool()> fnFaulted) {
    m_nCyclesAfterFault = 0;
    m_fnStopAfter = [this, nCycles, fnFaulted](uint32_t) {
      if (m_nCyclesAfterFault == 0 && !fnFaulted()) return false;
      if (++m_nCyclesAfterFault == 1) {
        m_nSendSettled = g_sendCount.load();
        m_nGoodSettled = g_goodReplyCount.load();
      }
      return m_nCyclesAfterFault == nCycles + 1;
    };
  }
  // The scan went on sending after the fault, and nothing more counted as good.
  void ExpectCountingOnWithoutGoodReplies(uint32_t nCycles) {
    EXPECT_EQ(m_nCyclesAfterFault, nCycles + 1);
    EXPECT_EQ(g_sendCount.load(), m_nSendSettled + 6 * nCycles);
    EXPECT_EQ(g_goodReplyCount.load(), m_nGoodSettled);
    EXPECT_EQ(g_commError.load(), 1);
    EXPECT_EQ(m_host.TextBackground(IDC_RX_OK_COUNT), static_cast<long long>(RGB(255, 0, 0)));
  }

  void ExpectStoppedByUser() {
    EXPECT_EQ(g_scanState.load(), ScanState::Idle);
    EXPECT_EQ(g_lastScanEnd.load(), ScanEnd::StoppedByUser);
    EXPECT_EQ(m_host.TextUtf8(IDC_START_STOP), "开始扫描");
    EXPECT_EQ(LastLogLine(), "用户点击'停止-退出'");
  }
  // Call once every peer and child of the test is gone.
  void ExpectNothingLeft() {
    EXPECT_EQ(CountOpenFds(), m_nFdsBefore);
    EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
  }

  std::string LastLogLine() const {
    std::string strLog = m_host.TextUtf8(IDC_INFO_BOX);
    if (strLog.size() < 2) return "";
    strLog.resize(strLog.size() - 2);  // the final line break
    const size_t nBreak = strLog.rfind("\r\n");
    return nBreak == std::string::npos ? strLog : strLog.substr(nBreak + 2);
  }

  CModTestDlg m_dlg;
  CMemoryDialogHost m_host{kModTestDialogTemplate};
  int m_nFdsBefore = 0;
  int m_nBalanceBefore = 0;

  // Set before a scan starts; then used by the worker alone until it ends.
  std::function<bool(uint32_t nCycle)> m_fnStopAfter;
  uint32_t m_nCycles = 0;
  uint32_t m_nCyclesAfterFault = 0;
  uint32_t m_nSendSettled = 0;
  uint32_t m_nGoodSettled = 0;

 private:
  static void OnCycle(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext) {
    auto& test = *static_cast<CScanFaultTest*>(pContext);
    test.m_nCycles = report.nCycle;
    // A click during the wait after this cycle.
    if (test.m_fnStopAfter && test.m_fnStopAfter(report.nCycle)) dialog.OnStartStop();
  }
};
