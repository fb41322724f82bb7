// lindrel-sim's channels on POSIX: one thread, one poll over the signal
// descriptor, the serial or pseudo-terminal line or the TCP sockets. What the
// module makes of the bytes is the session's; here they are only read,
// stamped and written.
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
#include <utility>
#include <vector>

#include "Clock.h"
#include "Ipv4.h"
#include "lindrel_sim_termios.h"

namespace {

constexpr size_t kReadChunk = 512;
// How often a pty's exclusive flag is looked at: no event tells us that a
// client has gone, and a tester started again takes longer than this.
constexpr uint64_t kExclusiveCheckUs = 100000;

uint64_t NowUs() { return static_cast<uint64_t>(MonotonicUs()); }

int FdOf(const CSimConnection& connection) { return static_cast<int>(connection.m_nHandle); }

sockaddr_in Ipv4Address(uint32_t dwHost, uint16_t nPort) {
  return sockaddr_in{.sin_family = AF_INET, .sin_port = htons(nPort), .sin_addr = {htonl(dwHost)}, .sin_zero = {}};
}

class CSimulator {
 public:
  explicit CSimulator(const CSimOptions& options) : m_session(options, NowUs()) {}
  ~CSimulator();

  int Run();

 private:
  const CSimOptions& Options() const { return m_session.Options(); }
  bool OpenSignals();
  // The channel of the options; true when it cannot be opened (said why).
  bool OpenChannel();
  bool OpenSerial();
  bool OpenPty();
  bool OpenListener();
  void AcceptConnection();
  void StartDial();
  void FinishDial();
  // Reads what is there, answers every complete request and writes what it
  // can; true when the stream has ended or failed.
  bool ServeConnection(CSimConnection& connection);
  // Writes what waits for the master; true when the connection failed.
  bool Flush(CSimConnection& connection);
  void CloseConnection(size_t nIndex);
  // Reads what the serial line has, stamped with its arrival time, and acts on
  // a frame that a silence ended; true when the line failed.
  bool ServeLine(bool bReadable);
  // Writes the answer bytes that are due; true when the line failed.
  bool SendDueBytes();
  // Withdraws an exclusive flag on the pty that no open client holds.
  void ClearStaleExclusive();

