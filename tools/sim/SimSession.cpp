/*
 * Turns the bytes and clock readings a front end hands over into Modbus answers and the times they
 * go out. On TCP, bytes gather per connection until a whole request stands, the engine answers it,
 * and the answer goes to the output or, with a delay set, to a queue that ReleaseDue empties
 * later. On the serial line a framer cuts frames, and each answer byte gets its own due time. Both
 * paths share one engine, so its map and answer count are common to every master. The front end
 * sleeps until NextWakeUs, then asks what is due.
 */
#include "SimSession.h"

#include <algorithm>
#include <cstdio>

void CSimConnection::Sent(size_t nSent) {
  // nSent must not exceed the output's size; a short write leaves the rest at the front for the
  // next one.
  m_vecOutput.erase(m_vecOutput.begin(), m_vecOutput.begin() + static_cast<std::ptrdiff_t>(nSent));
}

CSimSession::CSimSession(const CSimOptions& options, uint64_t nStartUs)
    : m_options(options),
      m_engine(options.m_nAddress, options.m_bAnimate, options.m_faults),
      m_nStartMs(nStartUs / 1000u),
      m_framer(FrameSilenceUs(options.m_serial)) {
  // Pacing takes its line settings from the same source as the framer, so the silence that ends a
  // frame and the timing of answers agree.
  m_options.m_pacing.m_line = options.m_serial;
}

void CSimSession::Notice(const char* pszFormat, const char* pszText) const {
  if (m_options.m_nVerbosity < 1) return;
  std::fputs("lindrel-sim: ", stderr);
  // pszFormat must hold exactly one %s, as pszText is the only argument passed.
  std::fprintf(stderr, pszFormat, pszText);
  std::fputc('\n', stderr);
}

// A null pBytes is fine with length 0, as the loop then never reads it; callers use that to print
// a bare remark.
void CSimSession::DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const {
  if (m_options.m_nVerbosity < 2) return;
  std::fprintf(stderr, "%s", pszDirection);
  for (size_t i = 0; i < nLength; ++i) std::fprintf(stderr, " %02X", pBytes[i]);
  std::fputc('\n', stderr);
}

void CSimSession::AnnounceReady() const {
  const char* pszTarget = m_options.m_strTarget.c_str();
  switch (m_options.m_eChannel) {
    case EChannel::kRtu:
      std::printf("lindrel-sim: serial line %s ready\n", pszTarget);
      break;
    case EChannel::kPty:
      std::printf("lindrel-sim: pty %s linked at %s\n", m_strLineName.c_str(), pszTarget);
      break;
    case EChannel::kTcpListen:
      std::printf("lindrel-sim: listening on %s:%u\n", m_options.m_strHost.c_str(),
                  static_cast<unsigned>(m_options.m_nPort));
      break;
    case EChannel::kTcpConnect:
      std::printf("lindrel-sim: dialing %s\n", pszTarget);
      break;
    case EChannel::kNone:
      break;
  }
  // A stdout that goes to a pipe is normally buffered, so without the flush a waiting script would
  // not see the line in time.
  std::fflush(stdout);
}

// The returned reference holds only until connections are added or removed. The limit is not
// checked here; ask CanAccept first.
CSimConnection& CSimSession::Accepted(intptr_t nHandle, const std::string& strPeer) {
  CSimConnection connection;
  connection.m_nHandle = nHandle;
  connection.m_strPeer = strPeer;
  Notice("connection from %s", strPeer.c_str());
  m_vecConnections.push_back(std::move(connection));
  return m_vecConnections.back();
}

bool CSimSession::DialDue(uint64_t nNowUs) const {
  // The redial time starts at 0, so the first dial is due at once.
  return m_options.m_eChannel == EChannel::kTcpConnect && !m_bDialing && m_vecConnections.empty() &&
         nNowUs / 1000u >= m_nRedialAtMs;
}

void CSimSession::DialStarted() {
  m_bDialing = true;
  m_nRedialAtMs = 0;
}

void CSimSession::DialFailed(uint64_t nNowUs) {
  m_bDialing = false;
  m_nRedialAtMs = nNowUs / 1000u + kRedialMs;
}

CSimConnection& CSimSession::Dialed(intptr_t nHandle) {
  m_bDialing = false;
  CSimConnection connection;
  connection.m_nHandle = nHandle;
  connection.m_strPeer = m_options.m_strTarget;
  m_vecConnections.push_back(std::move(connection));
  Notice("connected to %s", m_options.m_strTarget.c_str());
  return m_vecConnections.back();
}

