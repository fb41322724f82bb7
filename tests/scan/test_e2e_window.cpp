// Lindrel's real window (offscreen) scanning a module whose Modbus side is
// libmodbus, over the three channels, and the program's end while a scan is
// in every kind of wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Clock.h"
#include "Cp936.h"
#include "Environment.h"
#include "Loopback.h"
#include "ModTestApp.h"
#include "ModTestDlg.h"
#include "MonitorWindow.h"
#include "ScanCycle.h"
#include "TcpLink.h"
#include "qt_test_main.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Text(CDialog& dialog, int nID) {
  char szBuffer[8192];
  dialog.GetDlgItemText(nID, szBuffer, sizeof szBuffer);
  return Cp936ToUtf8(szBuffer);
}

bool PumpUntil(const std::function<bool()>& fnDone, int nMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
  while (!fnDone()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pumps the window until the worker's queued writes have reached it (the
// host takes them a frame at a time), bounded.
void Settle(CQtDialogHost& host) {
  PumpUntil([&] { return !host.HasQueuedWrites(); }, 5000);
  QCoreApplication::processEvents();
}

void Choose(CQtDialogHost& host, int nID, const char* pszText) {
  auto* pCombo = qobject_cast<QComboBox*>(host.Control(nID));
  ASSERT_NE(pCombo, nullptr);
  const int index = pCombo->findText(QString::fromUtf8(pszText));
  ASSERT_GE(index, 0) << pszText;
  pCombo->setCurrentIndex(index);
}

void ClickStartStop(CQtDialogHost& host) { qobject_cast<QPushButton*>(host.Control(IDC_START_STOP))->click(); }

std::string ModulePath() { return MB_TEST_MODULE; }

// After every cycle the worker waits here until the test has looked at the
// window, so that what the test sees belongs to that cycle.
struct SCycleGate {
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t nCompleted = 0;
  uint32_t nReleased = 0;
  bool bOpen = false;  // true: never hold the worker
};

void HoldAfterCycle(CModTestDlg&, const SScanCycleReport& report, void* pContext) {
  auto& gate = *static_cast<SCycleGate*>(pContext);
  std::unique_lock lock(gate.mutex);
  gate.nCompleted = report.nCycle;
  gate.cv.notify_all();
  gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.bOpen || gate.nReleased >= report.nCycle; });
}

class LindrelWindowScan : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    ResetEnvironment();
    g_scanState = ScanState::Idle;
    g_commError = 0;
    g_sendCount = 0;
    g_goodReplyCount = 0;
    SetScanCycleObserver(HoldAfterCycle, &m_gate);
  }
  void TearDown() override {
    {
      std::lock_guard lock(m_gate.mutex);
      m_gate.bOpen = true;
    }
    m_gate.cv.notify_all();
    EXPECT_TRUE(WaitScanWorkerEnd(15000));
    SetScanCycleObserver(nullptr, nullptr);
    ResetEnvironment();
    for (const auto& link : m_links) std::filesystem::remove(link);
  }
  // Pumps the window until the worker holds after cycle nCycle.
  bool WaitCycle(uint32_t nCycle, int nMs = 20000) {
    return PumpUntil(
        [&] {
          std::lock_guard lock(m_gate.mutex);
          return m_gate.nCompleted >= nCycle;
        },
        nMs);
  }
  void Release(uint32_t nCycle) {
    {
      std::lock_guard lock(m_gate.mutex);
      m_gate.nReleased = nCycle;
    }
    m_gate.cv.notify_all();
  }

  // A pseudo-terminal pair linked at two paths; the module takes one end.
  bool LinkPair(std::string& strOurs, std::string& strTheirs) {
    char szDir[] = "/tmp/lindrel-e2e-XXXXXX";
    if (!mkdtemp(szDir)) return false;
    strOurs = std::string(szDir) + "/ours";
    strTheirs = std::string(szDir) + "/theirs";
    m_links = {strOurs, strTheirs, szDir};
    if (m_socat.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + strOurs, "pty,raw,echo=0,link=" + strTheirs}))
      return false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(strOurs) && std::filesystem::exists(strTheirs)))
      if (Clock::now() > deadline) return false;
    return true;
  }

  SCycleGate m_gate;
  CModTestDlg m_dlg;
  CChildProcess m_module;
  CChildProcess m_socat;
  std::vector<std::string> m_links;
};

