// Requests of every shape against the simulated module: its RTU and Modbus
// TCP framing, every function code, quantity and address, broadcasts, the
// device units and the faults it can be asked for.
//
// Input: byte 0 flags (bit 0: Modbus TCP, else RTU; bit 1: make the frames
// consistent, that is append the right CRC to each RTU frame or set each TCP
// frame's length field to its size), byte 1 the module address, bytes 2-6 the
// faults (drop, exception, bad CRC, wrong address: every Nth answer, N = the
// byte modulo 8, 0 for never; byte 4 the exception code), then records of a
// length byte and that many bytes. Each RTU record is one frame as the line
// delivered it between two silences; the TCP records are joined into one
// stream, which is cut into frames by the length field as the module does.
//
// Every request lives in a heap buffer of exactly its size, and the answer in
// one of exactly the size the interface asks for, so the sanitizer stops any
// read past the request or write past the answer. Each answer is compared
// with what a plain model of the module's map and of the Modbus rules expects,
// and after each request the module's map must equal the model's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Bytes.h"
#include "FuzzCheck.h"
#include "ModbusSlave.h"
#include "SimEngine.h"

namespace {

constexpr size_t kHeaderBytes = 7;
// The scan looks for a whole request behind every offset, a CRC each: a few
// scans per input keep the target fast.
constexpr int kMaxRtuScans = 4;

void AddCrc(Bytes& frame) {
  const uint16_t nCrc = PlainCrc(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(nCrc & 0xFF));
  frame.push_back(static_cast<uint8_t>(nCrc >> 8));
}

bool CrcChecks(const uint8_t* pFrame, size_t nLength) {
  if (nLength < 2) return false;
  const uint16_t nCrc = PlainCrc(pFrame, nLength - 2);
  return pFrame[nLength - 2] == (nCrc & 0xFF) && pFrame[nLength - 1] == (nCrc >> 8);
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The module's data map as the Modbus rules and its documented sizes have it.
class CModel {
 public:
  CModel() {
    for (size_t i = 0; i < m_arrInputs.size(); ++i) m_arrInputs[i] = static_cast<uint16_t>(kInputRegisterBase + i);
    for (size_t i = 0; i < m_arrDiscrete.size(); ++i) m_arrDiscrete[i] = (kDiscreteInputPattern >> i) & 1u;
  }

  // The answer PDU to a request PDU, applying its writes.
  Bytes Answer(const Bytes& pdu) {
    const uint8_t nFunction = pdu[0];
    switch (nFunction) {
      case 0x01:
        return ReadBits(pdu, m_arrCoils.data(), m_arrCoils.size());
      case 0x02:
        return ReadBits(pdu, m_arrDiscrete.data(), m_arrDiscrete.size());
      case 0x03:
        return ReadRegisters(pdu, m_arrHolding.data(), m_arrHolding.size());
      case 0x04:
        return ReadRegisters(pdu, m_arrInputs.data(), m_arrInputs.size());
      case 0x05: {
        if (pdu.size() != 5) return Error(pdu, 0x03);
        const uint16_t nValue = Word(&pdu[3]);
        if (nValue != 0x0000 && nValue != 0xFF00) return Error(pdu, 0x03);
        const uint16_t nAddress = Word(&pdu[1]);
        if (nAddress >= m_arrCoils.size()) return Error(pdu, 0x02);
        m_arrCoils[nAddress] = nValue == 0xFF00;
        return Bytes(pdu.begin(), pdu.begin() + 5);
      }
      case 0x06: {
        if (pdu.size() != 5) return Error(pdu, 0x03);
        const uint16_t nAddress = Word(&pdu[1]);
        if (nAddress >= m_arrHolding.size()) return Error(pdu, 0x02);
        m_arrHolding[nAddress] = Word(&pdu[3]);
        return Bytes(pdu.begin(), pdu.begin() + 5);
      }
      case 0x0F: {
        if (pdu.size() < 6) return Error(pdu, 0x03);
        const uint32_t nStart = Word(&pdu[1]);
        const uint32_t nQuantity = Word(&pdu[3]);
        const size_t nBytes = pdu[5];
        if (nQuantity < 1 || nQuantity > 1968 || nBytes != (nQuantity + 7) / 8 || pdu.size() != 6 + nBytes) {
          return Error(pdu, 0x03);
        }
        if (nStart + nQuantity > m_arrCoils.size()) return Error(pdu, 0x02);
        for (uint32_t i = 0; i < nQuantity; ++i) m_arrCoils[nStart + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
        return Bytes(pdu.begin(), pdu.begin() + 5);
      }
      case 0x10: {
        if (pdu.size() < 6) return Error(pdu, 0x03);
        const uint32_t nStart = Word(&pdu[1]);
        const uint32_t nQuantity = Word(&pdu[3]);
        const size_t nBytes = pdu[5];
        if (nQuantity < 1 || nQuantity > 123 || nBytes != 2 * nQuantity || pdu.size() != 6 + nBytes) {
          return Error(pdu, 0x03);
        }
        if (nStart + nQuantity > m_arrHolding.size()) return Error(pdu, 0x02);
        for (uint32_t i = 0; i < nQuantity; ++i) m_arrHolding[nStart + i] = Word(&pdu[6 + 2 * i]);
        return Bytes(pdu.begin(), pdu.begin() + 5);
      }
      default:
        return Error(pdu, 0x01);
    }
  }

  bool Matches(const CModbusMap& map) const {
    for (size_t i = 0; i < m_arrInputs.size(); ++i) {
      if (map.m_arrInputRegisters[i] != m_arrInputs[i]) return false;
    }
    for (size_t i = 0; i < m_arrHolding.size(); ++i) {
      if (map.m_arrHoldingRegisters[i] != m_arrHolding[i]) return false;
    }
    for (size_t i = 0; i < m_arrDiscrete.size(); ++i) {
      if (map.m_arrDiscreteInputs[i] != m_arrDiscrete[i]) return false;
    }
    for (size_t i = 0; i < m_arrCoils.size(); ++i) {
      if (map.m_arrCoils[i] != m_arrCoils[i]) return false;
    }
    return true;
  }

 private:
  static Bytes Error(const Bytes& pdu, uint8_t nCode) { return {static_cast<uint8_t>(pdu[0] | 0x80), nCode}; }

  static Bytes ReadBits(const Bytes& pdu, const uint8_t* pBits, size_t nCount) {
    if (pdu.size() != 5) return Error(pdu, 0x03);
    const uint32_t nStart = Word(&pdu[1]);
    const uint32_t nQuantity = Word(&pdu[3]);
    if (nQuantity < 1 || nQuantity > 2000) return Error(pdu, 0x03);
    if (nStart + nQuantity > nCount) return Error(pdu, 0x02);
    Bytes answer{pdu[0], static_cast<uint8_t>((nQuantity + 7) / 8)};
    answer.resize(2 + answer[1]);
    for (uint32_t i = 0; i < nQuantity; ++i) {
      if (pBits[nStart + i]) answer[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    return answer;
  }

  static Bytes ReadRegisters(const Bytes& pdu, const uint16_t* pRegisters, size_t nCount) {
    if (pdu.size() != 5) return Error(pdu, 0x03);
    const uint32_t nStart = Word(&pdu[1]);
    const uint32_t nQuantity = Word(&pdu[3]);
    if (nQuantity < 1 || nQuantity > 125) return Error(pdu, 0x03);
    if (nStart + nQuantity > nCount) return Error(pdu, 0x02);
    Bytes answer{pdu[0], static_cast<uint8_t>(2 * nQuantity)};
    for (uint32_t i = 0; i < nQuantity; ++i) {
      answer.push_back(static_cast<uint8_t>(pRegisters[nStart + i] >> 8));
      answer.push_back(static_cast<uint8_t>(pRegisters[nStart + i] & 0xFF));
    }
    return answer;
  }

  std::array<uint16_t, 32> m_arrInputs{};
  std::array<uint16_t, 8> m_arrHolding{};
  std::array<uint8_t, 8> m_arrDiscrete{};
  std::array<uint8_t, 8> m_arrCoils{};
};

bool IsNth(uint32_t nCount, uint32_t nEvery) { return nEvery != 0 && nCount % nEvery == 0; }

// The engine under test beside the model, and the faults it was given.
class CHarness {
 public:
  CHarness(uint8_t nAddress, const CFaultSettings& faults) : m_engine(nAddress, false, faults), m_faults(faults) {}

  // One complete frame, in a buffer of exactly its size.
  void Request(bool bTcp, const Bytes& frame) {
    std::unique_ptr<uint8_t[]> request(new uint8_t[frame.size()]);
    if (!frame.empty()) std::memcpy(request.get(), frame.data(), frame.size());
    const size_t nRoom = bTcp ? kMaxTcpFrame : kMaxRtuFrame;
    std::unique_ptr<uint8_t[]> response(new uint8_t[nRoom]);
    const size_t nLength = m_engine.HandleRequest(bTcp ? ETransport::kTcp : ETransport::kRtu,
                                                  {request.get(), frame.size()}, {response.get(), nRoom}, 0);
    Check(nLength <= nRoom);
    const Bytes expected = bTcp ? ExpectTcp(frame) : ExpectRtu(frame);
    Check(nLength == expected.size() && (nLength == 0 || std::memcmp(response.get(), expected.data(), nLength) == 0));
    if (nLength != 0) CheckShape(bTcp, frame, response.get(), nLength);
    Check(m_model.Matches(m_engine.m_map));
  }

 private:
  // The answer's framing on its own terms, whatever the model says: it echoes
  // the request's address or header, its length agrees with its function code
  // or byte count, and its CRC or length field fits, but where a fault was
  // asked to break exactly that.
  void CheckShape(bool bTcp, const Bytes& frame, const uint8_t* pReply, size_t nLength) const {
    const bool bWrongAddress = IsNth(m_nCurrent, m_faults.m_nWrongAddressEvery);
    const bool bBadCheck = IsNth(m_nCurrent, m_faults.m_nBadCrcEvery);
    size_t nPduAt = 1;
    size_t nTrailer = 2;
    if (bTcp) {
      nPduAt = 7;
      nTrailer = 0;
      Check(std::memcmp(pReply, frame.data(), 4) == 0);
      Check(Word(pReply + 4) == nLength - 6);
      Check(pReply[6] == static_cast<uint8_t>(frame[6] + (bWrongAddress ? 1 : 0)));
    } else {
      Check(pReply[0] == static_cast<uint8_t>(frame[0] + (bWrongAddress ? 1 : 0)));
      Check(CrcChecks(pReply, nLength) != bBadCheck);
    }
    Check(nLength >= nPduAt + 2 + nTrailer);
    const uint8_t nFunction = pReply[nPduAt];
    const size_t nPdu = nLength - nPduAt - nTrailer;
    if (nFunction & 0x80) {
      Check(nPdu == 2 && (nFunction & 0x7F) == (frame[nPduAt] & 0x7F));
    } else if (nFunction >= 0x01 && nFunction <= 0x04) {
      Check(nPdu == 2u + pReply[nPduAt + 1] && nFunction == frame[nPduAt]);
    } else {
      // Over TCP the bad-check fault inverts the echo's last byte.
      const size_t nEchoed = bTcp && bBadCheck ? 4 : 5;
      Check(nPdu == 5 && std::memcmp(pReply + nPduAt, frame.data() + nPduAt, nEchoed) == 0);
    }
  }

  // Whether the answer counted as number n goes out, and how the faults
  // change its PDU (exception) before the framing is added.
  bool Counted(Bytes& pdu) {
    const uint32_t nCount = ++m_nAnswers;
    Check(m_engine.m_nAnswerCount == nCount);
    m_nCurrent = nCount;
    if (IsNth(nCount, m_faults.m_nDropEvery)) return false;
    if (IsNth(nCount, m_faults.m_nExceptionEvery))
      pdu = {static_cast<uint8_t>(pdu[0] | 0x80), m_faults.m_nExceptionCode};
    return true;
  }

  Bytes ExpectRtu(const Bytes& frame) {
    if (frame.size() < 4 || frame.size() > 256 || !CrcChecks(frame.data(), frame.size())) return {};
    const uint8_t nTarget = frame[0];
    const bool bBroadcast = nTarget == 0;
    if (nTarget != m_engine.m_nAddress && !bBroadcast) return {};
    Bytes pdu = m_model.Answer(Bytes(frame.begin() + 1, frame.end() - 2));
    if (bBroadcast || !Counted(pdu)) return {};
    Bytes reply{nTarget};
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    if (IsNth(m_nCurrent, m_faults.m_nWrongAddressEvery)) ++reply[0];
    AddCrc(reply);
    if (IsNth(m_nCurrent, m_faults.m_nBadCrcEvery)) reply.back() = static_cast<uint8_t>(~reply.back());
    // What every answer on a line must be, checked apart from the model.
    Check(reply.size() >= 5 && reply.size() <= 256);
    return reply;
  }

  Bytes ExpectTcp(const Bytes& frame) {
    if (frame.size() < 8 || frame.size() > 260 || frame[2] != 0 || frame[3] != 0) return {};
    const uint8_t nUnit = frame[6];
    if (nUnit != m_engine.m_nAddress && nUnit != 0 && nUnit != 0xFF) return {};
    Bytes pdu = m_model.Answer(Bytes(frame.begin() + 7, frame.end()));
    if (!Counted(pdu)) return {};
    Bytes reply(frame.begin(), frame.begin() + 4);
    reply.push_back(static_cast<uint8_t>((pdu.size() + 1) >> 8));
    reply.push_back(static_cast<uint8_t>((pdu.size() + 1) & 0xFF));
    reply.push_back(IsNth(m_nCurrent, m_faults.m_nWrongAddressEvery) ? static_cast<uint8_t>(nUnit + 1) : nUnit);
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    if (IsNth(m_nCurrent, m_faults.m_nBadCrcEvery)) reply.back() = static_cast<uint8_t>(~reply.back());
    Check(reply.size() >= 9 && reply.size() <= 260);
    return reply;
  }

 public:
  CSimEngine m_engine;
  CModel m_model;
  CFaultSettings m_faults;
  uint32_t m_nAnswers = 0;
  uint32_t m_nCurrent = 0;
};

// The RTU scan that serves peers answering by length, over the records
// joined: a frame it reports is there whole and checks; garbage drops a byte.
void ScanRtuStream(const Bytes& stream) {
  size_t nOffset = 0;
  for (int nScan = 0; nScan < kMaxRtuScans && nOffset < stream.size(); ++nScan) {
    const size_t nSize = stream.size() - nOffset < 300 ? stream.size() - nOffset : 300;
    std::unique_ptr<uint8_t[]> window(new uint8_t[nSize]);
    std::memcpy(window.get(), stream.data() + nOffset, nSize);
    const CFrameScan scan = ScanRtuBuffer({window.get(), nSize});
    if (scan.m_eKind == EFrameScan::kIncomplete) {
      Check(nSize < kMaxRtuFrame);
      return;
    }
    if (scan.m_eKind == EFrameScan::kGarbage) {
      nOffset += 1;
      continue;
    }
    Check(scan.m_nLength >= 4 && scan.m_nLength <= kMaxRtuFrame && scan.m_nLength <= nSize);
    Check(CrcChecks(window.get(), scan.m_nLength));
    nOffset += scan.m_nLength;
  }
}

// Cuts the TCP stream as the module does and checks each cut against the
// length field: six header bytes and then 2 to 254 bytes (unit and PDU).
void ScanTcpStream(CHarness& harness, const Bytes& stream) {
  size_t nOffset = 0;
  for (;;) {
    const size_t nSize = stream.size() - nOffset;
    std::unique_ptr<uint8_t[]> window(new uint8_t[nSize]);
    if (nSize != 0) std::memcpy(window.get(), stream.data() + nOffset, nSize);
    const CFrameScan scan = ScanTcpBuffer({window.get(), nSize});
    if (nSize < 6) {
      Check(scan.m_eKind == EFrameScan::kIncomplete);
      return;
    }
    const size_t nFollowing = Word(window.get() + 4);
    if (nFollowing < 2 || nFollowing > 254) {
      Check(scan.m_eKind == EFrameScan::kGarbage);
      return;
    }
    if (nSize < 6 + nFollowing) {
      Check(scan.m_eKind == EFrameScan::kIncomplete);
      return;
    }
    Check(scan.m_eKind == EFrameScan::kFrame && scan.m_nLength == 6 + nFollowing);
    harness.Request(true, Bytes(window.get(), window.get() + scan.m_nLength));
    nOffset += scan.m_nLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < kHeaderBytes) return 0;
  const bool bTcp = pData[0] & 1u;
  const bool bConsistent = pData[0] & 2u;
  CFaultSettings faults;
  faults.m_nDropEvery = pData[2] % 8;
  faults.m_nExceptionEvery = pData[3] % 8;
  faults.m_nExceptionCode = pData[4];
  faults.m_nBadCrcEvery = pData[5] % 8;
  faults.m_nWrongAddressEvery = pData[6] % 8;
  CHarness harness(pData[1], faults);

  Bytes stream;
  for (size_t nAt = kHeaderBytes; nAt < nSize;) {
    const size_t nLength = pData[nAt] < nSize - nAt - 1 ? pData[nAt] : nSize - nAt - 1;
    Bytes record(pData + nAt + 1, pData + nAt + 1 + nLength);
    nAt += 1 + nLength;
    if (bTcp) {
      if (bConsistent && record.size() >= 6) {
        record[4] = static_cast<uint8_t>((record.size() - 6) >> 8);
        record[5] = static_cast<uint8_t>((record.size() - 6) & 0xFF);
      }
    } else {
      if (bConsistent) AddCrc(record);
      harness.Request(false, record);
    }
    stream.insert(stream.end(), record.begin(), record.end());
  }
  if (bTcp) {
    ScanTcpStream(harness, stream);
  } else {
    ScanRtuStream(stream);
  }
  return 0;
}
