// The test's side of a TCP channel on loopback: sockets of its own, a
// listener at a port the system chooses, and channel fixtures pointed at
// 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFixture.h"
#include "Loopback.h"

inline constexpr uint32_t kLoopback = 0x7F000001;

// A descriptor of the test's own, closed when it goes.
class CTestFd {
 public:
  explicit CTestFd(int fd = -1) : m_fd(fd) {}
  ~CTestFd() { Reset(); }
  CTestFd(CTestFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  CTestFd& operator=(CTestFd&& other) noexcept {
    Reset();
    m_fd = other.m_fd;
    other.m_fd = -1;
    return *this;
  }
  void Reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

inline CTestFd Listener(int nBacklog, uint16_t& nPort) {
  CTestFd fd(ListenOnLoopback(nBacklog, nPort));
  EXPECT_GE(fd.Get(), 0);
  return fd;
}

// A port nobody listens on: the system chose it, and it was let go again.
inline uint16_t ClosedPort() {
  const uint16_t nPort = FreeLoopbackPort();
  EXPECT_NE(nPort, 0);
  return nPort;
}

// Starts a connection; with nWaitMs > 0 waits that long for it and returns -1
// unless it completed. The socket is left blocking.
inline CTestFd Connect(uint16_t nPort, int nWaitMs) {
  CTestFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_in addr = LoopbackAddress(nPort);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    return CTestFd();
  pollfd pfd{fd.Get(), POLLOUT, 0};
  int nError = 0;
  socklen_t nLen = sizeof nError;
  if (poll(&pfd, 1, nWaitMs) != 1 || getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0)
    return CTestFd();
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

inline CTestFd AcceptWithin(int fdListener, int nWaitMs) {
  pollfd pfd{fdListener, POLLIN, 0};
  if (poll(&pfd, 1, nWaitMs) != 1) return CTestFd();
  return CTestFd(accept4(fdListener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Fills the listener's accept queue, so that the next connection attempt gets
// no answer at all. Returns the connections that took the places (the last
// one still waiting itself).
inline std::vector<CTestFd> FillBacklog(uint16_t nPort) {
  std::vector<CTestFd> fillers;
  for (int i = 0; i < 64; ++i) {
    CTestFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in addr = LoopbackAddress(nPort);
    connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    pollfd pfd{fd.Get(), POLLOUT, 0};
    const bool bAnswered = poll(&pfd, 1, 300) == 1;
    fillers.push_back(std::move(fd));
    if (!bAnswered) return fillers;
  }
  ADD_FAILURE() << "the backlog did not fill";
  return fillers;
}

// What arrives on fd within nWaitMs: the bytes, or "" with nResult 0 (closed)
// or -1 (nothing came / error in errno).
inline std::vector<uint8_t> ReceiveWithin(int fd, int nWaitMs, int& nResult) {
  pollfd pfd{fd, POLLIN, 0};
  nResult = -1;
  errno = EAGAIN;
  if (poll(&pfd, 1, nWaitMs) != 1) return {};
  uint8_t buf[2048];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  nResult = static_cast<int>(n);
  return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
}

// A Modbus TCP request and its reply, as a module would see them.
inline const std::vector<uint8_t> kRequest = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
inline const std::vector<uint8_t> kReply = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34};

class CTcpChannelTest : public CChannelFixture {
 protected:
  void SetUp() override {
    CChannelFixture::SetUp();
    m_host.SetItemAddress(IDC_MODULE_IP, kLoopback);
  }

  void UsePort(uint16_t nPort) { SetText(IDC_TCP_PORT, std::to_string(nPort)); }

  // One exchange each way between the channel and the module's socket.
  void ExpectExchange(int fdModule) {
    SendFrame(kRequest.data(), static_cast<uint16_t>(kRequest.size()));
    int nResult = 0;
    EXPECT_EQ(ReceiveWithin(fdModule, 2000, nResult), kRequest);
    ASSERT_EQ(send(fdModule, kReply.data(), kReply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kReply.size()));
    uint8_t buf[1024];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(ReceiveFrame(buf, sizeof buf), kReply.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + kReply.size()), kReply);
    for (size_t i = kReply.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;
  }

  // Opens the channel while the program is closed as soon as the log shows
  // pszWaitLine: the opening fails within nMaxMs, the log says pszFailure,
  // and the socket library is as it was.
  void ExpectClosingEndsTheOpening(const char* pszWaitLine, double nMaxMs, const char* pszFailure) {
    std::thread closer([this, pszWaitLine] {
      if (WaitForLog(pszWaitLine)) RequestShutdown();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(OpenChannel(m_dlg));
    const double nMs = ElapsedMs(start);
    closer.join();
    EXPECT_LT(nMs, nMaxMs);
    EXPECT_NE(Log().find(pszFailure), std::string::npos);
    EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
  }

  // With no port text the opening asks for one, logs nothing, and leaves
  // nFds descriptors open.
  void ExpectAnEmptyPortAskedFor(int nFds) {
    SetText(IDC_TCP_PORT, "");
    EXPECT_TRUE(OpenChannel(m_dlg));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"请输入端口号"});
    EXPECT_EQ(Log(), "");
    ExpectNothingLeft(nFds);
  }

  void ExpectNothingLeft(int nFds) {
    EXPECT_EQ(SocketLibraryBalance(), m_nBalanceBefore);
    EXPECT_EQ(CountOpenFds(), nFds);
  }
};

// ---------------------------------------------------------------------------
// Client

class CTcpClientTest : public CTcpChannelTest {
 protected:
  void SetUp() override {
    CTcpChannelTest::SetUp();
    Choose(IDC_INTERFACE, "TCP_CLIENT");
  }

  // Opens the channel to a stand-in module listening on loopback; the
  // module's end of the connection in module. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void OpenAgainstModule(CTestFd& module) {
    uint16_t nPort = 0;
    CTestFd listener = Listener(5, nPort);
    UsePort(nPort);
    ASSERT_FALSE(OpenChannel(m_dlg));
    module = AcceptWithin(listener.Get(), 2000);
    ASSERT_GE(module.Get(), 0);
  }
};

// Writes all of bytes to a socket.
inline void SendAll(const CTestFd& socket, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Server

class CTcpServerTest : public CTcpChannelTest {
 protected:
  void SetUp() override {
    CTcpChannelTest::SetUp();
    Choose(IDC_INTERFACE, "TCP_SERVER");
    // Port 0: the system chooses a free port as the server binds, and the
    // channel tells which; no port is let go and taken again in between.
    UsePort(0);
  }

  // Opens the channel while a module connects as soon as the server says it
  // waits (with bDial false nobody connects). Returns
  // OpenChannel's result; the module's socket in module, and the port the
  // server listened on in m_nPort.
  bool OpenWithModule(CTestFd& module, bool bDial = true) {
    std::thread dialer([this, &module, bDial] {
      if (!WaitForLog("如果10秒内未连接，超时退出")) return;
      m_nPort = ChannelListeningPort();
      if (bDial) module = Connect(m_nPort, 2000);
    });
    const bool bFailed = OpenChannel(m_dlg);
    dialer.join();
    return bFailed;
  }

  std::atomic<uint16_t> m_nPort{0};
};
