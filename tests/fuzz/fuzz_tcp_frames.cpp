// Modbus TCP frame assembly through the links' one read loop: a byte stream
// cut at any point, interleaved with stale frames, absurd length fields and
// garbage, arriving at any time on a fake clock, read under CTcpFrameRule by
// CLink::Receive on a scripted link.
//
// Input: bytes 0-1 the transaction identifier asked for; byte 2 the buffer's
// capacity (bits 0-2, from a table), the window (bits 3-4) and where the fake
// tick starts (bits 5-7, some near its 32-bit wrap); then records of a kind
// byte, a delay (ms after the request), a cut position, a second delay and a
// length byte with that many bytes. Kinds (low two bits): 0 the bytes as they
// are; 1 a frame with the identifier asked for around them (the bytes as the
// PDU, the length field to match); 2 the same with another identifier, a
// stale frame; 3 a header whose length field no frame can have, then the
// bytes. Bit 2: the module hangs up after the record. A cut position other
// than 0 splits the record there; its second part comes at the first delay
// plus the second.
//
// A plain model lays the pieces out in time, drops whole stale frames from the
// front and says what the read must return, when, and with which verdict; the
// read must agree exactly. Beyond that, whatever the input: a complete read is
// one whole frame with the identifier asked for and a length that matches its
// length field; nothing else is a whole frame of that identifier; the clock
// at the return is never past the window; the buffer has exactly its capacity
// on the heap, so a write past it stops the sanitizer, and nothing is left
// past the bytes returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Bytes.h"
#include "FakeClock.h"
#include "FuzzCheck.h"
#include "ReplyFraming.h"
#include "ScriptedLink.h"

namespace {

constexpr size_t kHeaderBytes = 3;
constexpr size_t kRecordHeader = 5;

const size_t kCapacities[] = {1024, kMaxTcpFrameBytes, kMaxTcpFrameBytes - 1, 7, 6, 1, 13, 100};
const uint32_t kWindows[] = {200, 0, 1, 150};
const uint32_t kTickStarts[] = {1000, 0, 0xFFFFFFFFu - 100, 0xFFFFFFFFu - 199, 0xFFFFFFFFu, 7, 0x80000000u, 1000};

Bytes Header(uint16_t nTransactionId, uint16_t nLengthField) {
  return {static_cast<uint8_t>(nTransactionId >> 8), static_cast<uint8_t>(nTransactionId), 0, 0,
          static_cast<uint8_t>(nLengthField >> 8),   static_cast<uint8_t>(nLengthField),   1};
}

// A frame around pdu: the unit identifier is part of the header, so the
// length field counts it and the PDU.
Bytes Frame(uint16_t nTransactionId, const Bytes& pdu) {
  Bytes frame = Header(nTransactionId, static_cast<uint16_t>(pdu.size() + 1));
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

struct SArrival {
  int64_t dueMs;
  Bytes bytes;
  bool bHangUp;
};

struct SOutcome {
  EReceiveVerdict verdict = EReceiveVerdict::kWait;
  Bytes kept;
  int64_t endMs = 0;
  uint32_t nStale = 0;
};

// What the read must do, worked out from the stream as a whole rather than
// arrival by arrival; times from the request. Pieces come in the order of their due times (those
// due together in the order given); none due after the deadline is seen, and
// nothing after the piece that ends the link.
SOutcome Model(std::vector<SArrival> arrivals, uint16_t nTransactionId, size_t nCapacity, int64_t deadlineMs) {
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const SArrival& a, const SArrival& b) { return a.dueMs < b.dueMs; });
  Bytes stream;
  std::vector<int64_t> at;
  int64_t endMs = deadlineMs;
  for (const SArrival& a : arrivals) {
    if (a.dueMs > deadlineMs) break;
    stream.insert(stream.end(), a.bytes.begin(), a.bytes.end());
    at.insert(at.end(), a.bytes.size(), a.dueMs);
    if (a.bHangUp) {
      endMs = a.dueMs;
      break;
    }
  }
  SOutcome out;
  size_t nPos = 0;
  auto stopAt = [&](size_t nNeed) {
    // The read stops with what it has once the buffer is full, or at the end.
    const size_t nAvail = stream.size() - nPos;
    const size_t n = std::min({nNeed, nCapacity, nAvail});
    out.kept.assign(stream.begin() + static_cast<long>(nPos), stream.begin() + static_cast<long>(nPos + n));
    out.endMs = n == nCapacity ? at[nPos + n - 1] : endMs;
  };
  for (;;) {
    const size_t nAvail = stream.size() - nPos;
    if (nCapacity < kMbapHeaderBytes || nAvail < kMbapHeaderBytes) {
      stopAt(kMbapHeaderBytes);
      return out;
    }
    const uint16_t nLength = static_cast<uint16_t>(stream[nPos + 4] << 8 | stream[nPos + 5]);
    if (nLength < 2 || nLength > 254) {
      out.verdict = EReceiveVerdict::kBad;
      out.kept.assign(stream.begin() + static_cast<long>(nPos), stream.begin() + static_cast<long>(nPos + 7));
      out.endMs = at[nPos + 6];
      return out;
    }
    const size_t nFrame = 6u + nLength;
    if (nCapacity < nFrame || nAvail < nFrame) {
      stopAt(nFrame);
      return out;
    }
    if ((stream[nPos] << 8 | stream[nPos + 1]) == nTransactionId) {
      out.verdict = EReceiveVerdict::kComplete;
      out.kept.assign(stream.begin() + static_cast<long>(nPos), stream.begin() + static_cast<long>(nPos + nFrame));
      out.endMs = at[nPos + nFrame - 1];
      return out;
    }
    ++out.nStale;
    nPos += nFrame;
  }
}

