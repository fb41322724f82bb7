// A module for the fault tests whose answers follow a script. It answers from
// the simulated module's data map; for each request (numbered from 1, over all
// connections) the script gets the proper answer and says what to write
// instead, in which pieces, and how long after the request each piece is due.
// Like a real module it answers in order: a piece is never written before the
// pieces of earlier requests. The named scripts in PeerScript are the ways a
// module fails; a test may write its own.
//
// The peer runs on a thread of its own: over Modbus TCP on a loopback
// connection (listening for the tester's client, or dialing the tester's
// server), or over Modbus RTU on the master side of a pseudo-terminal; with
// RTU frames a TCP peer speaks as a module behind a serial device server does.
// All its descriptors are non-blocking and every wait also watches a wake-up
// descriptor, so a peer ends promptly whatever the tester does.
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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "Loopback.h"
#include "ModbusSlave.h"

constexpr uint8_t kModuleUnit = 1;

// One piece the module writes.
struct SPeerWrite {
  uint32_t nDelayMs = 0;  // after the request arrived
  Bytes bytes;
  bool bClose = false;  // hang up after these bytes
  bool bReset = false;  // with bClose: abort the connection (TCP: a reset, not a FIN)
  bool bHold = false;   // kept back, out of the order, until ReleaseHeld()
};

// nRequest from 1; answer is the module's proper reply to it.
using FnPeerScript = std::function<std::vector<SPeerWrite>(uint32_t nRequest, const Bytes& answer)>;

// What a module does: its answer to each request, and what it sends unasked
// from the moment a connection opens.
struct SPeerScript {
  enum class EUnasked {
    kNothing,
    kFlood,    // 0xFF without pause; it reads requests and answers none
    kGarbage,  // a megabyte of garbage; requests meanwhile go unanswered
  };
  FnPeerScript fnAnswer;
  EUnasked eUnasked = EUnasked::kNothing;

  SPeerScript(FnPeerScript fn = nullptr, EUnasked unasked = EUnasked::kNothing)
      : fnAnswer(std::move(fn)), eUnasked(unasked) {}
};

constexpr size_t kGarbageBytes = 1 << 20;
constexpr uint8_t kGarbageByte = 0xA5;  // never the unit: no garbage read passes
constexpr uint8_t kFloodByte = 0xFF;
constexpr size_t kFillBytes = 1024;
constexpr size_t kChunkBytes = 64 * 1024;

// The ways a module fails, by name.
namespace PeerScript {

// Answers every request at once.
inline SPeerScript Proper() {
  return FnPeerScript([](uint32_t, const Bytes& answer) { return std::vector<SPeerWrite>{{0, answer}}; });
}
// Takes request nAt, leaves it unanswered and hangs up; with bReset aborts
// the connection instead.
inline SPeerScript CloseAt(uint32_t nAt, bool bReset = false) {
  return FnPeerScript([nAt, bReset](uint32_t n, const Bytes& answer) {
    if (n == nAt) return std::vector<SPeerWrite>{{0, {}, true, bReset}};
    return std::vector<SPeerWrite>{{0, answer}};
  });
}
inline SPeerScript ResetAt(uint32_t nAt) { return CloseAt(nAt, true); }
inline SPeerScript Flood() {
  return {[](uint32_t, const Bytes&) { return std::vector<SPeerWrite>{}; }, SPeerScript::EUnasked::kFlood};
}
// A megabyte of garbage first, then proper answers.
inline SPeerScript Garbage() { return {Proper().fnAnswer, SPeerScript::EUnasked::kGarbage}; }
// Answers request nAt only when the next request comes, and leaves that next
// one unanswered: its answer is the stale one.
inline SPeerScript LateAt(uint32_t nAt) {
  auto pHeld = std::make_shared<Bytes>();  // the peer thread's alone
  return FnPeerScript([nAt, pHeld](uint32_t n, const Bytes& answer) {
    if (n == nAt) {
      *pHeld = answer;
      return std::vector<SPeerWrite>{};
    }
    if (n == nAt + 1) return std::vector<SPeerWrite>{{0, *pHeld}};
    return std::vector<SPeerWrite>{{0, answer}};
  });
}
// Keeps the answer to request nAt until ReleaseHeld().
inline SPeerScript HoldAt(uint32_t nAt) {
  return FnPeerScript([nAt](uint32_t n, const Bytes& answer) {
    return std::vector<SPeerWrite>{{0, answer, false, false, n == nAt}};
  });
}
// Sends every answer twice, in two writes.
inline SPeerScript Twice() {
  return FnPeerScript([](uint32_t, const Bytes& answer) { return std::vector<SPeerWrite>{{0, answer}, {0, answer}}; });
}
// Answers from the next unit identifier.
inline SPeerScript OtherUnit(bool bRtu) {
  return FnPeerScript([bRtu](uint32_t, const Bytes& answer) {
    Bytes other = answer;
    if (bRtu) {
      ++other[0];
      other = WithCrc(Slice(other, 0, other.size() - 2));
    } else {
      ++other[kTcpHeaderLength - 1];
    }
    return std::vector<SPeerWrite>{{0, other}};
  });
}
// Answers every request with 1024 filler bytes, a full read.
inline SPeerScript Fill() {
  return FnPeerScript([](uint32_t, const Bytes&) {
    return std::vector<SPeerWrite>{{0, Bytes(kFillBytes, kFloodByte)}};
  });
}

}  // namespace PeerScript

