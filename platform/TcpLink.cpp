#include "TcpLink.h"

#include <atomic>

#include "Clock.h"
#include "Ipv4.h"
#include "SocketSystem.h"

namespace {

std::atomic<int> g_nSocketLibraryUsers{0};

void CloseFd(int& fd) {
  if (fd < 0) return;
  CloseSocket(fd);
  fd = -1;
}

}  // namespace

int SocketLibraryBalance() { return g_nSocketLibraryUsers.load(); }

bool CTcpLink::StartSocketLibrary() {
  if (m_bLibraryHeld) return false;
  if (StartSocketSystem()) return true;
  g_nSocketLibraryUsers.fetch_add(1);
  m_bLibraryHeld = true;
  return false;
}

bool CTcpLink::Create() {
  CloseFd(m_fd);
  m_held.Drop();
  m_fd = OpenStreamSocket();
  return m_fd < 0;
}

bool CTcpLink::SetTimeouts(uint32_t nMilliseconds) {
  if (m_fd < 0 && m_fdListen < 0) return true;
  // Kept by the link rather than set as the socket's time-outs: the sockets
  // never block, so the waits that honour the time-outs are our own.
  m_nSendTimeoutMs = nMilliseconds;
  m_bTimeoutsSet = true;
  return false;
}

bool CTcpLink::Connect(uint32_t dwAddress, uint16_t nPort, uint32_t nWaitMs) {
  if (m_fd < 0) return true;
  // Begun without blocking, so that the wait below, not the system's retries
  // (minutes of them), decides how long an absent module may take.
  const ESocketIo begun = BeginConnect(m_fd, dwAddress, nPort);
  if (begun == ESocketIo::kFailed) return true;
  if (begun == ESocketIo::kWouldBlock && !WaitSocket(m_fd, ESocketWait::kWritable, MonotonicMs() + nWaitMs))
    return true;
  // Ready also means "failed"; only a connection without a pending error and
  // with a peer is established.
  return !ConnectionEstablished(m_fd);
}

bool CTcpLink::CreateListener() {
  CloseFd(m_fdListen);
  m_fdListen = OpenStreamSocket();
  if (m_fdListen < 0) return true;
  SetListenerPortRules(m_fdListen);
  return false;
}

bool CTcpLink::Listen(uint16_t nPort, int nBacklog) {
  if (m_fdListen < 0) return true;
  return BindAndListen(m_fdListen, nPort, nBacklog);
}

uint16_t CTcpLink::ListeningPort() const {
  if (m_fdListen < 0) return 0;
  return SocketLocalPort(m_fdListen);
}

bool CTcpLink::WaitForConnection(uint32_t nWaitMs) {
  if (m_fdListen < 0) return true;
  return !WaitSocket(m_fdListen, ESocketWait::kIncoming, MonotonicMs() + nWaitMs);
}

bool CTcpLink::Accept(std::string& strPeer) {
  if (m_fdListen < 0) return true;
  // The listener does not block, so a connection that went away after the
  // wait reported it fails here instead of blocking until the next one.
  uint32_t dwPeer = 0;
  const int fd = AcceptConnection(m_fdListen, dwPeer);
  if (fd < 0) return true;
  strPeer = FormatIPv4(dwPeer);
  CloseFd(m_fd);
  m_held.Drop();
  m_fd = fd;
  return false;
}

size_t CTcpLink::Send(const uint8_t* pData, size_t nLength) {
  if (m_fd < 0 || !pData || nLength == 0) return 0;
  const int64_t deadline = MonotonicMs() + (m_bTimeoutsSet ? m_nSendTimeoutMs : 0);
  size_t nSent = 0;
  while (nSent < nLength) {
    size_t n = 0;
    const ESocketIo io = SendSome(m_fd, pData + nSent, nLength - nSent, n);
    if (io == ESocketIo::kDone) {
      nSent += n;
      continue;
    }
    if (io == ESocketIo::kFailed) break;
    if (!WaitSocket(m_fd, ESocketWait::kWritable, deadline)) break;
  }
  return nSent;
}

size_t CTcpLink::DrainSystemInput() {
  // Only what is there now: a module that sends without pause must not keep
  // us here.
  const size_t nWaiting = SocketBytesWaiting(m_fd);
  size_t nDropped = 0;
  uint8_t scratch[4096];
  while (nDropped < nWaiting) {
    size_t nWant = nWaiting - nDropped;
    if (nWant > sizeof scratch) nWant = sizeof scratch;
    size_t n = 0;
    if (ReceiveSome(m_fd, scratch, nWant, n) != ESocketIo::kDone) break;
    nDropped += n;
  }
  return nDropped;
}

CLink::ERead CTcpLink::ReadSome(uint8_t* pBuffer, size_t nMax, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0) return ERead::kEnd;
  if (m_held.Any()) {
    nRead = m_held.Take(pBuffer, nMax);
    return ERead::kBytes;
  }
  // As much as is there, whatever the rule asked for: the rest is handed out
  // from the link's buffer without another call.
  size_t n = 0;
  switch (ReceiveSome(m_fd, m_held.Room(), CHeldInput::Capacity(), n)) {
    case ESocketIo::kDone:
      m_held.Filled(n);
      nRead = m_held.Take(pBuffer, nMax);
      return ERead::kBytes;
    case ESocketIo::kWouldBlock:
      return ERead::kNothingYet;
    case ESocketIo::kFailed:
      break;
  }
  // The module closed the connection, or it is broken.
  return ERead::kEnd;
}

bool CTcpLink::WaitReadable(int64_t deadlineMs) {
  // Bytes the link holds are there already, and must not wait for more.
  if (m_held.Any()) return true;
  return WaitSocket(m_fd, ESocketWait::kReadable, deadlineMs);
}

void CTcpLink::Close() {
  // The connection goes before its listener, so a module waiting in the
  // listen queue never gets taken by a close in between.
  CloseFd(m_fd);
  CloseFd(m_fdListen);
  m_held.Drop();
  m_bTimeoutsSet = false;
  if (m_bLibraryHeld) {
    m_bLibraryHeld = false;
    g_nSocketLibraryUsers.fetch_sub(1);
    ReleaseSocketSystem();
  }
}