  CSimSession m_session;
  int m_nSignalFd = -1;
  int m_nListenFd = -1;
  int m_nLineFd = -1;  // --rtu and --pty
  int m_nPtySlaveFd = -1;
  int m_nDialFd = -1;  // a connection attempt in progress
  bool m_bLinkCreated = false;
  std::string m_strPtyName;
  uint64_t m_nExclusiveCheckUs = 0;  // when to look at the pty's exclusive flag next
};

CSimulator::~CSimulator() {
  for (const CSimConnection& connection : m_session.Connections()) close(FdOf(connection));
  if (m_nLineFd >= 0) close(m_nLineFd);
  if (m_nPtySlaveFd >= 0) close(m_nPtySlaveFd);
  if (m_nListenFd >= 0) close(m_nListenFd);
  if (m_nDialFd >= 0) close(m_nDialFd);
  if (m_nSignalFd >= 0) close(m_nSignalFd);
  if (m_bLinkCreated) {
    // Only our own link goes: another run may have taken the name meanwhile.
    char szTarget[256] = {};
    const ssize_t nLength = readlink(Options().m_strTarget.c_str(), szTarget, sizeof szTarget - 1);
    if (nLength > 0 && m_strPtyName == szTarget) unlink(Options().m_strTarget.c_str());
  }
}

bool CSimulator::OpenSignals() {
  // The signals arrive as a descriptor, so that the one poll also waits for
  // them and nothing runs in a handler.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return true;
  // A master that closes while we write must not end us.
  signal(SIGPIPE, SIG_IGN);
  m_nSignalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  return m_nSignalFd < 0;
}

bool CSimulator::OpenSerial() {
  termios attributes{};
  if (BuildTermios(Options().m_serial, attributes)) {
    std::fprintf(stderr, "lindrel-sim: unsupported line settings\n");
    return true;
  }
  const char* pszDevice = Options().m_strTarget.c_str();
  // Non-blocking, so that a read takes what has come and the poll does the
  // waiting; never our controlling terminal.
  m_nLineFd = open(pszDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_nLineFd < 0) {
    std::fprintf(stderr, "lindrel-sim: cannot open %s: %s\n", pszDevice, std::strerror(errno));
    return true;
  }
  // The line's format; then whatever the port held from before is dropped.
  if (tcsetattr(m_nLineFd, TCSANOW, &attributes) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot set up %s: %s\n", pszDevice, std::strerror(errno));
    return true;
  }
  tcflush(m_nLineFd, TCIOFLUSH);
  m_session.LineOpened(Options().m_strTarget);
  return false;
}

bool CSimulator::OpenPty() {
  termios attributes{};
  if (BuildTermios(Options().m_serial, attributes)) {
    std::fprintf(stderr, "lindrel-sim: unsupported line settings\n");
    return true;
  }
  char szName[256] = {};
  int nMaster = -1;
  // A new pseudo-terminal in the line's format: the tester opens its slave
  // end as it would a serial device.
  if (openpty(&nMaster, &m_nPtySlaveFd, szName, &attributes, nullptr) != 0) {
    std::fprintf(stderr, "lindrel-sim: openpty: %s\n", std::strerror(errno));
    return true;
  }
  // Holding the slave end open keeps the master readable without errors while
  // no tester has the line open.
  m_nLineFd = nMaster;
  // Non-blocking and not inherited, as every other descriptor here.
  fcntl(nMaster, F_SETFL, fcntl(nMaster, F_GETFL) | O_NONBLOCK);
  fcntl(nMaster, F_SETFD, FD_CLOEXEC);
  fcntl(m_nPtySlaveFd, F_SETFD, FD_CLOEXEC);
  m_strPtyName = szName;
  m_session.LineOpened(m_strPtyName);
  const char* pszLink = Options().m_strTarget.c_str();
  struct stat info {};
  // lstat: the link itself, not the pty an old link may still point at.
  if (lstat(pszLink, &info) == 0) {
    // A link left by an earlier run is replaced; anything else is not ours.
    if (!S_ISLNK(info.st_mode)) {
      std::fprintf(stderr, "lindrel-sim: %s exists and is not a symbolic link\n", pszLink);
      return true;
    }
    unlink(pszLink);
  }
  // The tester is given a fixed name; the pty's own changes every run.
  if (symlink(szName, pszLink) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot link %s: %s\n", pszLink, std::strerror(errno));
    return true;
  }
  m_bLinkCreated = true;
  return false;
}

bool CSimulator::OpenListener() {
  // Not bound yet: the port is a request (0 for any) until getsockname.
  sockaddr_in address = Ipv4Address(Options().m_dwHost, Options().m_nPort);
  // Non-blocking: a master that gives up between poll and accept must not
  // hold the loop.
  m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_nListenFd < 0) return true;
  const int nOn = 1;
  // A port that an earlier run left in TIME_WAIT can be taken again at once.
  setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  if (bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_nListenFd, 5) != 0) {
    std::fprintf(stderr, "lindrel-sim: cannot listen on %s:%u: %s\n", Options().m_strHost.c_str(),
                 static_cast<unsigned>(Options().m_nPort), std::strerror(errno));
    return true;
  }
  // The port the system picked for port 0, for the ready line.
  socklen_t nSize = sizeof address;
  getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nSize);
  m_session.SetPort(ntohs(address.sin_port));
  return false;
}

void CSimulator::StartDial() {
  m_session.DialStarted();
  const sockaddr_in address = Ipv4Address(Options().m_dwHost, Options().m_nPort);
  // A connect in progress shows as the socket turning writable in the poll.
  m_nDialFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_nDialFd >= 0 &&
      (connect(m_nDialFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)) {
    return;  // FinishDial when the socket turns writable
  }
  if (m_nDialFd >= 0) close(m_nDialFd);
  m_nDialFd = -1;
  m_session.DialFailed(NowUs());
}

void CSimulator::FinishDial() {
  int nError = 0;
  socklen_t nSize = sizeof nError;
  // How the attempt ended: refused or timed out shows here, not in connect.
  if (getsockopt(m_nDialFd, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0 || nError != 0) {
    close(m_nDialFd);
    m_nDialFd = -1;
    m_session.DialFailed(NowUs());
    return;
  }
  const int nOn = 1;
  // Answers are small and go out at once, not held back to be joined.
  setsockopt(m_nDialFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  m_session.Dialed(std::exchange(m_nDialFd, -1));
}

void CSimulator::AcceptConnection() {
  sockaddr_in peer{};
  socklen_t nSize = sizeof peer;
  // Non-blocking and not inherited from the start, as the listener.
  const int nFd = accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&peer), &nSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nFd < 0) return;
  const int nOn = 1;
  // Answers are small and go out at once, not held back to be joined.
  setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  m_session.Accepted(nFd, FormatIPv4(ntohl(peer.sin_addr.s_addr)) + ":" + std::to_string(ntohs(peer.sin_port)));
}

