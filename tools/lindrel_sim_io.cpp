#include "lindrel_sim_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr size_t kMaxConnections = 8;
constexpr uint64_t kRedialMs = 200;
constexpr size_t kReadChunk = 512;
// A master that sends but never reads must not make us grow without end; past
// this many unsent bytes further answers are dropped.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// How often a pty's exclusive flag is looked at: no event tells us that a
// client has gone, and a tester started again takes longer than this.
constexpr uint64_t kExclusiveCheckUs = 100000;

uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t NowMs() { return NowUs() / 1000u; }

class CDelayedReply {
 public:
  uint64_t m_nDueMs = 0;
  std::vector<uint8_t> m_vecBytes;
};

// One byte stream to the master: the serial line, the pseudo-terminal or one
// TCP connection.
class CStream {
 public:
  int m_nFd = -1;
  std::vector<uint8_t> m_vecInput;
  std::vector<uint8_t> m_vecOutput;
  std::deque<CDelayedReply> m_queDelayed;
  std::string m_strPeer;
};

class CSimulator {
 public:
  explicit CSimulator(const CSimOptions& options)
      : m_options(options),
        m_engine(options.m_nAddress, options.m_bAnimate, options.m_faults),
        m_framer(FrameSilenceUs(options.m_serial)) {
    m_options.m_pacing.m_line = options.m_serial;
  }
  ~CSimulator();

  int Run();

 private:
  bool OpenSignals();
  bool OpenSerial();
  bool OpenPty();
  bool OpenListener();
  void StartDial();
  void FinishDial();
  void AcceptConnection();
  // Reads what is there and answers every complete request; true when the
  // stream has ended or failed. TCP only.
  bool ServeStream(CStream& stream);
  // Reads what the serial line has, stamped with its arrival time, and acts on
  // a frame that a silence ended; true when the line failed.
  bool ServeLine(uint64_t nNowUs, bool bReadable);
  void TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs);
  // Writes the reply bytes that are due; true when the line failed.
  bool SendDueBytes(uint64_t nNowUs);
  // The line's answers and how far their bytes fell behind their schedule,
  // on stdout as the simulator ends.
  void ReportLateness() const;
  // Withdraws an exclusive flag on the pty that no open client holds.
  void ClearStaleExclusive();
  void Reply(CStream& stream, const uint8_t* pReply, size_t nLength);
  bool Flush(CStream& stream);
  void ReleaseDue(CStream& stream, uint64_t nNowMs);
  void CloseConnection(size_t nIndex);
  void Notice(const char* pszFormat, const char* pszText) const;
  void DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const;

  CSimOptions m_options;
  CSimEngine m_engine;
  uint64_t m_nStartMs = NowMs();
  int m_nSignalFd = -1;
  int m_nListenFd = -1;
  int m_nPtySlaveFd = -1;
  int m_nDialFd = -1;  // a connection attempt in progress
  uint64_t m_nRedialAtMs = 0;
  bool m_bLinkCreated = false;
  std::string m_strPtyName;
  CStream m_line;  // --rtu and --pty
  CRtuFramer m_framer;
  CLineReply m_lineReply;
  uint32_t m_nLineReplies = 0;
  uint64_t m_nExclusiveCheckUs = 0;       // when to look at the pty's exclusive flag next
  std::vector<CStream> m_vecConnections;  // --tcp-listen and --tcp-connect
};

CSimulator::~CSimulator() {
  for (CStream& stream : m_vecConnections) close(stream.m_nFd);
  if (m_line.m_nFd >= 0) close(m_line.m_nFd);
  if (m_nPtySlaveFd >= 0) close(m_nPtySlaveFd);
  if (m_nListenFd >= 0) close(m_nListenFd);
  if (m_nDialFd >= 0) close(m_nDialFd);
  if (m_nSignalFd >= 0) close(m_nSignalFd);
  if (m_bLinkCreated) {
    // Only our own link goes: another run may have taken the name meanwhile.
    char szTarget[256] = {};
    const ssize_t nLength = readlink(m_options.m_strTarget.c_str(), szTarget, sizeof szTarget - 1);
    if (nLength > 0 && m_strPtyName == szTarget) unlink(m_options.m_strTarget.c_str());
  }
}

