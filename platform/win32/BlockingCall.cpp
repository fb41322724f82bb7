// Gates for synchronous calls that another thread may have to end, and the
// system's error texts.
#include <algorithm>
#include <mutex>

#include "Clock.h"
#include "WinApi.h"

namespace {

// One lock for every gate: a gate's state, and the list of live gates that a
// closing program goes through. A gate is entered a few times per exchange,
// by one thread, so it is never contended for long.
std::mutex& GateMutex() {
  static auto* pMutex = new std::mutex;
  return *pMutex;
}

std::vector<CBlockingCallGate*>& LiveGates() {
  static auto* pGates = new std::vector<CBlockingCallGate*>;
  return *pGates;
}

// Between Enter and the call itself the thread has no call to cancel yet;
// it is tried again, for at most this long, until the call has begun.
constexpr int64_t kCancelRetryMs = 200;

}  // namespace

std::string SystemErrorText(DWORD dwError) {
  wchar_t* pszText = nullptr;
  // The system allocates the text; in the user's language, as every other
  // program shows it.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, dwError, 0, reinterpret_cast<wchar_t*>(&pszText), 0, nullptr);
  std::wstring text(pszText ? pszText : L"", n);
  if (pszText) LocalFree(pszText);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return WideToCp936(text);
}

CBlockingCallGate::CBlockingCallGate() {
  std::lock_guard lock(GateMutex());
  LiveGates().push_back(this);
}

CBlockingCallGate::~CBlockingCallGate() {
  std::lock_guard lock(GateMutex());
  LiveGates().erase(std::remove(LiveGates().begin(), LiveGates().end(), this), LiveGates().end());
  if (m_hThread) CloseHandle(m_hThread);
}

bool CBlockingCallGate::Enter() {
  std::lock_guard lock(GateMutex());
  if (m_bShut || IsShutdownRequested()) return false;
  const DWORD dwThreadId = GetCurrentThreadId();
  if (!m_hThread || m_dwThreadId != dwThreadId) {
    if (m_hThread) CloseHandle(m_hThread);
    m_hThread = nullptr;
    // GetCurrentThread is a stand-in that means "the caller" on every thread;
    // the thread that cancels needs a real handle to this one.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_hThread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      m_hThread = nullptr;
    m_dwThreadId = dwThreadId;
  }
  m_bInCall = true;
  return true;
}

void CBlockingCallGate::Leave() {
  std::lock_guard lock(GateMutex());
  m_bInCall = false;
}

bool CBlockingCallGate::IsShut() const {
  std::lock_guard lock(GateMutex());
  return m_bShut;
}

void CBlockingCallGate::Reopen() {
  std::lock_guard lock(GateMutex());
  m_bShut = false;
}

void CBlockingCallGate::Shut() {
  {
    std::lock_guard lock(GateMutex());
    m_bShut = true;
  }
  CancelUnderWay(this);
}

void CBlockingCallGate::CancelUnderWay(CBlockingCallGate* pGate) {
  const int64_t giveUpMs = MonotonicMs() + kCancelRetryMs;
  for (;;) {
    {
      // The lock is let go between tries, so that a call that ends by itself
      // meanwhile can leave, and a gate that goes away is not touched.
      std::lock_guard lock(GateMutex());
      const auto& gates = LiveGates();
      if (std::find(gates.begin(), gates.end(), pGate) == gates.end()) return;
      if (!pGate->m_bInCall || !pGate->m_hThread) return;
      // Ends the synchronous I/O the thread is blocked in, from outside it.
      if (CancelSynchronousIo(pGate->m_hThread)) return;
      // Anything but "no I/O yet" (a system without the call): the call ends
      // by its own time-outs, or not at all, as it would have.
      if (GetLastError() != ERROR_NOT_FOUND) return;
    }
    if (MonotonicMs() >= giveUpMs) return;
    // Let the thread reach its call.
    SwitchToThread();
  }
}

void CancelBlockingCalls() {
  std::vector<CBlockingCallGate*> gates;
  {
    std::lock_guard lock(GateMutex());
    gates = LiveGates();
  }
  for (CBlockingCallGate* pGate : gates) CBlockingCallGate::CancelUnderWay(pGate);
}