bool CSimulator::Flush(CSimConnection& connection) {
  while (!connection.m_vecOutput.empty()) {
    // Non-blocking: what the socket cannot take now waits for POLLOUT.
    const ssize_t nWritten = write(FdOf(connection), connection.m_vecOutput.data(), connection.m_vecOutput.size());
    if (nWritten < 0) return errno != EAGAIN && errno != EINTR;
    connection.Sent(static_cast<size_t>(nWritten));
  }
  return false;
}

bool CSimulator::ServeConnection(CSimConnection& connection) {
  uint8_t arrChunk[kReadChunk];
  // Whatever the connection holds, up to a chunk; the poll said it is there.
  const ssize_t nRead = read(FdOf(connection), arrChunk, sizeof arrChunk);
  if (nRead == 0) return true;
  if (nRead < 0 && errno != EAGAIN && errno != EINTR) return true;
  if (nRead > 0 && m_session.TakeTcpBytes(connection, std::span(arrChunk, static_cast<size_t>(nRead)), NowUs())) {
    return true;
  }
  return Flush(connection);
}

void CSimulator::CloseConnection(size_t nIndex) {
  close(FdOf(m_session.Connections()[nIndex]));
  m_session.Closed(nIndex, NowUs());
}

bool CSimulator::ServeLine(bool bReadable) {
  m_session.TakeLineBytes({}, NowUs());
  while (bReadable) {
    uint8_t arrChunk[kReadChunk];
    // Non-blocking: takes what has come and says so when nothing has.
    const ssize_t nRead = read(m_nLineFd, arrChunk, sizeof arrChunk);
    if (nRead < 0) return errno != EAGAIN && errno != EINTR;
    if (nRead == 0) return true;
    m_session.TakeLineBytes(std::span(arrChunk, static_cast<size_t>(nRead)), NowUs());
    if (static_cast<size_t>(nRead) < sizeof arrChunk) break;
  }
  return SendDueBytes();
}

bool CSimulator::SendDueBytes() {
  const std::span<const uint8_t> due = m_session.DueLineBytes(NowUs());
  if (due.empty()) return false;
  // Non-blocking: a line nobody reads fills up instead of stopping us.
  const ssize_t nWritten = write(m_nLineFd, due.data(), due.size());
  if (nWritten < 0 && errno != EAGAIN && errno != EINTR) return true;
  if (nWritten < 0 && errno == EAGAIN) {
    m_session.LineNotRead();
    return false;
  }
  // Measured after the write: what the master sees is when the bytes left.
  if (nWritten > 0) m_session.LineWritten(static_cast<size_t>(nWritten), NowUs());
  return false;
}

void CSimulator::ClearStaleExclusive() {
  int nExclusive = 0;
  // Whether a tester set the pty's exclusive flag (TIOCEXCL).
  if (m_nPtySlaveFd < 0 || ioctl(m_nPtySlaveFd, TIOCGEXCL, &nExclusive) != 0 || !nExclusive) return;
  // A tester takes an exclusive lock with the flag and withdraws the flag when
  // it closes. The flag belongs to the pty, which lives as long as we hold it,
  // so a tester that was killed leaves it set and bars every later open. The
  // lock went with the tester's descriptor: when we can take it, nobody holds
  // the line and the flag is stale.
  if (flock(m_nPtySlaveFd, LOCK_EX | LOCK_NB) != 0) return;
  ioctl(m_nPtySlaveFd, TIOCNXCL);
  flock(m_nPtySlaveFd, LOCK_UN);
  m_session.Notice("%s: cleared the exclusive flag its last client left", m_strPtyName.c_str());
}

bool CSimulator::OpenChannel() {
  switch (Options().m_eChannel) {
    case EChannel::kRtu:
      return OpenSerial();
    case EChannel::kPty:
      return OpenPty();
    case EChannel::kTcpListen:
      return OpenListener();
    case EChannel::kTcpConnect:
      StartDial();
      return false;
    case EChannel::kNone:
      break;
  }
  return true;
}

