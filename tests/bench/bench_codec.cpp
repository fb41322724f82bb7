// The cost of one exchange of the scan (building a request, checking and
// decoding its reply) and of the CRC in both forms, next to a plain bitwise
// loop. Field access goes to a host that keeps nothing, so that the figures
// are the codec's own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Channel.h"
#include "Codec.h"
#include "ModTestDlg.h"
#include "NullDialogHost.h"
#include "crc16.h"

namespace {

// Every field reads "1", so the write requests take the same values each time.
class COnesHost : public CNullDialogHost {
 public:
  int GetItemText(int, char* pszBuffer, int nMaxCount) override {
    if (nMaxCount < 2) return 0;
    pszBuffer[0] = '1';
    pszBuffer[1] = '\0';
    return 1;
  }
};

uint16_t BitwiseCrc(const uint8_t* pData, size_t nLength) {
  unsigned nRegister = 0xFFFF;
  for (size_t i = 0; i < nLength; ++i) {
    nRegister ^= pData[i];
    for (int bit = 0; bit < 8; ++bit) nRegister = (nRegister & 1) ? (nRegister >> 1) ^ 0xA001 : nRegister >> 1;
  }
  return static_cast<uint16_t>(nRegister);
}

std::vector<uint8_t> Block(int64_t nLength) {
  std::vector<uint8_t> data(static_cast<size_t>(nLength));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  return data;
}

// One exchange of a row: the request, then a reply that fits it.
void RunExchange(benchmark::State& state, ChannelMode mode, int nRow) {
  CModTestDlg dialog;
  COnesHost host;
  dialog.AttachHost(&host);
  g_channelMode = mode;
  g_moduleAddress = 1;
  ScanRequest row = scanTable[nRow];
  row.slaveAddress = 1;

  uint8_t reply[1024] = {};
  uint8_t* pPdu = mode == ChannelMode::Serial ? reply : reply + 6;
  pPdu[0] = 1;
  pPdu[1] = row.functionCode;
  const bool bBits = row.functionCode <= 2;
  pPdu[2] = static_cast<uint8_t>(bBits ? (row.quantity + 7) / 8 : 2 * row.quantity);
  for (int i = 0; i < pPdu[2]; ++i) pPdu[3 + i] = static_cast<uint8_t>(i * 37);
  uint16_t nCount = static_cast<uint16_t>(3 + pPdu[2]);
  if (mode == ChannelMode::Serial) {
    const uint16_t nCrc = Crc16Block(reply, nCount);
    reply[nCount++] = static_cast<uint8_t>(nCrc >> 8);
    reply[nCount++] = static_cast<uint8_t>(nCrc & 0xFF);
  } else {
    nCount = static_cast<uint16_t>(nCount + 6);
  }

  uint8_t frame[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildRequestFrame(frame, row, dialog));
    const bool bBad = CheckReply(reply, nCount, row, dialog);
    if (bBad) state.SkipWithError("reply judged bad");
    benchmark::DoNotOptimize(bBad);
  }
  dialog.AttachHost(nullptr);
}

void BM_ExchangeRtuReadAi(benchmark::State& state) { RunExchange(state, ChannelMode::Serial, 0); }
void BM_ExchangeTcpReadAi(benchmark::State& state) { RunExchange(state, ChannelMode::TcpClient, 0); }
void BM_ExchangeRtuReadDo(benchmark::State& state) { RunExchange(state, ChannelMode::Serial, 4); }

void BM_Crc16Block(benchmark::State& state) {
  const std::vector<uint8_t> data = Block(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Crc16Block(data.data(), static_cast<uint16_t>(data.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crc16Step(benchmark::State& state) {
  const std::vector<uint8_t> data = Block(state.range(0));
  for (auto _ : state) {
    g_crcRegister = 0xFFFF;
    for (uint8_t b : data) g_crcRegister = Crc16Step(b);
    benchmark::DoNotOptimize(g_crcRegister);
  }
  g_crcRegister = 0xFFFF;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BitwiseReference(benchmark::State& state) {
  const std::vector<uint8_t> data = Block(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(BitwiseCrc(data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ExchangeRtuReadAi);
BENCHMARK(BM_ExchangeTcpReadAi);
BENCHMARK(BM_ExchangeRtuReadDo);
BENCHMARK(BM_Crc16Block)->Arg(8)->Arg(256)->Arg(65535);
BENCHMARK(BM_Crc16Step)->Arg(8)->Arg(256)->Arg(65535);
BENCHMARK(BM_BitwiseReference)->Arg(8)->Arg(256)->Arg(65535);

BENCHMARK_MAIN();