void CSimulator::Notice(const char* pszFormat, const char* pszText) const {
  if (m_options.m_nVerbosity < 1) return;
  std::fputs("lindrel-sim: ", stderr);
  std::fprintf(stderr, pszFormat, pszText);
  std::fputc('\n', stderr);
}

void CSimulator::DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const {
  if (m_options.m_nVerbosity < 2) return;
  std::fprintf(stderr, "%s", pszDirection);
  for (size_t i = 0; i < nLength; ++i) std::fprintf(stderr, " %02X", pBytes[i]);
  std::fputc('\n', stderr);
}

bool CSimulator::OpenSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return true;
  signal(SIGPIPE, SIG_IGN);
  m_nSignalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  return m_nSignalFd < 0;
}

bool CSimulator::OpenSerial() {
  termios attributes{};
  if (BuildTermios(m_options.m_serial, attributes)) {
    std::fprintf(stderr, "lindrel-sim: unsupported line settings\n");
    return true;
  }
  m_line.m_nFd = open(m_options.m_strTarget.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_line.m_nFd < 0) {
    std::fprintf(stderr, "lindrel-sim: cannot open %s: %s\n", m_options.m_strTarget.c_str(), std::strerror(errno));
    return true;
  }
  if (tcsetattr(m_line.m_nFd, TCSANOW, &attributes) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot set up %s: %s\n", m_options.m_strTarget.c_str(), std::strerror(errno));
    return true;
  }
  tcflush(m_line.m_nFd, TCIOFLUSH);
  m_line.m_strPeer = m_options.m_strTarget;
  return false;
}

bool CSimulator::OpenPty() {
  termios attributes{};
  if (BuildTermios(m_options.m_serial, attributes)) {
    std::fprintf(stderr, "lindrel-sim: unsupported line settings\n");
    return true;
  }
  char szName[256] = {};
  int nMaster = -1;
  if (openpty(&nMaster, &m_nPtySlaveFd, szName, &attributes, nullptr) != 0) {
    std::fprintf(stderr, "lindrel-sim: openpty: %s\n", std::strerror(errno));
    return true;
  }
  // Holding the slave end open keeps the master readable without errors while
  // no tester has the line open.
  m_line.m_nFd = nMaster;
  fcntl(nMaster, F_SETFL, fcntl(nMaster, F_GETFL) | O_NONBLOCK);
  fcntl(nMaster, F_SETFD, FD_CLOEXEC);
  fcntl(m_nPtySlaveFd, F_SETFD, FD_CLOEXEC);
  m_strPtyName = szName;
  m_line.m_strPeer = m_strPtyName;
  const char* pszLink = m_options.m_strTarget.c_str();
  struct stat info {};
  if (lstat(pszLink, &info) == 0) {
    // A link left by an earlier run is replaced; anything else is not ours.
    if (!S_ISLNK(info.st_mode)) {
      std::fprintf(stderr, "lindrel-sim: %s exists and is not a symbolic link\n", pszLink);
      return true;
    }
    unlink(pszLink);
  }
  if (symlink(szName, pszLink) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot link %s: %s\n", pszLink, std::strerror(errno));
    return true;
  }
  m_bLinkCreated = true;
  return false;
}

bool CSimulator::OpenListener() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_options.m_nPort);
  if (inet_pton(AF_INET, m_options.m_strHost.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "lindrel-sim: bad IPv4 address %s\n", m_options.m_strHost.c_str());
    return true;
  }
  m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_nListenFd < 0) return true;
  const int nOn = 1;
  setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  if (bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_nListenFd, 5) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot listen on %s:%u: %s\n", m_options.m_strHost.c_str(),
                 static_cast<unsigned>(m_options.m_nPort), std::strerror(errno));
    return true;
  }
  socklen_t nSize = sizeof address;
  getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nSize);
  m_options.m_nPort = ntohs(address.sin_port);
  return false;
}

