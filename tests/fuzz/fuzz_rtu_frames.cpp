// Modbus RTU frame ends through the links' one read loop: arbitrary bytes in
// chunks at arbitrary times on a fake clock, read under CRtuFrameRule by
// CLink::Receive on a scripted link, into a buffer of any capacity.
//
// Input: byte 0 says what the read expects (bits 0-2): 0-5 the reply to one of
// the scan's six requests (the frames libmodbus's client puts on the wire);
// 6 the reply to a request frame taken from the input (a length byte, then
// that many bytes); 7 two lengths taken from the input (normal and exception,
// two bytes each). Byte 1 picks the response time-out (bits 0-2), the frame
// gap (bits 3-5) and where the fake tick starts (bits 6-7, some near its
// 32-bit wrap). Bytes 2-3 the buffer's capacity, 1 to 1024. Then chunks of a
// flag byte, a delay byte and a length byte with that many bytes. The delay
// counts from the previous chunk (flag bit 3: from the request), plus 256 ms
// times flag bits 1-2; flag bit 0: the module hangs up after the chunk.
//
// A plain model takes the bytes one at a time in the order they come and
// says when the read must end, with which bytes and whether complete: at the
// normal reply's length, at the exception reply's length once byte 1 has 0x80
// set, a frame gap after the last byte once a byte has come, at the response
// time-out if none has, when the buffer is full, or when the module hangs up.
// The read must agree exactly. Beyond that, whatever the input: the clock at
// the return is never past the response time-out when nothing came, nor past
// the last byte's arrival plus the frame gap once bytes came; no more is read
// than the expected length, so every byte after the return is still there for
// the discard before the next request; the buffer has exactly its capacity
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

constexpr size_t kHeaderBytes = 4;
constexpr size_t kChunkHeader = 3;

// The scan's six requests to module 1, and the lengths of their replies
// counted by hand: address, function, byte count, data, CRC; a write's echo
// is 8 bytes and an exception 5.
struct SRow {
  Bytes request;
  uint16_t nNormal;
};
const SRow kRows[] = {
    {{0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 0xF1, 0xD2}, 3 + 64 + 2},
    {{0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x0C}, 3 + 16 + 2},
    {{0x01, 0x10, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0xCD},
     8},
    {{0x01, 0x02, 0x00, 0x00, 0x00, 0x08, 0x79, 0xCC}, 3 + 1 + 2},
    {{0x01, 0x01, 0x00, 0x00, 0x00, 0x08, 0x3D, 0xCC}, 3 + 1 + 2},
    {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xAA, 0x7E, 0xEA}, 8},
};
constexpr uint16_t kExceptionLength = 5;

const uint32_t kTimeouts[] = {150, 0, 1, 20, 50, 255, 1000, 2000};
const uint32_t kGaps[] = {30, 0, 1, 16, 17, 33, 35, 100};
const uint32_t kTickStarts[] = {1000, 0xFFFFFFFFu - 100, 0xFFFFFFFFu, 0x80000000u};

// The lengths a reply to an RTU request frame can have, from the Modbus
// functions the scan knows: reads by their quantity (bits in bytes, registers
// in pairs) while a one-byte count can announce the data; writes echoed in 8
// bytes; anything else only the exception's 5 is known.
SReplyLengths ModelLengths(const Bytes& request) {
  if (request.size() < 2) return {0, 0};
  const uint32_t nQuantity = request.size() >= 6 ? static_cast<uint32_t>(request[4] << 8 | request[5]) : 0;
  uint32_t nData;
  switch (request[1]) {
    case 0x01:
    case 0x02:
      nData = (nQuantity + 7) / 8;
      break;
    case 0x03:
    case 0x04:
      nData = 2 * nQuantity;
      break;
    case 0x0F:
    case 0x10:
      return {8, kExceptionLength};
    default:
      return {0, kExceptionLength};
  }
  if (nData > 255) return {0, kExceptionLength};
  return {static_cast<uint16_t>(5 + nData), kExceptionLength};
}

struct SChunk {
  int64_t dueMs;
  Bytes bytes;
  bool bHangUp;
};

struct SOutcome {
  Bytes kept;
  int64_t endMs = 0;
  bool bComplete = false;
  int64_t lastByteMs = -1;  // when the last byte kept came
  size_t nLeft = 0;         // bytes the discard before the next request finds
};

