// A program started by a test: its stdout is read line by line with a
// deadline, its stdin stays open (closing it tells well-behaved helpers to
// end), and whatever is still running when the object goes is killed and
// reaped. The child is also killed if the test process dies first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CChildProcess {
 public:
  CChildProcess() = default;
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  ~CChildProcess();

  // Starts vecArgs[0] with the given arguments; stderr is shared with the
  // test. True on failure.
  bool Start(const std::vector<std::string>& vecArgs);
  // The next line of stdout without its line break; true when none came within
  // nTimeoutMs or stdout ended.
  bool ReadLine(std::string& strLine, int nTimeoutMs);
  // Reads lines until one contains strNeedle; true on timeout or end of output.
  bool ReadLineContaining(const std::string& strNeedle, std::string& strLine, int nTimeoutMs);
  bool Signal(int nSignal) const;
  void CloseStdin();
  // Waits for the exit; true on timeout. nStatus is the raw wait status.
  bool WaitExit(int nTimeoutMs, int& nStatus);
  pid_t Pid() const { return m_nPid; }

 private:
  pid_t m_nPid = -1;
  int m_nStdinFd = -1;
  int m_nStdoutFd = -1;
  std::string m_strPending;
};
