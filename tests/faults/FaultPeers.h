// Modules that misbehave, for the fault tests. Each runs on a thread of its
// own: one speaks Modbus TCP on a loopback connection (listening for the
// tester's client, or dialing the tester's server), the other Modbus RTU on the
// master side of a pseudo-terminal. Both answer from the simulated module's
// data map, and each can be told to fail in one way. All their descriptors are
// non-blocking and every wait also watches a wake-up descriptor, so a peer
// ends promptly whatever the tester does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ModbusSlave.h"

enum class EPeerFault {
  kNone,       // answers every request at once
  kCloseAt,    // takes request m_nFaultAt, leaves it unanswered and hangs up
  kResetAt,    // the same, but aborts the connection (TCP: a reset, not a FIN)
  kFlood,      // sends 0xFF without pause from the start and answers nothing
  kGarbage,    // sends a megabyte of garbage first and answers only after it
  kLateAt,     // answers request m_nFaultAt only when the next request comes,
               // and leaves that next one unanswered: its answer is the stale one
  kHoldAt,     // keeps the answer to request m_nFaultAt until ReleaseHeld()
  kTwice,      // sends every answer twice, in two writes
  kOtherUnit,  // answers from the next unit identifier
  kFill,       // answers every request with 1024 filler bytes, a full read
};

constexpr uint8_t kModuleUnit = 1;
constexpr size_t kGarbageBytes = 1 << 20;
constexpr uint8_t kGarbageByte = 0xA5;  // never the unit: no garbage read passes
constexpr uint8_t kFloodByte = 0xFF;
constexpr size_t kFillBytes = 1024;
constexpr size_t kChunkBytes = 64 * 1024;

