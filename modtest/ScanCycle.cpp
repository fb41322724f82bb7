#include "ScanCycle.h"

#include "Channel.h"
#include "Clock.h"
#include "Codec.h"
#include "Cp936.h"
#include "DialogInt.h"
#include "ModTestDlg.h"
#include "ObserverSlot.h"
#include "ScanInterval.h"
#include "Thread.h"

std::atomic<ScanState> g_scanState{ScanState::Idle};
std::atomic<uint32_t> g_sendCount{0};
std::atomic<uint32_t> g_goodReplyCount{0};
std::atomic<ScanEnd> g_lastScanEnd{ScanEnd::None};

namespace {

// Never destroyed: a worker still running as the program exits may call them.
CObserverSlot<PFN_SCANCYCLEOBSERVER>& CycleObserver() {
  static auto* pSlot = new CObserverSlot<PFN_SCANCYCLEOBSERVER>;
  return *pSlot;
}
CObserverSlot<PFN_EXCHANGEOBSERVER>& ExchangeObserver() {
  static auto* pSlot = new CObserverSlot<PFN_EXCHANGEOBSERVER>;
  return *pSlot;
}
uint32_t g_nScan = 0;  // the worker's alone

// Microseconds to the 0.1 ms of an exchange record.
uint64_t Tenths(int64_t nMicroseconds) { return nMicroseconds > 0 ? static_cast<uint64_t>(nMicroseconds) / 100 : 0; }

bool WorkerEnded() { return g_scanState.load() == ScanState::Idle; }

bool StopWanted() { return g_scanState.load() == ScanState::StopRequested || IsShutdownRequested(); }

void ShowCount(CModTestDlg& dialog, int nID, uint32_t nCount) {
  char text[6];  // FormatDecimal16 writes at most five digits and the terminator
  FormatDecimal16(text, nCount);
  dialog.SetDlgItemText(nID, text);
}

// Every way out of the worker ends with the caption and then Idle. The state
// goes to StopRequested first, a state in which a click does nothing, so that
// a click arriving between the two steps cannot act on the old state and
// leave a caption that no longer matches it.
void EndWorker(CModTestDlg& dialog, ScanEnd end) {
  g_lastScanEnd.store(end);
  g_scanState.store(ScanState::StopRequested);
  dialog.SetDlgItemText(IDC_START_STOP, StartStopCaption(ScanState::Idle));
  g_scanState.store(ScanState::Idle);
}

void SetSlaveAddresses() {
  for (ScanRequest& row : scanTable) row.slaveAddress = g_moduleAddress;
}

uint32_t ReadScanInterval(CModTestDlg& dialog) {
  char text[50];
  dialog.GetDlgItemText(IDC_SCAN_INTERVAL, text, sizeof text);
  return ScanIntervalFromText(text);
}

}  // namespace

const char* StartStopCaption(ScanState state) {
  static const CAnsiText start("开始扫描");
  static const CAnsiText scanning("停止扫描");
  static const CAnsiText stopping("等待停止");
  switch (state) {
    case ScanState::Scanning:
      return scanning;
    case ScanState::StopRequested:
      return stopping;
    default:
      return start;
  }
}

void SetScanCycleObserver(PFN_SCANCYCLEOBSERVER pfnObserver, void* pContext) {
  CycleObserver().Set(pfnObserver, pContext);
}

void SetExchangeObserver(PFN_EXCHANGEOBSERVER pfnObserver, void* pContext) {
  ExchangeObserver().Set(pfnObserver, pContext);
}