enum class Channel { TcpClient, TcpServer, Serial };

class ScanEachChannel : public LindrelWindowScan, public ::testing::WithParamInterface<Channel> {};

TEST_P(ScanEachChannel, ShowsTheModuleAndWritesBackWhatItRead) {
  const Channel channel = GetParam();
  std::string line;
  int nServerPort = 0;
  if (channel == Channel::TcpClient) {
    ASSERT_FALSE(m_module.Start({ModulePath(), "--tcp-listen", "0", "--silent-after", "6", "--resume-after", "6"}));
  } else if (channel == Channel::Serial) {
    std::string ours, theirs;
    ASSERT_TRUE(LinkPair(ours, theirs));
    setenv("LINDREL_COM5", ours.c_str(), 1);
    ASSERT_FALSE(m_module.Start({ModulePath(), "--rtu", theirs, "--silent-after", "6", "--resume-after", "6"}));
  } else {
    nServerPort = FreeLoopbackPort();
  }
  if (channel != Channel::TcpServer) {
    ASSERT_FALSE(m_module.ReadLineContaining("ready", line, 10000));
  }

  RunWith(m_dlg, [&](CQtDialogHost& host) {
    if (channel == Channel::TcpClient) {
      Choose(host, IDC_INTERFACE, "TCP_CLIENT");
      const std::string port = line.substr(line.find("\"port\":") + 7);
      m_dlg.m_ipModule.SetAddress(0x7F000001);
      m_dlg.SetDlgItemText(IDC_TCP_PORT, std::to_string(std::atoi(port.c_str())).c_str());
    } else if (channel == Channel::TcpServer) {
      Choose(host, IDC_INTERFACE, "TCP_SERVER");
      m_dlg.SetDlgItemText(IDC_TCP_PORT, std::to_string(nServerPort).c_str());
    } else {
      Choose(host, IDC_COM_PORT, "COM5");
    }
    m_dlg.SetDlgItemText(IDC_AO_SET0, "11");
    ClickStartStop(host);
    EXPECT_EQ(Text(m_dlg, IDC_START_STOP), "停止扫描");
    if (channel == Channel::TcpServer) {
      ASSERT_TRUE(
          PumpUntil([&] { return Text(m_dlg, IDC_INFO_BOX).find("如果10秒内未连接") != std::string::npos; }, 10000));
      ASSERT_FALSE(m_module.Start({ModulePath(), "--tcp-connect", "127.0.0.1:" + std::to_string(nServerPort),
                                   "--silent-after", "6", "--resume-after", "6"}));
    }

    QWidget* pCounter = host.Control(IDC_RX_OK_COUNT);
    const QColor red(255, 0, 0), grey(200, 200, 200);
    ASSERT_TRUE(WaitCycle(1));
    Settle(host);
    EXPECT_EQ(Text(m_dlg, IDC_AI0 + 1), "1001");
    EXPECT_EQ(Text(m_dlg, IDC_AI0 + 31), "65535");
    EXPECT_EQ(Text(m_dlg, IDC_AO0), "1000");          // read before this cycle wrote the typed value
    EXPECT_EQ(Text(m_dlg, IDC_AO_SET0 + 1), "2000");  // filled from the read-back field
    EXPECT_EQ(Text(m_dlg, IDC_DO_SET0 + 3), "1");
    EXPECT_EQ(Text(m_dlg, IDC_DI0 + 7), "1");
    EXPECT_EQ(Text(m_dlg, IDC_RX_OK_COUNT), "6");
    EXPECT_GT(CountColour(pCounter, grey), 0);
    Release(1);

    ASSERT_TRUE(WaitCycle(2));  // the module said nothing in this cycle
    Settle(host);
    EXPECT_EQ(Text(m_dlg, IDC_RX_OK_COUNT), "6");
    EXPECT_EQ(Text(m_dlg, IDC_TX_COUNT), "12");
    EXPECT_GT(CountColour(pCounter, red), 0);
    Release(2);

    ASSERT_TRUE(WaitCycle(3));  // and answers again
    Settle(host);
    EXPECT_EQ(Text(m_dlg, IDC_RX_OK_COUNT), "12");
    EXPECT_EQ(Text(m_dlg, IDC_AO0), "11");
    EXPECT_EQ(CountColour(pCounter, red), 0);
    ClickStartStop(host);
    EXPECT_EQ(Text(m_dlg, IDC_START_STOP), "等待停止");
    Release(3);
    EXPECT_TRUE(PumpUntil([] { return g_scanState.load() == ScanState::Idle; }, 10000));
    Settle(host);
    EXPECT_EQ(Text(m_dlg, IDC_START_STOP), "开始扫描");
    const std::string log = Text(m_dlg, IDC_INFO_BOX);
    EXPECT_EQ(log.substr(log.size() - std::string("用户点击'停止-退出'\r\n").size()), "用户点击'停止-退出'\r\n");
    m_dlg.EndDialog(IDOK);
  });

  // What the module was asked to write: the typed value and the values read back.
  std::string last;
  while (!m_module.ReadLine(line, 300))
    if (line.find("\"fc\":16") != std::string::npos) last = line;
  EXPECT_NE(last.find("\"holding\":[11,2000,3000,4000,5000,6000,7000,65535]"), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(Channels, ScanEachChannel,
                         ::testing::Values(Channel::TcpClient, Channel::TcpServer, Channel::Serial),
                         [](const auto& info) {
                           return std::string(info.param == Channel::TcpClient   ? "TcpClient"
                                              : info.param == Channel::TcpServer ? "TcpServer"
                                                                                 : "Serial");
                         });

// Closing the program while its scan waits, whatever it waits for: the
// program (InitInstance) returns at once, the worker has ended, and no socket
// is left open.
struct SCloseCase {
  const char* pszName;
  std::function<void(CModTestDlg&, CQtDialogHost&)> fnStart;  // starts a scan
  std::function<bool(CModTestDlg&)> fnReached;                // the wait has begun
};

TEST_F(LindrelWindowScan, ClosingEndsTheProgramInEveryWait) {
  m_gate.bOpen = true;
  // A listener whose backlog is full: connecting to it hangs for the 3 s wait.
  uint16_t nFullPort = 0;
  const int fdFull = ListenOnLoopback(0, nFullPort);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(nFullPort);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // A module that receives and never answers, and one that answers.
  CChildProcess silent, answering;
  std::string line;
  ASSERT_FALSE(silent.Start({ModulePath(), "--tcp-listen", "0", "--silent-after", "0"}));
  ASSERT_FALSE(silent.ReadLineContaining("ready", line, 10000));
  const int nSilentPort = std::atoi(line.substr(line.find("\"port\":") + 7).c_str());
  ASSERT_FALSE(answering.Start({ModulePath(), "--tcp-listen", "0"}));
  ASSERT_FALSE(answering.ReadLineContaining("ready", line, 10000));
  const int nAnsweringPort = std::atoi(line.substr(line.find("\"port\":") + 7).c_str());

  auto client = [](int nPort, const char* pszInterval) {
    return [nPort, pszInterval](CModTestDlg& dlg, CQtDialogHost& host) {
      Choose(host, IDC_INTERFACE, "TCP_CLIENT");
      dlg.m_ipModule.SetAddress(0x7F000001);
      dlg.SetDlgItemText(IDC_TCP_PORT, std::to_string(nPort).c_str());
      dlg.SetDlgItemText(IDC_SCAN_INTERVAL, pszInterval);
      ClickStartStop(host);
    };
  };
  auto logHas = [](const char* pszUtf8) {
    return [pszUtf8](CModTestDlg& dlg) { return Text(dlg, IDC_INFO_BOX).find(pszUtf8) != std::string::npos; };
  };
  const int nServerPort = FreeLoopbackPort();
  const SCloseCase cases[] = {
      {"connect wait", client(nFullPort, "10"), logHas("TCP正在建立链接...")},
      {"accept wait",
       [nServerPort](CModTestDlg& dlg, CQtDialogHost& host) {
         Choose(host, IDC_INTERFACE, "TCP_SERVER");
         dlg.SetDlgItemText(IDC_TCP_PORT, std::to_string(nServerPort).c_str());
         ClickStartStop(host);
       },
       logHas("如果10秒内未连接")},
      {"message box from the worker",
       [start = client(nAnsweringPort, "10")](CModTestDlg& dlg, CQtDialogHost& host) {
         dlg.SetDlgItemText(IDC_MODULE_ADDR, "");
         start(dlg, host);
       },
       [](CModTestDlg&) {
         QWidget* modal = QApplication::activeModalWidget();
         return modal && modal->inherits("QMessageBox");
       }},
      {"exchange", client(nSilentPort, "10"), [](CModTestDlg&) { return g_sendCount.load() > 0; }},
      {"wait between cycles", client(nAnsweringPort, "100000"),
       [](CModTestDlg&) { return g_goodReplyCount.load() >= 6; }},
  };

  for (const SCloseCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ResetEnvironment();
    g_sendCount = 0;
    g_goodReplyCount = 0;
    const int nBalance = SocketLibraryBalance();
    CModTestApp app;
    Clock::time_point closed;
    bool bReached = false;
    // Polled by a timer rather than a loop of our own, so that it also runs
    // inside the event loop of a message box that the worker opened.
    QTimer poll;
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      CModTestDlg& dlg = *static_cast<CModTestDlg*>(AfxGetMainWnd());
      bReached = c.fnReached(dlg);
      if (!bReached && Clock::now() < deadline) return;
      poll.stop();
      closed = Clock::now();
      CQtDialogHost::Of(dlg)->Window()->close();  // the close box
    });
    QTimer::singleShot(0, [&] {
      CModTestDlg& dlg = *static_cast<CModTestDlg*>(AfxGetMainWnd());
      c.fnStart(dlg, *CQtDialogHost::Of(dlg));
      poll.start(5);
    });
    app.InitInstance();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
    EXPECT_TRUE(bReached);
    std::printf("[ closing during %s: program ended %lld ms after the close ]\n", c.pszName,
                static_cast<long long>(elapsed));
    // A generous bound: it proves the wait was cut short, not how fast.
    EXPECT_LT(elapsed, 2500);
    EXPECT_EQ(g_scanState.load(), ScanState::Idle);
    EXPECT_EQ(SocketLibraryBalance(), nBalance);
  }
  for (int fd : fillers) close(fd);
  close(fdFull);
}