class CFaultPeer {
 public:
  CFaultPeer(EPeerFault fault, uint32_t nFaultAt) : m_fault(fault), m_nFaultAt(nFaultAt) {
    m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  virtual ~CFaultPeer() { close(m_fdWake); }
  CFaultPeer(const CFaultPeer&) = delete;
  CFaultPeer& operator=(const CFaultPeer&) = delete;

  // Requests taken so far, over all connections, from 1.
  uint32_t Requests() const { return m_nRequests.load(); }
  // Whether the fault of kCloseAt or kResetAt has struck.
  bool HungUp() const { return m_bHungUp.load(); }
  // Runs on the peer's thread with the number of each request as it comes,
  // before it is answered: by then the tester has judged the exchange before.
  void SetOnRequest(std::function<void(uint32_t nRequest)> fn) {
    std::lock_guard lock(m_mutex);
    m_fnOnRequest = std::move(fn);
  }
  // kHoldAt: sends the answer kept back.
  void ReleaseHeld() {
    m_bRelease = true;
    Wake();
  }

 protected:
  void Wake() {
    const uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t n = write(m_fdWake, &nOne, sizeof nOne);
  }
  void Quit() {
    m_bQuit = true;
    Wake();
  }
  // Whether the wake-up descriptor fired (and clears it).
  bool TakeWake() {
    uint64_t nCount = 0;
    return read(m_fdWake, &nCount, sizeof nCount) > 0;
  }

  // Serves one descriptor until the other side goes, the fault hangs up, or the
  // peer is told to quit. True when the peer itself closed fd.
  bool Serve(int fd, bool bRtu, bool bSocket) {
    std::vector<uint8_t> input;
    std::deque<std::vector<uint8_t>> output;
    size_t nGarbageLeft = m_fault == EPeerFault::kGarbage ? kGarbageBytes : 0;
    std::vector<uint8_t> held;
    while (!m_bQuit) {
      if (m_fault == EPeerFault::kFlood && output.empty()) output.emplace_back(kChunkBytes, kFloodByte);
      if (nGarbageLeft > 0 && output.empty()) {
        const size_t n = nGarbageLeft < kChunkBytes ? nGarbageLeft : kChunkBytes;
        output.emplace_back(n, kGarbageByte);
        nGarbageLeft -= n;
      }
      if (m_bRelease.exchange(false) && !held.empty()) output.push_back(std::move(held));

      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (output.empty() ? 0 : POLLOUT)), 0}, {m_fdWake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents & POLLIN) TakeWake();
      if ((fds[0].revents & POLLOUT) && !output.empty()) {
        std::vector<uint8_t>& chunk = output.front();
        const ssize_t n = bSocket ? send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) {
          chunk.erase(chunk.begin(), chunk.begin() + n);
          if (chunk.empty()) output.pop_front();
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buffer[4096];
      const ssize_t n = bSocket ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n < 0) continue;
      // The tester's requests while the garbage is still under way go unanswered.
      if (nGarbageLeft > 0 || m_fault == EPeerFault::kFlood) continue;
      input.insert(input.end(), buffer, buffer + n);
      if (TakeRequests(fd, bRtu, input, output, held)) return true;
    }
    return false;
  }

 private:
  // Answers every complete request in input. True when the fault hung up fd.
  bool TakeRequests(int fd, bool bRtu, std::vector<uint8_t>& input, std::deque<std::vector<uint8_t>>& output,
                    std::vector<uint8_t>& held) {
    for (;;) {
      const CFrameScan scan = bRtu ? ScanRtuBuffer(input) : ScanTcpBuffer(input);
      if (scan.m_eKind == EFrameScan::kIncomplete) return false;
      if (scan.m_eKind == EFrameScan::kGarbage) {
        if (bRtu)
          input.erase(input.begin());
        else
          input.clear();
        continue;
      }
      const std::vector<uint8_t> frame(input.begin(), input.begin() + static_cast<long>(scan.m_nLength));
      input.erase(input.begin(), input.begin() + static_cast<long>(scan.m_nLength));
      const uint32_t nRequest = m_nRequests.load() + 1;
      std::function<void(uint32_t)> fnOnRequest;
      {
        std::lock_guard lock(m_mutex);
        fnOnRequest = m_fnOnRequest;
      }
      if (fnOnRequest) fnOnRequest(nRequest);
      m_nRequests.store(nRequest);

      if ((m_fault == EPeerFault::kCloseAt || m_fault == EPeerFault::kResetAt) && nRequest == m_nFaultAt) {
        if (m_fault == EPeerFault::kResetAt) {
          const linger abort{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(fd);
        m_bHungUp = true;
        return true;
      }
      if (m_fault == EPeerFault::kFill) {
        output.emplace_back(kFillBytes, kFloodByte);
        continue;
      }
      uint8_t reply[kMaxTcpFrame > kMaxRtuFrame ? kMaxTcpFrame : kMaxRtuFrame] = {};
      const size_t nReply = bRtu ? HandleRtuRequest(m_map, kModuleUnit, frame, std::span(reply, kMaxRtuFrame))
                                 : HandleTcpRequest(m_map, kModuleUnit, frame, std::span(reply, kMaxTcpFrame));
      if (nReply == 0) continue;
      std::vector<uint8_t> answer(reply, reply + nReply);
      if (m_fault == EPeerFault::kOtherUnit) {
        if (bRtu) {
          ++answer[0];
          AppendCrc(answer, answer.size() - 2);
        } else {
          ++answer[kTcpHeaderLength - 1];
        }
      }
      if ((m_fault == EPeerFault::kLateAt || m_fault == EPeerFault::kHoldAt) && nRequest == m_nFaultAt) {
        held = std::move(answer);
        continue;
      }
      if (m_fault == EPeerFault::kLateAt && nRequest == m_nFaultAt + 1) {
        output.push_back(std::move(held));
        continue;
      }
      output.push_back(answer);
      if (m_fault == EPeerFault::kTwice) output.push_back(std::move(answer));
    }
  }

 protected:
  const EPeerFault m_fault;
  const uint32_t m_nFaultAt;
  int m_fdWake = -1;
  std::atomic<bool> m_bQuit{false};

 private:
  std::atomic<bool> m_bRelease{false};
  std::atomic<bool> m_bHungUp{false};
  std::atomic<uint32_t> m_nRequests{0};
  std::mutex m_mutex;
  std::function<void(uint32_t)> m_fnOnRequest;
  CModbusMap m_map;  // the peer thread's alone
};

// A Modbus TCP module on loopback. Listening: it takes one tester connection
// after the other on a port of the system's choice. Dialing: it connects to the
// tester's server each time Dial() is called.
class CTcpFaultPeer : public CFaultPeer {
 public:
  enum class EMode { kListen, kDial };

  CTcpFaultPeer(EMode mode, EPeerFault fault = EPeerFault::kNone, uint32_t nFaultAt = 0)
      : CFaultPeer(fault, nFaultAt), m_mode(mode) {
    if (mode == EMode::kListen) {
      m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr = Loopback(0);
      bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      listen(m_fdListen, 5);
      socklen_t nLen = sizeof addr;
      getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
      m_nPort = ntohs(addr.sin_port);
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~CTcpFaultPeer() override {
    Quit();
    m_thread.join();
    if (m_fdListen >= 0) close(m_fdListen);
  }

  // The port the peer listens on.
  uint16_t Port() const { return m_nPort; }
  // Dialing: connect to the tester's server on nPort (from any thread).
  void Dial(uint16_t nPort) {
    m_nDialPort = nPort;
    m_bDial = true;
    Wake();
  }

  static sockaddr_in Loopback(uint16_t nPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    return addr;
  }

 private:
  void Run() {
    while (!m_bQuit) {
      // A dial asked for while the last connection was still being served
      // has had its wake-up taken there already.
      pollfd fds[2] = {{m_fdListen, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
      const bool bDialWaiting = m_mode == EMode::kDial && m_bDial.load();
      if (poll(fds, 2, bDialWaiting ? 0 : -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) TakeWake();
      int fd = -1;
      if (m_mode == EMode::kListen && (fds[0].revents & POLLIN)) {
        fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      } else if (m_mode == EMode::kDial && m_bDial.exchange(false)) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = Loopback(m_nDialPort.load());
        // The tester listens before it says that it waits: this connects at once.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          close(fd);
          fd = -1;
        } else {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
      }
      if (fd < 0) continue;
      if (!Serve(fd, false, true)) close(fd);
    }
  }

  const EMode m_mode;
  int m_fdListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bDial{false};
  std::atomic<uint16_t> m_nDialPort{0};
  std::thread m_thread;
};

// A Modbus RTU module on the master side of a pseudo-terminal. The peer keeps
// the slave side open as well, raw, so that the line stays up between the
// tester's openings and so that a test can see what waits unread on it.
class CPtyFaultPeer : public CFaultPeer {
 public:
  explicit CPtyFaultPeer(EPeerFault fault = EPeerFault::kNone, uint32_t nFaultAt = 0) : CFaultPeer(fault, nFaultAt) {
    if (openpty(&m_fdMaster, &m_fdSlave, nullptr, nullptr, nullptr) != 0) return;
    fcntl(m_fdMaster, F_SETFD, FD_CLOEXEC);
    fcntl(m_fdSlave, F_SETFD, FD_CLOEXEC);
    fcntl(m_fdMaster, F_SETFL, fcntl(m_fdMaster, F_GETFL) | O_NONBLOCK);
    termios raw{};
    tcgetattr(m_fdSlave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_fdSlave, TCSANOW, &raw);
    m_strSlave = ttyname(m_fdSlave);
    m_thread = std::thread([this] {
      if (Serve(m_fdMaster, true, false)) m_fdMaster = -1;
    });
  }
  ~CPtyFaultPeer() override {
    if (m_thread.joinable()) {
      Quit();
      m_thread.join();
    }
    if (m_fdMaster >= 0) close(m_fdMaster);
    if (m_fdSlave >= 0) close(m_fdSlave);
  }

  bool IsOpen() const { return !m_strSlave.empty(); }
  const std::string& SlaveName() const { return m_strSlave; }
  // Bytes waiting unread on the line.
  int Unread() const {
    int n = 0;
    ioctl(m_fdSlave, FIONREAD, &n);
    return n;
  }
  // Waits (bounded) until at least nBytes wait unread; true when they do.
  bool WaitUnread(int nBytes, int nMaxMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMaxMs);
    while (Unread() < nBytes) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  int m_fdMaster = -1;
  int m_fdSlave = -1;
  std::string m_strSlave;
  std::thread m_thread;
};