// The scripted link, with its clock in view.
class CProbeLink : public CScriptedLink {
 public:
  using CScriptedLink::CScriptedLink;
  int64_t Now() { return NowMs(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < kHeaderBytes) return 0;
  const uint16_t nTransactionId = static_cast<uint16_t>(pData[0] << 8 | pData[1]);
  const size_t nCapacity = kCapacities[pData[2] & 7u];
  const uint32_t nWindowMs = kWindows[(pData[2] >> 3) & 3u];
  CFakeClock clock(kTickStarts[pData[2] >> 5]);

  std::vector<SArrival> arrivals;
  for (size_t nAt = kHeaderBytes; nAt + kRecordHeader <= nSize;) {
    const uint8_t nKind = pData[nAt];
    const uint8_t nDelay = pData[nAt + 1];
    const uint8_t nCut = pData[nAt + 2];
    const uint8_t nDelay2 = pData[nAt + 3];
    const size_t nLength = std::min<size_t>(pData[nAt + 4], nSize - nAt - kRecordHeader);
    const Bytes bytes(pData + nAt + kRecordHeader, pData + nAt + kRecordHeader + nLength);
    nAt += kRecordHeader + nLength;
    Bytes chunk;
    switch (nKind & 3u) {
      case 0:
        chunk = bytes;
        break;
      case 1:
        chunk = Frame(nTransactionId, bytes);
        break;
      case 2:
        chunk = Frame(static_cast<uint16_t>(nTransactionId + 1 + (nKind >> 4)), bytes);
        break;
      default: {
        const uint16_t nAbsurd = (nKind & 0x80) ? static_cast<uint16_t>(255 + (nKind & 0x70) * 511) : (nKind >> 4) & 1;
        chunk = Header(static_cast<uint16_t>(nTransactionId - (nKind >> 4)), nAbsurd);
        chunk.insert(chunk.end(), bytes.begin(), bytes.end());
      }
    }
    const bool bHangUp = (nKind & 4u) != 0;
    const size_t nSplit = nCut % (chunk.size() + 1);
    if (nCut == 0 || nSplit == 0) {
      arrivals.push_back({nDelay, chunk, bHangUp});
    } else {
      arrivals.push_back({nDelay, Bytes(chunk.begin(), chunk.begin() + static_cast<long>(nSplit)), false});
      arrivals.push_back({nDelay + nDelay2, Bytes(chunk.begin() + static_cast<long>(nSplit), chunk.end()), bHangUp});
    }
  }

  CProbeLink link(clock, [&arrivals](std::span<const uint8_t>) {
    std::vector<SReplyPiece> pieces;
    for (const SArrival& a : arrivals) pieces.push_back({static_cast<uint32_t>(a.dueMs), a.bytes, a.bHangUp});
    return pieces;
  });
  const uint8_t request[12] = {
      static_cast<uint8_t>(nTransactionId >> 8), static_cast<uint8_t>(nTransactionId), 0, 0, 0, 6, 1, 3, 0, 0, 0, 8};
  const int64_t startMs = link.Now();
  Check(link.Send(request, sizeof request) == sizeof request);

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[nCapacity]());
  CTcpFrameRule rule(nTransactionId, nWindowMs);
  const size_t nKept = link.Receive(buffer.get(), nCapacity, rule);
  const int64_t endMs = link.Now();

  // Never past the buffer, nothing left behind past what is returned, and
  // never past the window.
  Check(nKept <= nCapacity);
  for (size_t i = nKept; i < nCapacity; ++i) Check(buffer[i] == 0);
  Check(endMs >= startMs && endMs <= startMs + nWindowMs);

  // One whole frame of the identifier asked for, or not complete.
  const size_t nLengthField = nKept >= kMbapHeaderBytes ? static_cast<size_t>(buffer[4] << 8 | buffer[5]) : 0;
  const bool bWholeOfOurs = nLengthField >= kMinTcpLengthField && nLengthField <= kMaxTcpLengthField &&
                            TransactionIdOf(buffer.get()) == nTransactionId && nKept == 6u + nLengthField;
  Check(rule.Complete() == bWholeOfOurs);
  Check(!(rule.Complete() && rule.Bad()));
  if (rule.Complete()) Check(nKept >= 8 && nKept <= kMaxTcpFrameBytes);
  if (rule.Bad()) Check(nKept == kMbapHeaderBytes);

  const SOutcome expected = Model(arrivals, nTransactionId, nCapacity, nWindowMs);
  Check(rule.Complete() == (expected.verdict == EReceiveVerdict::kComplete));
  Check(rule.Bad() == (expected.verdict == EReceiveVerdict::kBad));
  Check(rule.StaleFrames() == expected.nStale);
  Check(nKept == expected.kept.size());
  Check(nKept == 0 || std::memcmp(buffer.get(), expected.kept.data(), nKept) == 0);
  Check(endMs - startMs == expected.endMs);
  return 0;
}