// The traffic monitor opened from the window menu beside the real window,
// offscreen, while it scans the libmodbus module: lines come, and the
// counts and round trips add up to what was sent.
TEST_F(LindrelWindowScan, TheMonitorListsEveryExchangeAndCountsThem) {
  m_gate.bOpen = true;
  std::string line;
  ASSERT_FALSE(m_module.Start({ModulePath(), "--tcp-listen", "0"}));
  ASSERT_FALSE(m_module.ReadLineContaining("ready", line, 10000));
  QWidget* pMonitor = nullptr;
  int nRows = 0;
  std::string header;
  int nCheckedOpen = -1, nCheckedClosed = -1;
  RunWith(m_dlg, [&](CQtDialogHost& host) {
    Choose(host, IDC_INTERFACE, "TCP_CLIENT");
    m_dlg.m_ipModule.SetAddress(0x7F000001);
    const std::string port = line.substr(line.find("\"port\":") + 7);
    m_dlg.SetDlgItemText(IDC_TCP_PORT, std::to_string(std::atoi(port.c_str())).c_str());
    host.ChooseSystemMenu(IDM_TRAFFIC_MONITOR);
    nCheckedOpen = host.SystemMenuCheck(IDM_TRAFFIC_MONITOR);
    for (QWidget* pTop : QApplication::topLevelWidgets())
      if (pTop->isVisible() && pTop->windowTitle() == QString::fromUtf8("通讯监视")) pMonitor = pTop;
    ASSERT_NE(pMonitor, nullptr);
    auto* pList = pMonitor->findChild<QAbstractItemView*>();
    auto* pHeader = pMonitor->findChild<QLabel*>();
    ASSERT_TRUE(pList && pHeader);
    // Wholly on the screen, which here is smaller than the dialog.
    EXPECT_TRUE(pMonitor->screen()->availableGeometry().contains(pMonitor->frameGeometry()))
        << pMonitor->frameGeometry().x() << "," << pMonitor->frameGeometry().y() << " "
        << pMonitor->frameGeometry().width() << "x" << pMonitor->frameGeometry().height();

    ClickStartStop(host);
    EXPECT_TRUE(PumpUntil([&] { return pList->model()->rowCount() >= 60; }, 20000));
    ClickStartStop(host);
    ASSERT_TRUE(PumpUntil([] { return g_scanState.load() == ScanState::Idle; }, 10000));
    // The scan has ended, so the counts stand still: wait until the window
    // shows all of them, however slowly its ticks come on a busy machine.
    const std::string counted = "交换 " + std::to_string(g_sendCount.load()) + "  ";
    EXPECT_TRUE(PumpUntil(
        [&] {
          return pList->model()->rowCount() == static_cast<int>(2 * g_sendCount.load()) &&
                 pHeader->text().toStdString().rfind(counted, 0) == 0;
        },
        20000));
    nRows = pList->model()->rowCount();
    header = pHeader->text().toStdString();
    EXPECT_EQ(pList->model()->index(0, 0).data().toString().toStdString().find("04 读AI0-31  发送"), 14u);

    pMonitor->close();
    nCheckedClosed = host.SystemMenuCheck(IDM_TRAFFIC_MONITOR);
    m_dlg.EndDialog(IDOK);
  });
  EXPECT_EQ(nCheckedOpen, 1);
  EXPECT_EQ(nCheckedClosed, 0);
  const uint32_t nSent = g_sendCount.load();
  // Two lines per exchange: the module answers at once and leaves nothing over.
  EXPECT_EQ(nRows, static_cast<int>(2 * nSent));
  const std::string expected = "交换 " + std::to_string(nSent) + "  正常 " + std::to_string(nSent) + "  ";
  EXPECT_EQ(header.rfind(expected, 0), 0u) << header;
  // A stop lands after any exchange: the rows before it in the last cycle
  // count once more than the others.
  const char* const kRows[] = {"04 读AI0-31", "03 读AO0-7", "10 写AO0-7", "02 读DI0-7", "01 读DO0-7", "0F 写DO0-7"};
  for (uint32_t nRow = 0; nRow < 6; ++nRow) {
    const size_t at = header.find("\n" + std::string(kRows[nRow]));
    ASSERT_NE(at, std::string::npos) << kRows[nRow] << "\n" << header;
    std::istringstream line(header.substr(at + 1 + std::strlen(kRows[nRow])));
    uint32_t nCount = 0;
    line >> nCount;
    EXPECT_EQ(nCount, nSent / 6 + (nRow < nSent % 6 ? 1 : 0)) << kRows[nRow] << "\n" << header;
  }
}

}  // namespace