void CSimSession::Closed(size_t nIndex, uint64_t nNowUs) {
  // The notice comes before the erase because it reads the peer's name from the entry. Later
  // connections move down one index.
  Notice("connection to %s closed", m_vecConnections[nIndex].m_strPeer.c_str());
  m_vecConnections.erase(m_vecConnections.begin() + static_cast<std::ptrdiff_t>(nIndex));
  if (m_options.m_eChannel == EChannel::kTcpConnect) m_nRedialAtMs = nNowUs / 1000u + kRedialMs;
}

void CSimSession::Reply(CSimConnection& connection, const uint8_t* pReply, size_t nLength, uint64_t nNowUs) {
  // Each delayed answer counts as a full kMaxTcpFrame whatever its length, which avoids walking
  // the queue. The test comes before adding, so a total of exactly kMaxPendingOutput still lets
  // one more answer in.
  if (connection.m_vecOutput.size() + connection.m_queDelayed.size() * kMaxTcpFrame > kMaxPendingOutput) {
    Notice("%s does not read; answer dropped", connection.m_strPeer.c_str());
    return;
  }
  if (m_options.m_faults.m_nDelayMs == 0) {
    DumpFrame("<-", pReply, nLength);
    connection.m_vecOutput.insert(connection.m_vecOutput.end(), pReply, pReply + nLength);
    return;
  }
  CDelayedReply delayed;
  // The delay is the same for every answer, so with a clock that never runs back the queue stays
  // sorted by due time. A request at 5,000,000 us with a 300 ms delay is due at 5300 ms.
  delayed.m_nDueMs = nNowUs / 1000u + m_options.m_faults.m_nDelayMs;
  delayed.m_vecBytes.assign(pReply, pReply + nLength);
  connection.m_queDelayed.push_back(std::move(delayed));
}

void CSimSession::ReleaseDue(uint64_t nNowUs) {
  const uint64_t nNowMs = nNowUs / 1000u;
  for (CSimConnection& connection : m_vecConnections) {
    // Stopping at the first answer not yet due is enough, as the front is the earliest; it also
    // keeps answers in request order.
    while (!connection.m_queDelayed.empty() && connection.m_queDelayed.front().m_nDueMs <= nNowMs) {
      const std::vector<uint8_t>& bytes = connection.m_queDelayed.front().m_vecBytes;
      DumpFrame("<-", bytes.data(), bytes.size());
      connection.m_vecOutput.insert(connection.m_vecOutput.end(), bytes.begin(), bytes.end());
      // Popped last, since `bytes` refers into this entry.
      connection.m_queDelayed.pop_front();
    }
  }
}

bool CSimSession::TakeTcpBytes(CSimConnection& connection, std::span<const uint8_t> bytes, uint64_t nNowUs) {
  std::vector<uint8_t>& input = connection.m_vecInput;
  input.insert(input.end(), bytes.begin(), bytes.end());
  uint8_t arrReply[kMaxTcpFrame];
  const ETransport eTransport = m_options.m_eTcpTransport;
  for (;;) {
    const SStreamRequest next = NextStreamRequest(eTransport, input);
    // Skipped bytes go first, even when no frame follows yet, so that the request found next
    // begins at input.data().
    if (next.nSkip > 0) {
      DumpFrame("?? dropped", input.data(), next.nSkip);
      input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(next.nSkip));
    }
    // A partial request stays in the input and is completed by a later call.
    if (next.eKind == EFrameScan::kIncomplete) return false;
    if (next.eKind == EFrameScan::kGarbage) {
      Notice("%s sent a malformed header", connection.m_strPeer.c_str());
      return true;
    }
    DumpFrame("->", input.data(), next.nLength);
    const std::span<const uint8_t> request(input.data(), next.nLength);
    const size_t nReply = m_engine.HandleRequest(eTransport, request, arrReply, ElapsedMs(nNowUs));
    // `request` points into the input, so the erase has to wait until the engine is done with it.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(next.nLength));
    if (nReply != 0) {
      Reply(connection, arrReply, nReply, nNowUs);
    } else {
      DumpFrame("<- (no answer)", nullptr, 0);
    }
  }
}