void CSimulator::StartDial() {
  m_nRedialAtMs = 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_options.m_nPort);
  inet_pton(AF_INET, m_options.m_strHost.c_str(), &address.sin_addr);
  m_nDialFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_nDialFd >= 0 &&
      (connect(m_nDialFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)) {
    return;  // FinishDial when the socket turns writable
  }
  if (m_nDialFd >= 0) close(m_nDialFd);
  m_nDialFd = -1;
  m_nRedialAtMs = NowMs() + kRedialMs;
}

void CSimulator::FinishDial() {
  int nError = 0;
  socklen_t nSize = sizeof nError;
  if (getsockopt(m_nDialFd, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0 || nError != 0) {
    close(m_nDialFd);
    m_nDialFd = -1;
    m_nRedialAtMs = NowMs() + kRedialMs;
    return;
  }
  const int nOn = 1;
  setsockopt(m_nDialFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  CStream stream;
  stream.m_nFd = m_nDialFd;
  stream.m_strPeer = m_options.m_strTarget;
  m_nDialFd = -1;
  m_vecConnections.push_back(std::move(stream));
  Notice("connected to %s", m_options.m_strTarget.c_str());
}

void CSimulator::AcceptConnection() {
  sockaddr_in peer{};
  socklen_t nSize = sizeof peer;
  const int nFd = accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&peer), &nSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nFd < 0) return;
  const int nOn = 1;
  setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  char szPeer[64] = {};
  inet_ntop(AF_INET, &peer.sin_addr, szPeer, sizeof szPeer);
  CStream stream;
  stream.m_nFd = nFd;
  stream.m_strPeer = std::string(szPeer) + ":" + std::to_string(ntohs(peer.sin_port));
  Notice("connection from %s", stream.m_strPeer.c_str());
  m_vecConnections.push_back(std::move(stream));
}

void CSimulator::CloseConnection(size_t nIndex) {
  Notice("connection to %s closed", m_vecConnections[nIndex].m_strPeer.c_str());
  close(m_vecConnections[nIndex].m_nFd);
  m_vecConnections.erase(m_vecConnections.begin() + static_cast<std::ptrdiff_t>(nIndex));
  if (m_options.m_eChannel == EChannel::kTcpConnect) m_nRedialAtMs = NowMs() + kRedialMs;
}

void CSimulator::Reply(CStream& stream, const uint8_t* pReply, size_t nLength) {
  if (stream.m_vecOutput.size() + stream.m_queDelayed.size() * kMaxTcpFrame > kMaxPendingOutput) {
    Notice("%s does not read; answer dropped", stream.m_strPeer.c_str());
    return;
  }
  if (m_options.m_faults.m_nDelayMs == 0) {
    DumpFrame("<-", pReply, nLength);
    stream.m_vecOutput.insert(stream.m_vecOutput.end(), pReply, pReply + nLength);
    return;
  }
  CDelayedReply delayed;
  delayed.m_nDueMs = NowMs() + m_options.m_faults.m_nDelayMs;
  delayed.m_vecBytes.assign(pReply, pReply + nLength);
  stream.m_queDelayed.push_back(std::move(delayed));
}

void CSimulator::ReleaseDue(CStream& stream, uint64_t nNowMs) {
  while (!stream.m_queDelayed.empty() && stream.m_queDelayed.front().m_nDueMs <= nNowMs) {
    const std::vector<uint8_t>& bytes = stream.m_queDelayed.front().m_vecBytes;
    DumpFrame("<-", bytes.data(), bytes.size());
    stream.m_vecOutput.insert(stream.m_vecOutput.end(), bytes.begin(), bytes.end());
    stream.m_queDelayed.pop_front();
  }
}

bool CSimulator::Flush(CStream& stream) {
  while (!stream.m_vecOutput.empty()) {
    const ssize_t nWritten = write(stream.m_nFd, stream.m_vecOutput.data(), stream.m_vecOutput.size());
    if (nWritten < 0) return errno != EAGAIN && errno != EINTR;
    stream.m_vecOutput.erase(stream.m_vecOutput.begin(), stream.m_vecOutput.begin() + nWritten);
  }
  return false;
}