void ScanWorker(void* pDialog) {
  CModTestDlg& dialog = *static_cast<CModTestDlg*>(pDialog);
  uint8_t transmit[kFrameBufferSize];
  uint8_t receive[kFrameBufferSize];

  if (OpenChannel(dialog)) {
    EndWorker(dialog, ScanEnd::OpenFailed);
    return;
  }
  // A stop asked for while the channel was opening found no link to
  // interrupt; this one is not to block the worker either.
  if (StopWanted()) InterruptChannel();
  SetSlaveAddresses();
  // The period is kept in microseconds: a start taken in whole ticks could lie
  // up to a tick before the true one and make the next period that much short.
  uint32_t cycleStart = GetTickCount();
  int64_t cycleStartUs = GetMicroseconds();
  uint32_t nCycle = 0;
  const uint32_t nScan = ++g_nScan;
  const int64_t scanStartUs = GetMicroseconds();

  for (;;) {
    // A closing program does not wait for the first exchange.
    if (IsShutdownRequested()) break;
    bool bStop = false;
    for (const ScanRequest& row : scanTable) {
      const uint16_t length = BuildRequestFrame(transmit, row, dialog);
      // Looked at once per exchange, so one that is set midway sees whole ones.
      const bool bWatched = ExchangeObserver().IsSet();
      const int64_t sentUs = bWatched ? GetMicroseconds() : 0;
      SExchangeResult exchange;
      const SReplyExpectation expectation = SendRequest(transmit, length, exchange);
      ShowCount(dialog, IDC_TX_COUNT, g_sendCount.fetch_add(1) + 1);
      // The reply check may read past what arrived; ReceiveReply has zeroed it.
      ReceiveReply(expectation, receive, kFrameBufferSize, exchange);
      const uint16_t count = exchange.nReceived;
      const int64_t receivedUs = bWatched ? GetMicroseconds() : 0;
      SReplyVerdict verdict;
      const bool bBad = CheckReply(receive, count, row, dialog, &verdict);
      // The new count is written before the flag clears, so the counter never
      // shows grey behind the old count. SetCommError acts only on a change.
      if (!bBad) ShowCount(dialog, IDC_RX_OK_COUNT, g_goodReplyCount.fetch_add(1) + 1);
      dialog.SetCommError(bBad);
      if (bWatched) {
        const SExchangeRecord record{nScan,
                                     nCycle + 1,
                                     static_cast<uint8_t>(&row - scanTable),
                                     row,
                                     {transmit, length},
                                     {receive, count},
                                     exchange.droppedReplies,
                                     verdict,
                                     exchange.nDiscardedBytes,
                                     exchange.nStaleReplies,
                                     Tenths(sentUs - scanStartUs),
                                     static_cast<uint32_t>(Tenths(receivedUs - sentUs)),
                                     ChannelFraming()};
        ExchangeObserver().Call(record);
      }
      if (StopWanted()) {
        bStop = true;
        break;
      }
    }
    if (bStop) break;

    // Counted whether anyone watches the cycles or not: the exchange records
    // carry the number too.
    ++nCycle;
    if (CycleObserver().IsSet())
      CycleObserver().Call(dialog,
                           SScanCycleReport{nCycle, cycleStart, static_cast<uint64_t>(GetMicroseconds() - cycleStartUs),
                                            static_cast<uint64_t>(cycleStartUs)});

    const int64_t intervalUs = int64_t{ReadScanInterval(dialog)} * 1000;
    for (;;) {
      if (StopWanted()) {
        bStop = true;
        break;
      }
      const int64_t elapsedUs = GetMicroseconds() - cycleStartUs;
      if (elapsedUs >= intervalUs) break;
      // Never sleep past the end of the interval: the period stays exact
      // while the stop request is still looked at every 10 ms.
      const int64_t remainingUs = intervalUs - elapsedUs;
      constexpr int64_t kPollSleepUs = int64_t{kPollSleepMs} * 1000;
      SleepMicroseconds(static_cast<uint32_t>(remainingUs < kPollSleepUs ? remainingUs : kPollSleepUs));
    }
    if (bStop) break;

    cycleStart = GetTickCount();
    cycleStartUs = GetMicroseconds();
    if (CheckModuleAddress(dialog)) {
      CloseChannel();
      EndWorker(dialog, ScanEnd::AddressRefused);
      return;
    }
    SetSlaveAddresses();
  }

  CloseChannel();
  AppendLog(dialog, CAnsiText("用户点击'停止-退出'"));
  EndWorker(dialog, ScanEnd::StoppedByUser);
}

bool WaitScanWorkerEnd(uint32_t nMilliseconds) { return WaitUntil(WorkerEnded, nMilliseconds); }
