// The scan: a click on the start button starts one worker thread that opens
// the channel and runs the six requests of the scan table once per scan
// interval, counting requests and good replies, until the user stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ModbusCodec.h"

class CModTestDlg;

enum class ScanState : uint8_t { Idle = 0, Scanning = 1, StopRequested = 2 };

// The caption of the start/stop button in each state.
const char* StartStopCaption(ScanState state);

// Written by the user-interface thread (to Scanning, to StopRequested) and by
// the worker (to Idle, as its very last step).
extern std::atomic<ScanState> g_scanState;
// Never reset while the program runs. Only the worker writes them; they are
// atomic so that a command-line front end may read them while it scans.
extern std::atomic<uint32_t> g_sendCount;
extern std::atomic<uint32_t> g_goodReplyCount;

constexpr uint32_t kScanIntervalMinMs = 10;
constexpr uint32_t kPollSleepMs = 10;
constexpr uint16_t kFrameBufferSize = 1024;

// How the last scan ended, for front ends that report it.
enum class ScanEnd : uint8_t { None, OpenFailed, AddressRefused, StoppedByUser };
extern std::atomic<ScanEnd> g_lastScanEnd;

// The thread procedure; its parameter is the main dialog.
void ScanWorker(void* pDialog);

// What the worker reports after each complete cycle (all six exchanges).
struct SScanCycleReport {
  uint32_t nCycle;       // 1 for the first cycle of a scan
  uint32_t nCycleStart;  // tick at which the cycle began
  // On the clock of GetMicroseconds (the monotonic clock but in tests): the
  // six exchanges, and the cycle's start, from which its wait is measured.
  uint64_t nExchangeUs;
  uint64_t nCycleStartUs;
};
// Called on the worker thread after every complete cycle, before the wait.
// One observer for the process; nullptr removes it. The function and its
// context are set and taken as one pair, and setting returns only once no
// call through the pair it replaced is under way: its context may be freed
// then. An observer must not wait for the thread that sets it.
using PFN_SCANCYCLEOBSERVER = void (*)(CModTestDlg& dialog, const SScanCycleReport& report, void* pContext);
void SetScanCycleObserver(PFN_SCANCYCLEOBSERVER pfnObserver, void* pContext);

// One exchange of the scan as the worker saw it. The byte spans point into
// the worker's buffers and are valid only during the call.
struct SExchangeRecord {
  uint32_t nScan;   // 1 for the program's first scan
  uint32_t nCycle;  // 1 for the first cycle of a scan
  uint8_t nRow;     // index into the scan table
  ScanRequest row;  // as sent, module address included
  std::span<const uint8_t> request;
  std::span<const uint8_t> reply;  // what was judged
  // Replies to earlier requests dropped within this read, back to back (as
  // far as the channel keeps them; see LastDroppedReplies).
  std::span<const uint8_t> droppedReplies;
  SReplyVerdict verdict;
  uint32_t nDiscardedBytes;  // waiting before the request, dropped unseen
  uint32_t nStaleReplies;    // whole replies to earlier requests, dropped
  // Times in 0.1 ms on the clock of GetTickCount: the send since the scan
  // began (the channel had just opened), and from the send to the end of
  // the read (the whole wait when nothing came).
  uint64_t nSentAt;
  uint32_t nRoundTrip;
  // How the channel framed the request and the reply.
  Framing framing;
};
// Called on the worker thread after every exchange, once the reply has been
// judged and shown and the counters written. One observer for the process;
// nullptr removes it; set and withdrawn as the cycle observer is. Without one
// the worker reads no clock for it and copies nothing.
using PFN_EXCHANGEOBSERVER = void (*)(const SExchangeRecord& record, void* pContext);
void SetExchangeObserver(PFN_EXCHANGEOBSERVER pfnObserver, void* pContext);

// Waits up to nMilliseconds for a running worker to end; true if it ended.
// Used when the program closes, after it has requested shutdown; the request
// does not cut this wait short.
bool WaitScanWorkerEnd(uint32_t nMilliseconds);