class CScriptedPeer {
 public:
  CScriptedPeer(SPeerScript script, bool bRtu) : m_script(std::move(script)), m_bRtu(bRtu) {
    if (!m_script.fnAnswer) m_script.fnAnswer = PeerScript::Proper().fnAnswer;
    m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  virtual ~CScriptedPeer() { close(m_fdWake); }
  CScriptedPeer(const CScriptedPeer&) = delete;
  CScriptedPeer& operator=(const CScriptedPeer&) = delete;

  // Requests taken so far, over all connections.
  uint32_t Requests() const { return m_nRequests.load(); }
  // Whether a scripted hang-up has struck.
  bool HungUp() const { return m_bHungUp.load(); }
  // Runs on the peer's thread with the number of each request as it comes,
  // before it is answered (by then the tester has judged the exchange
  // before); may change the module's data.
  void SetOnRequest(std::function<void(uint32_t nRequest, CModbusMap& map)> fn) {
    std::lock_guard lock(m_mutex);
    m_fnOnRequest = std::move(fn);
  }
  // Sends the pieces kept back (bHold).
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

  // Serves one descriptor until the other side goes, the script hangs up, or
  // the peer is told to quit. True when the peer itself closed fd.
  bool Serve(int fd, bool bSocket) {
    Bytes input;
    std::deque<SDue> output;
    std::vector<SDue> held;
    Clock::time_point lastDue = Clock::now();
    size_t nGarbageLeft = m_script.eUnasked == SPeerScript::EUnasked::kGarbage ? kGarbageBytes : 0;
    const bool bFlood = m_script.eUnasked == SPeerScript::EUnasked::kFlood;
    while (!m_bQuit) {
      if (bFlood && output.empty()) output.push_back({Clock::now(), Bytes(kChunkBytes, kFloodByte)});
      if (nGarbageLeft > 0 && output.empty()) {
        const size_t n = nGarbageLeft < kChunkBytes ? nGarbageLeft : kChunkBytes;
        output.push_back({Clock::now(), Bytes(n, kGarbageByte)});
        nGarbageLeft -= n;
      }
      if (m_bRelease.exchange(false)) {
        for (SDue& due : held) output.push_back({Clock::now(), std::move(due.bytes), due.bClose, due.bReset});
        held.clear();
      }

      int nTimeoutMs = -1;
      bool bDue = false;
      if (!output.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(output.front().at - Clock::now()).count();
        bDue = wait <= 0;
        nTimeoutMs = bDue ? -1 : static_cast<int>(wait);
      }
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (bDue ? POLLOUT : 0)), 0}, {m_fdWake, POLLIN, 0}};
      if (poll(fds, 2, nTimeoutMs) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents & POLLIN) TakeWake();
      if ((fds[0].revents & POLLOUT) && bDue) {
        SDue& due = output.front();
        if (!due.bytes.empty()) {
          const ssize_t n = bSocket ? send(fd, due.bytes.data(), due.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                    : write(fd, due.bytes.data(), due.bytes.size());
          if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
          if (n > 0) due.bytes.erase(due.bytes.begin(), due.bytes.begin() + n);
        }
        if (due.bytes.empty()) {
          if (due.bClose) {
            HangUp(fd, due.bReset);
            return true;
          }
          output.pop_front();
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buffer[4096];
      const ssize_t n = bSocket ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n < 0) continue;
      // The tester's requests while the garbage is still under way go unanswered.
      if (nGarbageLeft > 0 || bFlood) continue;
      input.insert(input.end(), buffer, buffer + n);
      TakeRequests(input, output, held, lastDue);
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct SDue {
    Clock::time_point at;
    Bytes bytes;
    bool bClose = false;
    bool bReset = false;
  };

  void HangUp(int fd, bool bReset) {
    if (bReset) {
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(fd);
    m_bHungUp = true;
  }

  // Schedules the script's pieces for every complete request in input.
  void TakeRequests(Bytes& input, std::deque<SDue>& output, std::vector<SDue>& held, Clock::time_point& lastDue) {
    for (;;) {
      const CFrameScan scan = m_bRtu ? ScanRtuBuffer(input) : ScanTcpBuffer(input);
      if (scan.m_eKind == EFrameScan::kIncomplete) return;
      if (scan.m_eKind == EFrameScan::kGarbage) {
        if (!m_bRtu) {
          input.clear();
          return;
        }
        input.erase(input.begin());
        continue;
      }
      const Bytes request = Slice(input, 0, scan.m_nLength);
      input.erase(input.begin(), input.begin() + static_cast<long>(scan.m_nLength));
      const uint32_t nRequest = m_nRequests.load() + 1;
      {
        std::lock_guard lock(m_mutex);
        if (m_fnOnRequest) m_fnOnRequest(nRequest, m_map);
      }
      m_nRequests.store(nRequest);

      uint8_t reply[kMaxTcpFrame > kMaxRtuFrame ? kMaxTcpFrame : kMaxRtuFrame] = {};
      const size_t nReply = m_bRtu ? HandleRtuRequest(m_map, kModuleUnit, request, std::span(reply, kMaxRtuFrame))
                                   : HandleTcpRequest(m_map, kModuleUnit, request, std::span(reply, kMaxTcpFrame));
      const auto arrived = Clock::now();
      for (SPeerWrite& write : m_script.fnAnswer(nRequest, Bytes(reply, reply + nReply))) {
        if (write.bHold) {
          held.push_back({arrived, std::move(write.bytes), write.bClose, write.bReset});
          continue;
        }
        Clock::time_point at = arrived + std::chrono::milliseconds(write.nDelayMs);
        if (at < lastDue) at = lastDue;
        lastDue = at;
        output.push_back({at, std::move(write.bytes), write.bClose, write.bReset});
      }
    }
  }

 protected:
  int m_fdWake = -1;
  std::atomic<bool> m_bQuit{false};

 private:
  SPeerScript m_script;  // the peer thread's alone once it runs
  const bool m_bRtu;
  std::atomic<bool> m_bRelease{false};
  std::atomic<bool> m_bHungUp{false};
  std::atomic<uint32_t> m_nRequests{0};
  std::mutex m_mutex;
  std::function<void(uint32_t, CModbusMap&)> m_fnOnRequest;
  CModbusMap m_map;  // the peer thread's alone
};

// A module on loopback. Listening: it takes one tester connection after the
// other on a port of the system's choice (with bOneConnection, only the first:
// once it has hung up, nobody answers). Dialing: it connects to the tester's
// server each time Dial() is called.
enum class ETcpPeerMode { kListen, kDial };
struct STcpPeerOptions {
  ETcpPeerMode mode = ETcpPeerMode::kListen;
  bool bRtuFrames = false;
  bool bOneConnection = false;
};

class CTcpPeer : public CScriptedPeer {
 public:
  explicit CTcpPeer(SPeerScript script = {}, STcpPeerOptions options = {})
      : CScriptedPeer(std::move(script), options.bRtuFrames), m_options(options) {
    if (options.mode == ETcpPeerMode::kListen) {
      m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr = LoopbackAddress(0);
      bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      listen(m_fdListen, 5);
      socklen_t nLen = sizeof addr;
      getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
      m_nPort = ntohs(addr.sin_port);
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~CTcpPeer() override {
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

 private:
  void Run() {
    while (!m_bQuit) {
      // A dial asked for while the last connection was still being served
      // has had its wake-up taken there already.
      pollfd fds[2] = {{m_fdListen, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
      const bool bDialWaiting = m_options.mode == ETcpPeerMode::kDial && m_bDial.load();
      if (poll(fds, 2, bDialWaiting ? 0 : -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) TakeWake();
      int fd = -1;
      if (m_options.mode == ETcpPeerMode::kListen && (fds[0].revents & POLLIN)) {
        fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      } else if (m_options.mode == ETcpPeerMode::kDial && m_bDial.exchange(false)) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = LoopbackAddress(m_nDialPort.load());
        // The tester listens before it says that it waits: this connects at once.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          close(fd);
          fd = -1;
        } else {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
      }
      if (fd < 0) continue;
      const bool bClosedByPeer = Serve(fd, true);
      if (!bClosedByPeer) close(fd);
      if (m_options.bOneConnection) break;
    }
  }

  const STcpPeerOptions m_options;
  int m_fdListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bDial{false};
  std::atomic<uint16_t> m_nDialPort{0};
  std::thread m_thread;
};

// A Modbus RTU module on the master side of a pseudo-terminal. The peer keeps
// the slave side open as well, raw, so that the line stays up between the
// tester's openings and so that a test can see what waits unread on it.
class CPtyPeer : public CScriptedPeer {
 public:
  explicit CPtyPeer(SPeerScript script = {}) : CScriptedPeer(std::move(script), true) {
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
      if (Serve(m_fdMaster, false)) m_fdMaster = -1;
    });
  }
  ~CPtyPeer() override {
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