bool CSimulator::ServeStream(CStream& stream) {
  uint8_t arrChunk[kReadChunk];
  const ssize_t nRead = read(stream.m_nFd, arrChunk, sizeof arrChunk);
  if (nRead == 0) return true;
  if (nRead < 0) return errno != EAGAIN && errno != EINTR;
  stream.m_vecInput.insert(stream.m_vecInput.end(), arrChunk, arrChunk + nRead);
  uint8_t arrReply[kMaxTcpFrame];
  const ETransport eTransport = m_options.m_eTcpTransport;
  for (;;) {
    const SStreamRequest next = NextStreamRequest(eTransport, stream.m_vecInput);
    if (next.nSkip > 0) {
      DumpFrame("?? dropped", stream.m_vecInput.data(), next.nSkip);
      stream.m_vecInput.erase(stream.m_vecInput.begin(),
                              stream.m_vecInput.begin() + static_cast<std::ptrdiff_t>(next.nSkip));
    }
    if (next.eKind == EFrameScan::kIncomplete) break;
    if (next.eKind == EFrameScan::kGarbage) {
      Notice("%s sent a malformed header", stream.m_strPeer.c_str());
      return true;
    }
    const std::span<const uint8_t> input(stream.m_vecInput);
    DumpFrame("->", stream.m_vecInput.data(), next.nLength);
    const uint32_t nElapsedMs = static_cast<uint32_t>(NowMs() - m_nStartMs);
    const size_t nReply = m_engine.HandleRequest(eTransport, input.first(next.nLength), arrReply, nElapsedMs);
    stream.m_vecInput.erase(stream.m_vecInput.begin(),
                            stream.m_vecInput.begin() + static_cast<std::ptrdiff_t>(next.nLength));
    if (nReply != 0) {
      Reply(stream, arrReply, nReply);
    } else {
      DumpFrame("<- (no answer)", nullptr, 0);
    }
  }
  return Flush(stream);
}

bool CSimulator::ServeLine(uint64_t nNowUs, bool bReadable) {
  CRtuFrame ended;
  if (FeedRtuBytes(m_framer, {}, nNowUs, ended)) TakeLineFrame(ended, nNowUs);
  while (bReadable) {
    uint8_t arrChunk[kReadChunk];
    const ssize_t nRead = read(m_line.m_nFd, arrChunk, sizeof arrChunk);
    if (nRead < 0) return errno != EAGAIN && errno != EINTR;
    if (nRead == 0) return true;
    const uint64_t nArrivedUs = NowUs();
    if (FeedRtuBytes(m_framer, std::span(arrChunk, static_cast<size_t>(nRead)), nArrivedUs, ended)) {
      TakeLineFrame(ended, nArrivedUs);
    }
    if (static_cast<size_t>(nRead) < sizeof arrChunk) break;
  }
  return SendDueBytes(NowUs());
}

void CSimulator::TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs) {
  if (!frame.IsValid()) {
    DumpFrame("?? dropped", frame.m_arrBytes.data(), frame.m_nLength);
    return;
  }
  DumpFrame("->", frame.m_arrBytes.data(), frame.m_nLength);
  // Half duplex: while the module is answering it is not listening.
  if (m_lineReply.IsPending() && !m_options.m_pacing.m_bFullDuplex) {
    DumpFrame("?? busy answering, dropped", nullptr, 0);
    return;
  }
  uint8_t arrReply[kMaxTcpFrame];
  const uint32_t nElapsedMs = static_cast<uint32_t>(NowMs() - m_nStartMs);
  const size_t nReply = m_engine.HandleRequest(ETransport::kRtu, frame.Bytes(), arrReply, nElapsedMs);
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
  ScheduleReply(m_options.m_pacing, nStartUs, ++m_nLineReplies, dueUs);
  m_lineReply.Queue({arrReply, nReply}, dueUs);
}

