// A Modbus TCP module on loopback whose answers follow a script: for each
// request (numbered from 1) the script gets the proper answer and says what to
// write instead, in which pieces and how long after the request each piece is
// due. Like a real module it answers in order: a piece is never written before
// the pieces of earlier requests. It listens on a port the system chooses and
// serves one connection; every wait also watches a wake-up descriptor. With
// bRtuFrames it speaks Modbus RTU frames over the connection instead, as a
// module behind a serial device server does.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "ModbusSlave.h"

struct SPeerWrite {
  uint32_t nDelayMs = 0;  // after the request arrived
  std::vector<uint8_t> bytes;
  bool bClose = false;  // hang up after these bytes
};

// nRequest from 1; answer is the module's proper reply to it.
using FnPeerScript = std::function<std::vector<SPeerWrite>(uint32_t nRequest, const std::vector<uint8_t>& answer)>;

class CScriptedTcpPeer {
 public:
  explicit CScriptedTcpPeer(FnPeerScript fnScript, uint8_t nUnit = 1, bool bRtuFrames = false)
      : m_fnScript(std::move(fnScript)), m_nUnit(nUnit), m_bRtuFrames(bRtuFrames) {
    m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fdListen, 1);
    socklen_t nLen = sizeof addr;
    getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~CScriptedTcpPeer() {
    m_bQuit = true;
    const uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t n = write(m_fdWake, &nOne, sizeof nOne);
    m_thread.join();
    close(m_fdListen);
    close(m_fdWake);
  }
  CScriptedTcpPeer(const CScriptedTcpPeer&) = delete;
  CScriptedTcpPeer& operator=(const CScriptedTcpPeer&) = delete;

  uint16_t Port() const { return m_nPort; }
  uint32_t Requests() const { return m_nRequests.load(); }
  // Runs on the peer's thread as request nRequest arrives, before it is
  // answered; may change the module's data.
  std::function<void(uint32_t nRequest, CModbusMap& map)> m_fnOnRequest;

 private:
  using Clock = std::chrono::steady_clock;
  struct SDue {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
    bool bClose;
  };

  void Run() {
    int fd = -1;
    std::vector<uint8_t> input;
    std::deque<SDue> output;
    Clock::time_point lastDue = Clock::now();
    while (!m_bQuit) {
      int nTimeoutMs = -1;
      if (!output.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(output.front().at - Clock::now()).count();
        nTimeoutMs = wait < 0 ? 0 : static_cast<int>(wait);
      }
      pollfd fds[2] = {{fd >= 0 ? fd : m_fdListen, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
      if (poll(fds, 2, nTimeoutMs) < 0 && errno != EINTR) return;
      if (m_bQuit) break;
      // Due pieces go out first, in order, each in one write.
      while (fd >= 0 && !output.empty() && output.front().at <= Clock::now()) {
        SDue due = std::move(output.front());
        output.pop_front();
        if (!due.bytes.empty()) send(fd, due.bytes.data(), due.bytes.size(), MSG_NOSIGNAL);
        if (due.bClose) {
          close(fd);
          fd = -2;  // served: take no other connection
          output.clear();
        }
      }
      if (fd == -1 && (fds[0].revents & POLLIN)) {
        fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        continue;
      }
      if (fd < 0 || !(fds[0].revents & (POLLIN | POLLHUP))) continue;
      uint8_t buffer[1024];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n < 0) continue;
      input.insert(input.end(), buffer, buffer + n);
      for (;;) {
        const CFrameScan scan = m_bRtuFrames ? ScanRtuBuffer(input) : ScanTcpBuffer(input);
        if (scan.m_eKind == EFrameScan::kIncomplete) break;
        if (scan.m_eKind == EFrameScan::kGarbage && m_bRtuFrames) {
          input.erase(input.begin());
          continue;
        }
        if (scan.m_eKind == EFrameScan::kGarbage) {
          input.clear();
          break;
        }
        const std::vector<uint8_t> request(input.begin(), input.begin() + static_cast<long>(scan.m_nLength));
        input.erase(input.begin(), input.begin() + static_cast<long>(scan.m_nLength));
        const uint32_t nRequest = m_nRequests.load() + 1;
        m_nRequests.store(nRequest);
        if (m_fnOnRequest) m_fnOnRequest(nRequest, m_map);
        uint8_t reply[kMaxTcpFrame] = {};
        const size_t nReply = m_bRtuFrames ? HandleRtuRequest(m_map, m_nUnit, request, std::span(reply, kMaxTcpFrame))
                                           : HandleTcpRequest(m_map, m_nUnit, request, std::span(reply, kMaxTcpFrame));
        const auto arrived = Clock::now();
        for (SPeerWrite& write : m_fnScript(nRequest, std::vector<uint8_t>(reply, reply + nReply))) {
          Clock::time_point at = arrived + std::chrono::milliseconds(write.nDelayMs);
          if (at < lastDue) at = lastDue;
          lastDue = at;
          output.push_back({at, std::move(write.bytes), write.bClose});
        }
      }
    }
    if (fd >= 0) close(fd);
  }

  FnPeerScript m_fnScript;
  const uint8_t m_nUnit;
  const bool m_bRtuFrames;
  int m_fdWake = -1;
  int m_fdListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bQuit{false};
  std::atomic<uint32_t> m_nRequests{0};
  CModbusMap m_map;  // the peer thread's alone
  std::thread m_thread;
};
