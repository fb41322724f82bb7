// The simulated module's RTU line: where a request ends, driven by bytes and
// by the gaps between them on a made-up microsecond clock, and the schedule of
// the answer that follows.
//
// Input: byte 0 the line (baud rate from a table, parity and stop bits), which
// sets the silence that ends a frame; bytes 1-5 the answer's pacing
// (turnaround, bursts, a pause after some byte); then records of a kind byte,
// a 16-bit gap (big end first) and a length byte with that many bytes. Kinds
// (low two bits): 0 the clock moves on by the gap and the bytes arrive; 1 the
// clock moves on and only the time is told; 2 the clock goes to the frame's
// deadline (less one microsecond when bit 2 is set) and the bytes arrive;
// 3 the clock goes back by the gap and the bytes arrive. Bit 3 appends the
// right CRC to the bytes, so that whole requests arrive too.
//
// A plain model keeps every byte since the last silence; each frame the
// framer ends must be exactly those bytes, ended exactly when the gap since
// the last arrival exceeds the silence.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Bytes.h"
#include "FuzzCheck.h"
#include "LineSettings.h"
#include "RtuLine.h"

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kRecordHeader = 4;

bool PlainIsValid(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 4 || bytes.size() > 256) return false;
  const uint16_t nCrc = PlainCrc(bytes.data(), bytes.size() - 2);
  return bytes[bytes.size() - 2] == (nCrc & 0xFF) && bytes.back() == (nCrc >> 8);
}

const uint32_t kBaudRates[] = {0, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 4000000};

SSerialLineSettings Line(uint8_t nByte) {
  SSerialLineSettings line;
  line.nBaudRate = kBaudRates[(nByte & 0x0F) % (sizeof kBaudRates / sizeof kBaudRates[0])];
  static const SerialParity kParities[] = {SerialParity::None, SerialParity::Odd, SerialParity::Even,
                                           SerialParity::None};
  line.parity = kParities[(nByte >> 4) & 3u];
  line.nDataBits = (nByte & 0x40) ? 7 : 8;
  line.nStopBits = (nByte & 0x80) ? 2 : 1;
  return line;
}

// The bytes since the last silence, as the rules say the line delivered them.
class CModel {
 public:
  std::vector<uint8_t> m_vecBytes;
  uint64_t m_nFirstUs = 0;
  uint64_t m_nLastUs = 0;
};

