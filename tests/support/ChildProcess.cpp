/*
 * Runs a program as a child with its standard input and output on pipes, and reads its output line
 * by line under time-outs. Start comes first; the bool methods return true on failure, false on
 * success. Output read beyond one line waits in m_strPending for the next read. WaitExit reaps the
 * child, and the destructor kills and reaps one that is still held.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

CChildProcess::~CChildProcess() {
  if (m_nPid > 0) {
    kill(m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  if (m_nStdinFd >= 0) close(m_nStdinFd);
  if (m_nStdoutFd >= 0) close(m_nStdoutFd);
}

bool CChildProcess::Start(const std::vector<std::string>& vecArgs) {
  int arrIn[2];
  int arrOut[2];
  if (vecArgs.empty() || pipe2(arrIn, O_CLOEXEC) != 0) return true;
  if (pipe2(arrOut, O_CLOEXEC) != 0) {
    close(arrIn[0]);
    close(arrIn[1]);
    return true;
  }
  std::vector<char*> vecArgv;
  for (const std::string& strArg : vecArgs) vecArgv.push_back(const_cast<char*>(strArg.c_str()));
  vecArgv.push_back(nullptr);
  const pid_t nParent = getpid();
  m_nPid = fork();
  if (m_nPid == 0) {
    // The kernel kills the child when its parent dies. A parent already gone before this call
    // sends no signal, so the parent's pid is compared afterwards.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != nParent) _exit(127);
    // The copies made by dup2 lack O_CLOEXEC, so only descriptors 0 and 1 of these pipes survive
    // execv.
    dup2(arrIn[0], 0);
    dup2(arrOut[1], 1);
    execv(vecArgv[0], vecArgv.data());
    // A failed execv shows up as exit status 127 in WaitExit, not as a failure of Start.
    _exit(127);
  }
  close(arrIn[0]);
  // While the parent held this write end, read would never report the end of the child's output.
  close(arrOut[1]);
  m_nStdinFd = arrIn[1];
  m_nStdoutFd = arrOut[0];
  return m_nPid < 0;
}

bool CChildProcess::ReadLine(std::string& strLine, int nTimeoutMs) {
  const long long nDeadline = NowMs() + nTimeoutMs;
  for (;;) {
    // Buffered lines are served before the clock is checked, even with a time-out of 0. On a
    // time-out, a partial line stays buffered.
    const size_t nBreak = m_strPending.find('\n');
    if (nBreak != std::string::npos) {
      strLine = m_strPending.substr(0, nBreak);
      m_strPending.erase(0, nBreak + 1);
      return false;
    }
    const long long nLeft = nDeadline - NowMs();
    if (nLeft <= 0 || m_nStdoutFd < 0) return true;
    pollfd wait{m_nStdoutFd, POLLIN, 0};
    const int nReady = poll(&wait, 1, static_cast<int>(nLeft));
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) return true;
    char arrChunk[1024];
    const ssize_t nRead = read(m_nStdoutFd, arrChunk, sizeof arrChunk);
    if (nRead <= 0) return true;
    m_strPending.append(arrChunk, static_cast<size_t>(nRead));
  }
}

bool CChildProcess::ReadLineContaining(const std::string& strNeedle, std::string& strLine, int nTimeoutMs) {
  const long long nDeadline = NowMs() + nTimeoutMs;
  for (;;) {
    // One deadline covers all lines read; those without strNeedle are consumed and lost.
    const long long nLeft = nDeadline - NowMs();
    if (nLeft <= 0 || ReadLine(strLine, static_cast<int>(nLeft))) return true;
    if (strLine.find(strNeedle) != std::string::npos) return false;
  }
}

bool CChildProcess::Signal(int nSignal) const { return m_nPid <= 0 || kill(m_nPid, nSignal) != 0; }

void CChildProcess::CloseStdin() {
  if (m_nStdinFd >= 0) close(m_nStdinFd);
  m_nStdinFd = -1;
}

bool CChildProcess::WaitExit(int nTimeoutMs, int& nStatus) {
  if (m_nPid <= 0) return true;
  // The pidfd turns readable when the child exits, so the wait is bounded
  // without stepping.
  const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, m_nPid, 0));
  if (nPidFd < 0) return true;
  pollfd wait{nPidFd, POLLIN, 0};
  const int nReady = poll(&wait, 1, nTimeoutMs);
  close(nPidFd);
  if (nReady != 1) return true;
  if (waitpid(m_nPid, &nStatus, 0) != m_nPid) return true;
  // Once reaped, the pid may be reused, so the destructor and Signal must not act on it.
  m_nPid = -1;
  return false;
}