int CSimulator::Run() {
  if (OpenSignals()) {
    std::fprintf(stderr, "lindrel-sim: cannot set up signal handling\n");
    return 1;
  }
  if (OpenChannel()) return 1;
  m_session.AnnounceReady();

  const bool bLine = m_nLineFd >= 0;
  // Answers are paced to microseconds; the default timer slack of 50 us would
  // blur the character times of the fast baud rates.
  if (bLine) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<pollfd> vecPoll;
  std::vector<CSimConnection>& vecConnections = m_session.Connections();
  for (;;) {
    if (m_session.DialDue(NowUs())) StartDial();
    m_session.ReleaseDue(NowUs());

    vecPoll.clear();
    vecPoll.push_back(pollfd{m_nSignalFd, POLLIN, 0});
    // The earliest moment something is due without any descriptor waking us.
    uint64_t nExtraWakeUs = UINT64_MAX;
    if (bLine) {
      if (ServeLine(false)) {
        std::fprintf(stderr, "lindrel-sim: the line failed: %s\n", std::strerror(errno));
        return 1;
      }
      if (m_nPtySlaveFd >= 0) {
        const uint64_t nNowUs = NowUs();
        if (nNowUs >= m_nExclusiveCheckUs) {
          ClearStaleExclusive();
          m_nExclusiveCheckUs = nNowUs + kExclusiveCheckUs;
        }
        nExtraWakeUs = m_nExclusiveCheckUs;
      }
      vecPoll.push_back(pollfd{m_nLineFd, POLLIN, 0});
    }
    const uint64_t nWakeUs = std::min(m_session.NextWakeUs(), nExtraWakeUs);
    const size_t nFirstConnection = vecPoll.size();
    for (const CSimConnection& connection : vecConnections) {
      const short nEvents = static_cast<short>(POLLIN | (connection.m_vecOutput.empty() ? 0 : POLLOUT));
      vecPoll.push_back(pollfd{FdOf(connection), nEvents, 0});
    }
    const size_t nFixed = vecPoll.size();
    if (m_nListenFd >= 0 && m_session.CanAccept()) vecPoll.push_back(pollfd{m_nListenFd, POLLIN, 0});
    if (m_nDialFd >= 0) vecPoll.push_back(pollfd{m_nDialFd, POLLOUT, 0});

    // Deadlines are absolute; the wait is recomputed from the clock each time
    // round, so that a wake-up early or late does not shift what follows.
    const uint64_t nBeforeUs = NowUs();
    const uint64_t nWaitUs = nWakeUs == UINT64_MAX ? 0 : (nWakeUs > nBeforeUs ? nWakeUs - nBeforeUs : 0);
    const timespec wait{static_cast<time_t>(nWaitUs / 1000000u), static_cast<long>(nWaitUs % 1000000u) * 1000L};
    // ppoll: a timeout in nanoseconds, where poll knows only milliseconds.
    if (ppoll(vecPoll.data(), vecPoll.size(), nWakeUs == UINT64_MAX ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "lindrel-sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (vecPoll[0].revents != 0) {
      signalfd_siginfo info{};
      // Which signal came, for the notice.
      if (read(m_nSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        m_session.Notice("%s, stopping", strsignal(static_cast<int>(info.ssi_signo)));
        m_session.ReportLateness();
        return 0;
      }
    }
    if (bLine && ServeLine((vecPoll[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0)) {
      std::fprintf(stderr, "lindrel-sim: the line failed: %s\n", std::strerror(errno));
      return 1;
    }
    // Backwards, so that closing one does not shift the ones still to visit.
    for (size_t i = vecConnections.size(); i-- > 0;) {
      const bool bReadable = (vecPoll[nFirstConnection + i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      if (bReadable ? ServeConnection(vecConnections[i]) : Flush(vecConnections[i])) CloseConnection(i);
    }
    for (size_t i = nFixed; i < vecPoll.size(); ++i) {
      if (vecPoll[i].revents == 0) continue;
      if (vecPoll[i].fd == m_nListenFd) AcceptConnection();
      if (vecPoll[i].fd == m_nDialFd) FinishDial();
    }
  }
}

}  // namespace

bool RefusesLineSettings(const SSerialLineSettings& settings) {
  termios attributes{};
  return BuildTermios(settings, attributes);
}

int RunSimulator(const CSimOptions& options) {
  CSimulator simulator(options);
  return simulator.Run();
}