// The answer to a frame that ended: its bytes never go out before the start,
// never out of order, and no later than their wire time plus the pause and
// one burst allow.
void CheckSchedule(const CLinePacing& pacing, const CRtuFrame& request, uint64_t nReadyUs, uint32_t nReplyNumber) {
  const uint64_t nStartUs = ReplyStartUs(pacing, request, nReadyUs, 0);
  Check(nStartUs >= nReadyUs && nStartUs >= request.m_nLastUs + pacing.m_nTurnaroundUs);
  const size_t nBytes = request.m_nLength < 5 ? 5 : request.m_nLength;
  std::unique_ptr<uint64_t[]> due(new uint64_t[nBytes]);
  ScheduleReply(pacing, nStartUs, nReplyNumber, {due.get(), nBytes});
  uint64_t nPrevious = nStartUs;
  for (size_t i = 0; i < nBytes; ++i) {
    Check(due[i] >= nPrevious);
    const uint64_t nWire = pacing.m_bPaced ? WireTimeUs(pacing.m_line, i + 1) : 0;
    Check(due[i] >= nStartUs + nWire);
    Check(due[i] <= nStartUs + nWire + pacing.m_nGapUs + pacing.m_nBurstUs);
    nPrevious = due[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < kHeaderBytes) return 0;
  const SSerialLineSettings line = Line(pData[0]);
  const uint32_t nSilenceUs = FrameSilenceUs(line);
  CLinePacing pacing;
  pacing.m_bPaced = line.nBaudRate != 0;
  pacing.m_line = line;
  pacing.m_nTurnaroundUs = pData[1] * 100u;
  pacing.m_nBurstUs = pData[2] * 500u;
  pacing.m_nGapAfter = pData[3] % 16;
  pacing.m_nGapUs = pData[4] * 1000u;
  pacing.m_nGapEvery = pData[5] % 4;

  CRtuFramer framer(nSilenceUs);
  CModel model;
  uint64_t nNowUs = 1000000;
  uint32_t nReplies = 0;
  for (size_t nAt = kHeaderBytes; nAt + kRecordHeader <= nSize;) {
    const uint8_t nKind = pData[nAt];
    const uint16_t nGapUs = static_cast<uint16_t>((pData[nAt + 1] << 8) | pData[nAt + 2]);
    const size_t nLength = pData[nAt + 3] < nSize - nAt - kRecordHeader ? pData[nAt + 3] : nSize - nAt - kRecordHeader;
    std::vector<uint8_t> chunk(pData + nAt + kRecordHeader, pData + nAt + kRecordHeader + nLength);
    nAt += kRecordHeader + nLength;
    if (nKind & 8u) {
      const uint16_t nCrc = PlainCrc(chunk.data(), chunk.size());
      chunk.push_back(static_cast<uint8_t>(nCrc & 0xFF));
      chunk.push_back(static_cast<uint8_t>(nCrc >> 8));
    }

    const uint64_t nDeadlineUs = RtuFrameDeadlineUs(framer);
    Check(model.m_vecBytes.empty() ? nDeadlineUs == UINT64_MAX
                                   : nDeadlineUs == model.m_nLastUs + uint64_t{nSilenceUs} + 1);
    switch (nKind & 3u) {
      case 0:
        nNowUs += nGapUs;
        break;
      case 1:
        nNowUs += nGapUs;
        chunk.clear();
        break;
      case 2:
        if (nDeadlineUs != UINT64_MAX) nNowUs = nDeadlineUs - ((nKind & 4u) ? 1 : 0);
        break;
      default:
        nNowUs -= nGapUs < nNowUs ? nGapUs : nNowUs;
        break;
    }

    // Only what is fed is seen: the bytes sit in a buffer of exactly their size.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[chunk.size()]);
    if (!chunk.empty()) std::memcpy(bytes.get(), chunk.data(), chunk.size());
    CRtuFrame ended;
    const bool bEnded = FeedRtuBytes(framer, {bytes.get(), chunk.size()}, nNowUs, ended);

    const bool bSilence =
        !model.m_vecBytes.empty() && nNowUs > model.m_nLastUs && nNowUs - model.m_nLastUs > nSilenceUs;
    Check(bEnded == bSilence);
    if (bEnded) {
      const size_t nKept = model.m_vecBytes.size() < kMaxRtuFrame ? model.m_vecBytes.size() : kMaxRtuFrame;
      Check(ended.m_nReceived == model.m_vecBytes.size() && ended.m_nLength == nKept);
      Check(std::memcmp(ended.Bytes().data(), model.m_vecBytes.data(), nKept) == 0);
      Check(ended.m_nFirstUs == model.m_nFirstUs && ended.m_nLastUs == model.m_nLastUs);
      Check(ended.IsValid() == PlainIsValid(model.m_vecBytes));
      if (ended.IsValid()) CheckSchedule(pacing, ended, nNowUs, ++nReplies);
      model.m_vecBytes.clear();
    }
    if (!chunk.empty()) {
      if (model.m_vecBytes.empty()) model.m_nFirstUs = model.m_nLastUs = nNowUs;
      if (nNowUs > model.m_nLastUs) model.m_nLastUs = nNowUs;
      model.m_vecBytes.insert(model.m_vecBytes.end(), chunk.begin(), chunk.end());
    }
    // The frame under way is the model's, never more than the buffer holds.
    const CRtuFrame& current = framer.m_frame;
    Check(current.m_nReceived == model.m_vecBytes.size() && current.m_nLength <= kMaxRtuFrame);
    Check(current.m_nLength == (model.m_vecBytes.size() < kMaxRtuFrame ? model.m_vecBytes.size() : kMaxRtuFrame));
  }
  return 0;
}
