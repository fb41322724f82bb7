// A minimal Modbus TCP module on loopback for the scan tests: it answers the
// six requests of a scan from a fixed map, can be told to answer from another
// unit, to stay silent, or to let time pass on a fake clock while it answers.
// It is deliberately small; agreement with an independent implementation is
// the business of the end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct SSeenRequest {
  uint8_t nUnit;
  uint8_t nFunction;
  std::vector<uint8_t> pdu;  // function code onward
};

#include "Loopback.h"

class CModbusResponder {
 public:
  CModbusResponder() {
    m_fdListen = ListenOnLoopback(5, m_nPort);
    for (int i = 0; i < 32; ++i) m_inputs[i] = static_cast<uint16_t>(100 + i);
    m_thread = std::thread([this] { Serve(); });
  }
  ~CModbusResponder() {
    m_bQuit = true;
    m_thread.join();
    close(m_fdListen);
  }

  uint16_t Port() const { return m_nPort; }
  std::atomic<int> m_nReplyUnit{-1};  // -1: echo the request's unit
  std::atomic<bool> m_bSilent{false};
  // Runs on the responder's thread before each answer (tests move a fake
  // clock or click a button here); gets the request just seen.
  void SetOnRequest(std::function<void(const SSeenRequest&)> fn) {
    std::lock_guard lock(m_mutex);
    m_fnOnRequest = std::move(fn);
  }

  std::vector<SSeenRequest> Seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::vector<uint16_t> Holding() {
    std::lock_guard lock(m_mutex);
    return std::vector<uint16_t>(m_holding, m_holding + 8);
  }
  uint8_t Coils() {
    std::lock_guard lock(m_mutex);
    return m_nCoils;
  }
  void SetHolding(int i, uint16_t v) {
    std::lock_guard lock(m_mutex);
    m_holding[i] = v;
  }
  void SetCoils(uint8_t bits) {
    std::lock_guard lock(m_mutex);
    m_nCoils = bits;
  }

 private:
  void Serve() {
    std::vector<int> connections;
    while (!m_bQuit) {
      std::vector<pollfd> fds{{m_fdListen, POLLIN, 0}};
      for (int fd : connections) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) connections.push_back(accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        uint8_t request[300];
        const ssize_t n = recv(fds[i].fd, request, sizeof request, 0);
        if (n <= 0) {
          close(fds[i].fd);
          connections.erase(connections.begin() + static_cast<long>(i) - 1);
          break;
        }
        if (n >= 8) Answer(fds[i].fd, request, static_cast<size_t>(n));
      }
    }
    for (int fd : connections) close(fd);
  }

  void Answer(int fd, const uint8_t* req, size_t n) {
    SSeenRequest seen{req[6], req[7], std::vector<uint8_t>(req + 7, req + n)};
    std::function<void(const SSeenRequest&)> fnOnRequest;
    {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(seen);
      fnOnRequest = m_fnOnRequest;
    }
    if (fnOnRequest) fnOnRequest(seen);
    if (m_bSilent) return;
    std::vector<uint8_t> pdu{req[7]};
    const int quantity = n >= 12 ? (req[10] << 8 | req[11]) : 0;
    {
      std::lock_guard lock(m_mutex);
      switch (req[7]) {
        case 4:
        case 3:
          pdu.push_back(static_cast<uint8_t>(2 * quantity));
          for (int i = 0; i < quantity; ++i) {
            const uint16_t v = req[7] == 4 ? m_inputs[i % 32] : m_holding[i % 8];
            pdu.push_back(static_cast<uint8_t>(v >> 8));
            pdu.push_back(static_cast<uint8_t>(v));
          }
          break;
        case 2:
        case 1:
          pdu.push_back(1);
          pdu.push_back(req[7] == 2 ? 0x05 : m_nCoils);
          break;
        case 16:
          for (int i = 0; i < 8 && 13 + 2 * i + 1 < static_cast<int>(n); ++i)
            m_holding[i] = static_cast<uint16_t>(req[13 + 2 * i] << 8 | req[14 + 2 * i]);
          pdu.insert(pdu.end(), req + 8, req + 12);
          break;
        case 15:
          if (n > 13) m_nCoils = req[13];
          pdu.insert(pdu.end(), req + 8, req + 12);
          break;
        default:
          pdu[0] |= 0x80;
          pdu.push_back(1);
      }
    }
    const int unit = m_nReplyUnit.load() < 0 ? req[6] : m_nReplyUnit.load();
    std::vector<uint8_t> reply{
        req[0], req[1], 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), static_cast<uint8_t>(unit)};
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int m_fdListen = -1;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bQuit{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<SSeenRequest> m_seen;
  std::function<void(const SSeenRequest&)> m_fnOnRequest;
  uint16_t m_inputs[32] = {};
  uint16_t m_holding[8] = {};
  uint8_t m_nCoils = 0;
};