bool CSimulator::SendDueBytes(uint64_t nNowUs) {
  CLineReply& reply = m_lineReply;
  const size_t nDue = reply.DueCount(nNowUs);
  if (nDue == 0) return false;
  const ssize_t nWritten = write(m_line.m_nFd, reply.m_vecBytes.data() + reply.m_nSent, nDue);
  if (nWritten < 0 && errno != EAGAIN && errno != EINTR) return true;
  if (nWritten < 0 && errno == EAGAIN) {
    // Nobody reads the line: the answer is lost rather than the module stuck.
    Notice("%s does not read; answer dropped", m_line.m_strPeer.c_str());
    reply.m_nSent = reply.m_vecBytes.size();
    return false;
  }
  // Measured after the write: what the master sees is when the bytes left.
  if (nWritten > 0) reply.NoteWritten(static_cast<size_t>(nWritten), NowUs());
  return false;
}

void CSimulator::ReportLateness() const {
  if (m_line.m_nFd < 0) return;
  std::printf("lindrel-sim: answers %u, bytes late %llu, latest by %llu us\n", m_nLineReplies,
              static_cast<unsigned long long>(m_lineReply.m_nLateBytes),
              static_cast<unsigned long long>(m_lineReply.m_nWorstLateUs));
  std::fflush(stdout);
}

void CSimulator::ClearStaleExclusive() {
  int nExclusive = 0;
  if (m_nPtySlaveFd < 0 || ioctl(m_nPtySlaveFd, TIOCGEXCL, &nExclusive) != 0 || !nExclusive) return;
  // A tester takes an exclusive lock with the flag and withdraws the flag when
  // it closes. The flag belongs to the pty, which lives as long as we hold it,
  // so a tester that was killed leaves it set and bars every later open. The
  // lock went with the tester's descriptor: when we can take it, nobody holds
  // the line and the flag is stale.
  if (flock(m_nPtySlaveFd, LOCK_EX | LOCK_NB) != 0) return;
  ioctl(m_nPtySlaveFd, TIOCNXCL);
  flock(m_nPtySlaveFd, LOCK_UN);
  Notice("%s: cleared the exclusive flag its last client left", m_strPtyName.c_str());
}

