/*
 * Puts the simulated module's behaviour around the Modbus slave: moving map values and deliberate
 * faults. HandleRequest animates the map, lets the slave answer, then counts the answer and
 * damages it when a fault's turn has come. The faults share one counter, so several can hit the
 * same reply. NextStreamRequest finds the next request in buffered input.
 */
#include "SimEngine.h"

#include <cmath>
#include <numbers>

namespace {

// An interval of 0 turns the fault off and also keeps the modulo from dividing by zero.
bool IsNth(uint32_t nCount, uint32_t nEvery) { return nEvery != 0 && nCount % nEvery == 0; }

}  // namespace

CSimEngine::CSimEngine(uint8_t nAddress, bool bAnimate, const CFaultSettings& faults)
    : m_nAddress(nAddress), m_bAnimate(bAnimate), m_faults(faults) {}

size_t CSimEngine::HandleRequest(ETransport eTransport, std::span<const uint8_t> frame, std::span<uint8_t> response,
                                 uint32_t nElapsedMs) {
  // Comes before the request is handled, so the reply shows fresh values, and a write reaches the
  // mirrored inputs at the next request.
  if (m_bAnimate) AnimateMap(m_map, nElapsedMs, m_nAnswerCount);
  const bool bRtu = eTransport == ETransport::kRtu;
  size_t nLength = bRtu ? HandleRtuRequest(m_map, m_nAddress, frame, response)
                        : HandleTcpRequest(m_map, m_nAddress, frame, response);
  if (nLength == 0) return 0;
  // Requests that get no reply are not counted, but replies dropped on the next line are.
  const uint32_t nCount = ++m_nAnswerCount;
  if (IsNth(nCount, m_faults.m_nDropEvery)) return 0;
  if (IsNth(nCount, m_faults.m_nExceptionEvery)) {
    // The request was carried out all the same: a device that fails late.
    const size_t nPduAt = bRtu ? 1 : kTcpHeaderLength;
    response[nPduAt] = static_cast<uint8_t>(response[nPduAt] | 0x80);
    response[nPduAt + 1] = m_faults.m_nExceptionCode;
    if (bRtu) {
      // The reply shrinks to address, function code, exception code and a new CRC, 5 bytes.
      nLength = AppendCrc(response, nPduAt + 2);
    } else {
      response[4] = 0;
      response[5] = 3;  // unit identifier, function code, exception code
      nLength = nPduAt + 2;
    }
  }
  if (IsNth(nCount, m_faults.m_nWrongAddressEvery)) {
    const size_t nAddressAt = bRtu ? 0 : kTcpHeaderLength - 1;
    response[nAddressAt] = static_cast<uint8_t>(response[nAddressAt] + 1);
    // Only the address is to be wrong, so the CRC is made to fit it again.
    if (bRtu) AppendCrc(response, nLength - 2);
  }
  // Has to be the last fault, since the AppendCrc calls above would repair the CRC again.
  if (IsNth(nCount, m_faults.m_nBadCrcEvery)) response[nLength - 1] = static_cast<uint8_t>(~response[nLength - 1]);
  return nLength;
}

SStreamRequest NextStreamRequest(ETransport eTransport, std::span<const uint8_t> input) {
  SStreamRequest next;
  for (;;) {
    const std::span<const uint8_t> rest = input.subspan(next.nSkip);
    const CFrameScan scan = eTransport == ETransport::kRtu ? ScanRtuBuffer(rest) : ScanTcpBuffer(rest);
    if (scan.m_eKind == EFrameScan::kGarbage && eTransport == ETransport::kRtu) {
      // This ends at the latest when nothing is left, as an empty buffer scans as incomplete. TCP
      // garbage is returned to the caller instead.
      ++next.nSkip;
      continue;
    }
    next.eKind = scan.m_eKind;
    next.nLength = scan.m_nLength;
    return next;
  }
}

void AnimateMap(CModbusMap& map, uint32_t nElapsedMs, uint32_t nAnswerCount) {
  map.m_arrInputRegisters[0] = static_cast<uint16_t>(nElapsedMs / 100);
  map.m_arrInputRegisters[1] = static_cast<uint16_t>(nElapsedMs / 1000);
  const double dPhase = 2.0 * std::numbers::pi * static_cast<double>(nElapsedMs % 20000) / 20000.0;
  // A sine between 0 and 1000 with a period of 20 s: 500 at the start, 1000 after 5 s, 0 after 15
  // s.
  map.m_arrInputRegisters[2] = static_cast<uint16_t>(std::lround(500.0 + 500.0 * std::sin(dPhase)));
  // A ramp from 0 to 4095 every 10 s; taking the remainder first keeps the product within 32 bits.
  map.m_arrInputRegisters[3] = static_cast<uint16_t>((nElapsedMs % 10000) * 4096 / 10000);
  map.m_arrInputRegisters[4] = static_cast<uint16_t>(nAnswerCount);
  for (uint16_t i = 0; i < kHoldingRegisterCount; ++i) map.m_arrInputRegisters[8 + i] = map.m_arrHoldingRegisters[i];
  // Stops one short, because the last input is the blinker below, which changes every 500 ms.
  for (uint16_t i = 0; i + 1 < kDiscreteInputCount; ++i) map.m_arrDiscreteInputs[i] = map.m_arrCoils[i];
  map.m_arrDiscreteInputs[kDiscreteInputCount - 1] = (nElapsedMs / 500) % 2;
}