void CSimSession::LineOpened(const std::string& strName) {
  m_bLine = true;
  m_strLineName = strName;
}

void CSimSession::TakeLineBytes(std::span<const uint8_t> bytes, uint64_t nNowUs) {
  CRtuFrame ended;
  if (FeedRtuBytes(m_framer, bytes, nNowUs, ended)) TakeLineFrame(ended, nNowUs);
}

void CSimSession::TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs) {
  if (!frame.IsValid()) {
    DumpFrame("?? dropped", frame.m_arrBytes.data(), frame.m_nLength);
    return;
  }
  DumpFrame("->", frame.m_arrBytes.data(), frame.m_nLength);
  // Half duplex: while the module is answering it is not listening.
  if (m_lineReply.IsPending() && !m_options.m_pacing.m_bFullDuplex) {
    // Dropped before the engine sees it, so the request neither changes the map nor counts towards
    // the faults.
    DumpFrame("?? busy answering, dropped", nullptr, 0);
    return;
  }
  uint8_t arrReply[kMaxTcpFrame];
  const size_t nReply = m_engine.HandleRequest(ETransport::kRtu, frame.Bytes(), arrReply, ElapsedMs(nNowUs));
  if (nReply == 0) {
    DumpFrame("<- (no answer)", nullptr, 0);
    return;
  }
  DumpFrame("<-", arrReply, nReply);
  // Full duplex: an answer still going out is finished first, the way a
  // device's send queue empties.
  const uint64_t nStartUs =
      std::max(ReplyStartUs(m_options.m_pacing, frame, nNowUs, uint64_t{m_options.m_faults.m_nDelayMs} * 1000u),
               m_lineReply.FreeAtUs());
  uint64_t arrDueUs[kMaxTcpFrame];
  const std::span<uint64_t> dueUs(arrDueUs, nReply);
  // One due time per answer byte. The count rises first, so the first answer is number 1, and
  // requests left unanswered take no number.
  ScheduleReply(m_options.m_pacing, nStartUs, ++m_nLineReplies, dueUs);
  m_lineReply.Queue({arrReply, nReply}, dueUs);
}

std::span<const uint8_t> CSimSession::DueLineBytes(uint64_t nNowUs) const {
  // The span points into the queued answer, so write it out before anything else is queued.
  return {m_lineReply.m_vecBytes.data() + m_lineReply.m_nSent, m_lineReply.DueCount(nNowUs)};
}

void CSimSession::LineWritten(size_t nWritten, uint64_t nNowUs) {
  if (nWritten > 0) m_lineReply.NoteWritten(nWritten, nNowUs);
}

void CSimSession::LineNotRead() {
  Notice("%s does not read; answer dropped", m_strLineName.c_str());
  // Counts the rest as sent without NoteWritten, since these bytes never went out at any time
  // worth noting.
  m_lineReply.m_nSent = m_lineReply.m_vecBytes.size();
}

void CSimSession::ReportLateness() const {
  if (!m_bLine) return;
  std::printf("lindrel-sim: answers %u, bytes late %llu, latest by %llu us\n", m_nLineReplies,
              static_cast<unsigned long long>(m_lineReply.m_nLateBytes),
              static_cast<unsigned long long>(m_lineReply.m_nWorstLateUs));
  std::fflush(stdout);
}

uint64_t CSimSession::NextWakeUs() const {
  uint64_t nWakeUs = UINT64_MAX;
  if (m_options.m_eChannel == EChannel::kTcpConnect && !m_bDialing && m_vecConnections.empty()) {
    // Same conditions as DialDue without the clock. Whole milliseconds times 1000 match its
    // division: a redial at 5200 ms wakes at 5,200,000 us, when DialDue first says yes.
    nWakeUs = m_nRedialAtMs * 1000u;
  }
  for (const CSimConnection& connection : m_vecConnections) {
    if (!connection.m_queDelayed.empty()) nWakeUs = std::min(nWakeUs, connection.m_queDelayed.front().m_nDueMs * 1000u);
  }
  if (m_bLine) {
    nWakeUs = std::min(nWakeUs, RtuFrameDeadlineUs(m_framer));
    // m_nSent indexes the next unsent byte's due time, which exists only while an answer is
    // pending.
    if (m_lineReply.IsPending()) nWakeUs = std::min(nWakeUs, m_lineReply.m_vecDueUs[m_lineReply.m_nSent]);
  }
  return nWakeUs;
}