// What the read must do, a byte at a time; times from the request. Chunks come
// in the order of their due times (those due together in the order given),
// and nothing after the chunk that ends the link.
SOutcome Model(std::vector<SChunk> chunks, SReplyLengths lengths, SRtuFrameTiming timing, size_t nCapacity) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const SChunk& a, const SChunk& b) { return a.dueMs < b.dueMs; });
  Bytes stream;
  std::vector<int64_t> at;
  int64_t hangUpMs = -1;
  for (const SChunk& c : chunks) {
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    at.insert(at.end(), c.bytes.size(), c.dueMs);
    if (c.bHangUp) {
      hangUpMs = c.dueMs;
      break;
    }
  }
  SOutcome out;
  size_t n = 0;
  auto finish = [&](int64_t endMs, bool bComplete) {
    out.kept.assign(stream.begin(), stream.begin() + static_cast<long>(n));
    out.endMs = endMs;
    out.bComplete = bComplete;
    if (n > 0) out.lastByteMs = at[n - 1];
    out.nLeft = stream.size() - n;
    return out;
  };
  for (;;) {
    const int64_t deadlineMs = n == 0 ? timing.nResponseTimeoutMs : at[n - 1] + timing.nFrameGapMs;
    if (n < stream.size() && at[n] <= deadlineMs) {
      ++n;
      if (n >= 2) {
        const bool bException = (stream[1] & 0x80) != 0 && lengths.nException > 0;
        const size_t nExpected = bException ? lengths.nException : lengths.nNormal;
        if (nExpected > 0 && n == nExpected) return finish(at[n - 1], true);
      }
      if (n == nCapacity) return finish(at[n - 1], false);
      continue;
    }
    if (n == stream.size() && hangUpMs >= 0 && hangUpMs <= deadlineMs) return finish(hangUpMs, false);
    return finish(deadlineMs, false);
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
  const SRtuFrameTiming timing{kTimeouts[pData[1] & 7u], kGaps[(pData[1] >> 3) & 7u]};
  CFakeClock clock(kTickStarts[pData[1] >> 6]);
  const size_t nCapacity = (static_cast<size_t>(pData[2] << 8 | pData[3]) % 1024) + 1;
  size_t nAt = kHeaderBytes;

  Bytes request;
  SReplyLengths lengths;
  SReplyLengths expectedLengths;
  const uint8_t nMode = pData[0] & 7u;
  if (nMode < 6) {
    request = kRows[nMode].request;
    lengths = ExpectedRtuReplyLengths(request);
    expectedLengths = {kRows[nMode].nNormal, kExceptionLength};
  } else if (nMode == 6) {
    const size_t nLength = nAt < nSize ? std::min<size_t>(pData[nAt], nSize - nAt - 1) : 0;
    if (nAt < nSize) ++nAt;
    request.assign(pData + nAt, pData + nAt + nLength);
    nAt += nLength;
    lengths = ExpectedRtuReplyLengths(request);
    expectedLengths = ModelLengths(request);
  } else {
    if (nAt + 4 > nSize) return 0;
    // A length of 1 names no reply: which length applies is known only from
    // byte 1, the function code. Any other up to past the largest buffer.
    auto length = [&](size_t i) {
      const uint16_t n = static_cast<uint16_t>((pData[i] << 8 | pData[i + 1]) % 1100);
      return n == 1 ? uint16_t{0} : n;
    };
    lengths = {length(nAt), length(nAt + 2)};
    expectedLengths = lengths;
    nAt += 4;
    request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x08, 0x44, 0x0C};
  }
  Check(lengths.nNormal == expectedLengths.nNormal && lengths.nException == expectedLengths.nException);

  std::vector<SChunk> chunks;
  int64_t previousMs = 0;
  while (nAt + kChunkHeader <= nSize) {
    const uint8_t nFlags = pData[nAt];
    const int64_t delayMs = pData[nAt + 1] + 256 * ((nFlags >> 1) & 3);
    const size_t nLength = std::min<size_t>(pData[nAt + 2], nSize - nAt - kChunkHeader);
    const Bytes bytes(pData + nAt + kChunkHeader, pData + nAt + kChunkHeader + nLength);
    nAt += kChunkHeader + nLength;
    const int64_t dueMs = (nFlags & 8u) ? delayMs : previousMs + delayMs;
    chunks.push_back({dueMs, bytes, (nFlags & 1u) != 0});
    previousMs = dueMs;
  }

  CProbeLink link(clock, [&chunks](std::span<const uint8_t>) {
    std::vector<SReplyPiece> pieces;
    for (const SChunk& c : chunks) pieces.push_back({static_cast<uint32_t>(c.dueMs), c.bytes, c.bHangUp});
    return pieces;
  });
  const int64_t startMs = link.Now();
  // An empty request frame still goes out as one, with a pointer to send from.
  const uint8_t nNothing = 0;
  Check(link.Send(request.empty() ? &nNothing : request.data(), request.size()) == request.size());
  Check(link.Sent().size() == 1);

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[nCapacity]());
  CRtuFrameRule rule(lengths, timing);
  const size_t nKept = link.Receive(buffer.get(), nCapacity, rule);
  const int64_t endMs = link.Now() - startMs;

  // Never past the buffer, and nothing left behind past what is returned.
  Check(nKept <= nCapacity);
  for (size_t i = nKept; i < nCapacity; ++i) Check(buffer[i] == 0);
  // Never past the length expected once byte 1 has told which one applies,
  // and complete exactly at that length.
  if (nKept >= 2) {
    const size_t nExpected = (buffer[1] & 0x80) && lengths.nException ? lengths.nException : lengths.nNormal;
    if (nExpected > 0) Check(nKept <= nExpected);
    Check(rule.Complete() == (nExpected > 0 && nKept == nExpected));
  } else {
    Check(!rule.Complete());
  }

  const SOutcome expected = Model(chunks, lengths, timing, nCapacity);
  Check(nKept == expected.kept.size());
  Check(nKept == 0 || std::memcmp(buffer.get(), expected.kept.data(), nKept) == 0);
  Check(rule.Complete() == expected.bComplete);
  Check(endMs == expected.endMs);
  // Never waiting past the response time-out for a first byte, nor past a
  // frame gap after the last byte kept.
  if (nKept == 0) Check(endMs <= timing.nResponseTimeoutMs);
  if (nKept > 0) Check(endMs <= expected.lastByteMs + timing.nFrameGapMs);
  // What came after the read's end is still there for the discard.
  int64_t lastDueMs = 0;
  for (const SChunk& c : chunks) lastDueMs = std::max(lastDueMs, c.dueMs);
  clock.Advance(static_cast<uint32_t>(lastDueMs + 1));
  Check(link.DiscardInput() == expected.nLeft);
  return 0;
}
