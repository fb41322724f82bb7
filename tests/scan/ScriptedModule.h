// A minimal Modbus TCP module for the scan tests, played through a scripted
// link (ScriptedLink.h) on the fake clock: it answers the six requests of a
// scan at once from a fixed map, and can be told to answer from another unit,
// to stay silent, or to let a test act (move the clock, click a button) as
// each request comes. It is deliberately small; agreement with an independent
// implementation is the business of the end-to-end tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ScriptedLink.h"

struct SSeenRequest {
  uint8_t nUnit;
  uint8_t nFunction;
  std::vector<uint8_t> pdu;  // function code onward
};

class CScriptedModule {
 public:
  CScriptedModule() {
    for (int i = 0; i < 32; ++i) m_inputs[i] = static_cast<uint16_t>(100 + i);
  }

  // A link to this module, for the environment's link opener.
  std::unique_ptr<CLink> OpenLink(CFakeClock& clock) {
    return std::make_unique<CScriptedLink>(clock, [this](std::span<const uint8_t> request) { return Answer(request); });
  }

  std::atomic<int> m_nReplyUnit{-1};  // -1: echo the request's unit
  std::atomic<bool> m_bSilent{false};
  // Runs as each request is sent, before it is answered (tests move a fake
  // clock or click a button here); gets the request.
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
  std::vector<SReplyPiece> Answer(std::span<const uint8_t> request) {
    const uint8_t* req = request.data();
    const size_t n = request.size();
    if (n < 8) return {};
    SSeenRequest seen{req[6], req[7], std::vector<uint8_t>(req + 7, req + n)};
    std::function<void(const SSeenRequest&)> fnOnRequest;
    {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(seen);
      fnOnRequest = m_fnOnRequest;
    }
    if (fnOnRequest) fnOnRequest(seen);
    if (m_bSilent) return {};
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
    return {SReplyPiece{0, std::move(reply)}};
  }

  std::mutex m_mutex;
  std::vector<SSeenRequest> m_seen;
  std::function<void(const SSeenRequest&)> m_fnOnRequest;
  uint16_t m_inputs[32] = {};
  uint16_t m_holding[8] = {};
  uint8_t m_nCoils = 0;
};