int CSimulator::Run() {
  if (OpenSignals()) {
    std::fprintf(stderr, "lindrel-sim: cannot set up signal handling\n");
    return 1;
  }
  switch (m_options.m_eChannel) {
    case EChannel::kRtu:
      if (OpenSerial()) return 1;
      std::printf("lindrel-sim: serial line %s ready\n", m_options.m_strTarget.c_str());
      break;
    case EChannel::kPty:
      if (OpenPty()) return 1;
      std::printf("lindrel-sim: pty %s linked at %s\n", m_strPtyName.c_str(), m_options.m_strTarget.c_str());
      break;
    case EChannel::kTcpListen:
      if (OpenListener()) return 1;
      std::printf("lindrel-sim: listening on %s:%u\n", m_options.m_strHost.c_str(),
                  static_cast<unsigned>(m_options.m_nPort));
      break;
    case EChannel::kTcpConnect:
      std::printf("lindrel-sim: dialing %s\n", m_options.m_strTarget.c_str());
      StartDial();
      break;
    case EChannel::kNone:
      return 1;
  }
  std::fflush(stdout);

  const bool bLine = m_line.m_nFd >= 0;
  // Answers are paced to microseconds; the default timer slack of 50 us would
  // blur the character times of the fast baud rates.
  if (bLine) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<pollfd> vecPoll;
  for (;;) {
    const uint64_t nNowMs = NowMs();
    if (m_options.m_eChannel == EChannel::kTcpConnect && m_nDialFd < 0 && m_vecConnections.empty() &&
        nNowMs >= m_nRedialAtMs) {
      StartDial();
    }
    // The earliest moment something is due without any descriptor waking us.
    uint64_t nWakeUs = UINT64_MAX;
    if (m_options.m_eChannel == EChannel::kTcpConnect && m_nDialFd < 0 && m_vecConnections.empty()) {
      nWakeUs = m_nRedialAtMs * 1000u;
    }
    auto planStream = [&](CStream& stream) {
      ReleaseDue(stream, nNowMs);
      if (!stream.m_queDelayed.empty()) nWakeUs = std::min(nWakeUs, stream.m_queDelayed.front().m_nDueMs * 1000u);
      const short nEvents = static_cast<short>(POLLIN | (stream.m_vecOutput.empty() ? 0 : POLLOUT));
      vecPoll.push_back(pollfd{stream.m_nFd, nEvents, 0});
    };

    vecPoll.clear();
    vecPoll.push_back(pollfd{m_nSignalFd, POLLIN, 0});
    if (bLine) {
      if (ServeLine(NowUs(), false)) {
        std::fprintf(stderr, "lindrel-sim: the line failed: %s\n", std::strerror(errno));
        return 1;
      }
      nWakeUs = std::min(nWakeUs, RtuFrameDeadlineUs(m_framer));
      if (m_nPtySlaveFd >= 0) {
        const uint64_t nNowUs = NowUs();
        if (nNowUs >= m_nExclusiveCheckUs) {
          ClearStaleExclusive();
          m_nExclusiveCheckUs = nNowUs + kExclusiveCheckUs;
        }
        nWakeUs = std::min(nWakeUs, m_nExclusiveCheckUs);
      }
      if (m_lineReply.IsPending()) nWakeUs = std::min(nWakeUs, m_lineReply.m_vecDueUs[m_lineReply.m_nSent]);
      vecPoll.push_back(pollfd{m_line.m_nFd, POLLIN, 0});
    }
    for (CStream& stream : m_vecConnections) planStream(stream);
    const size_t nFirstConnection = bLine ? 2 : 1;
    const size_t nFixed = vecPoll.size();
    if (m_nListenFd >= 0 && m_vecConnections.size() < kMaxConnections)
      vecPoll.push_back(pollfd{m_nListenFd, POLLIN, 0});
    if (m_nDialFd >= 0) vecPoll.push_back(pollfd{m_nDialFd, POLLOUT, 0});

    // Deadlines are absolute; the wait is recomputed from the clock each time
    // round, so that a wake-up early or late does not shift what follows.
    const uint64_t nBeforeUs = NowUs();
    const uint64_t nWaitUs = nWakeUs == UINT64_MAX ? 0 : (nWakeUs > nBeforeUs ? nWakeUs - nBeforeUs : 0);
    const timespec wait{static_cast<time_t>(nWaitUs / 1000000u), static_cast<long>(nWaitUs % 1000000u) * 1000L};
    if (ppoll(vecPoll.data(), vecPoll.size(), nWakeUs == UINT64_MAX ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "lindrel-sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (vecPoll[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(m_nSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Notice("%s, stopping", strsignal(static_cast<int>(info.ssi_signo)));
        ReportLateness();
        return 0;
      }
    }
    if (bLine) {
      const short nEvents = vecPoll[1].revents;
      if (ServeLine(NowUs(), (nEvents & (POLLIN | POLLERR | POLLHUP)) != 0)) {
        std::fprintf(stderr, "lindrel-sim: the line failed: %s\n", std::strerror(errno));
        return 1;
      }
    }
    // Backwards, so that closing one does not shift the ones still to visit.
    for (size_t i = m_vecConnections.size(); i-- > 0;) {
      CStream& stream = m_vecConnections[i];
      const short nEvents = vecPoll[nFirstConnection + i].revents;
      bool bClosed = false;
      if ((nEvents & (POLLIN | POLLERR | POLLHUP)) != 0) bClosed = ServeStream(stream);
      if (!bClosed && !stream.m_vecOutput.empty()) bClosed = Flush(stream);
      if (bClosed) CloseConnection(i);
    }
    for (size_t i = nFixed; i < vecPoll.size(); ++i) {
      if (vecPoll[i].revents == 0) continue;
      if (vecPoll[i].fd == m_nListenFd) AcceptConnection();
      if (vecPoll[i].fd == m_nDialFd) FinishDial();
    }
  }
}

}  // namespace

int RunSimulator(const CSimOptions& options) {
  CSimulator simulator(options);
  return simulator.Run();
}
