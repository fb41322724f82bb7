// modbus-test-module: an I/O module for end-to-end tests whose Modbus side is
// libmodbus, so that the tester is checked against an implementation that
// shares no code with it.
//
// usage: modbus-test-module CHANNEL [options]
//
// Channel (exactly one):
//   --tcp-listen PORT        Modbus TCP server on 127.0.0.1; PORT 0 picks a free
//                            port. Serves one connection at a time; after it
//                            closes the next one is accepted.
//   --tcp-connect HOST:PORT  dials a tester that listens (its TCP server mode)
//                            and serves that connection; retries every 200 ms
//                            until it connects, and redials after the
//                            connection ends.
//   --rtu DEVICE             Modbus RTU on DEVICE, for instance one end of a
//                            pseudo-terminal pair. --baud N (default 9600),
//                            --parity N|E|O (default N), --data-bits 7|8
//                            (default 8), --stop-bits 1|2 (default 1).
//
// Options:
//   --address N              slave address (RTU) 1 to 247, default 1. Over TCP
//                            every unit identifier is answered and echoed.
//   --silent-after N         requests N+1, N+2, ... are received but not answered
//   --resume-after M         with --silent-after: answering resumes after M
//                            unanswered requests (from request N+M+1 on)
//   --ignore-stdin           keep running when stdin closes (for use by hand
//                            with stdin redirected from /dev/null)
//
// Signals: SIGUSR1 toggles silence (on top of --silent-after); SIGINT and
// SIGTERM end the program with status 0. It also ends, with status 0, when its
// stdin reaches end of file, so that a test harness that dies leaves no
// module behind. Status 1: the channel failed; 64: usage error.
//
// Data map, addresses from 0:
//   input registers  32: register i holds 1001 * i, except register 31: 65535
//   holding registers 8: 1000, 2000, 3000, 4000, 5000, 6000, 7000, 65535
//   discrete inputs   8: 1, 0, 1, 0, 0, 0, 0, 1 (input 0 first)
//   coils             8: 1, 0, 1, 1, 0, 0, 0, 1 (coil 0 first)
// Requests outside the map get libmodbus's exceptions (02 for addresses).
//
// stdout carries one JSON object per line, flushed at once:
//   {"event":"ready","mode":"tcp-listen","port":40123}
//   {"event":"ready","mode":"tcp-connect","port":502}     (before the first dial)
//   {"event":"ready","mode":"rtu","device":"/dev/pts/7"}
//   {"event":"connected"} / {"event":"disconnected"}      (TCP only)
//   {"event":"request","n":7,"unit":1,"fc":16,"answered":true,
//    "holding":[1000,...],"coils":[1,0,...]}              (after each request)
// n counts the requests received; answered is false while silent. Requests for
// another slave address on the serial line are not reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kRedialMs = 200;
constexpr int kConnectWaitMs = 1000;
constexpr int kInputRegisterCount = 32;
constexpr int kHoldingRegisterCount = 8;
constexpr int kBitCount = 8;
constexpr unsigned long kNever = static_cast<unsigned long>(-1);

enum class EMode { kNone, kTcpListen, kTcpConnect, kRtu };

class CModuleOptions {
 public:
  EMode m_eMode = EMode::kNone;
  std::string m_strHost = "127.0.0.1";
  int m_nPort = 0;
  std::string m_strDevice;
  int m_nBaud = 9600;
  char m_cParity = 'N';
  int m_nDataBits = 8;
  int m_nStopBits = 1;
  int m_nAddress = 1;
  unsigned long m_nSilentAfter = kNever;
  unsigned long m_nResumeAfter = kNever;
  bool m_bWatchStdin = true;
};

enum class EWake { kReadable, kTimeout, kStop };

int g_nSignalFd = -1;
bool g_bSilencedBySignal = false;

// Waits until nFd (when >= 0) is readable, the time runs out (-1: never), or
// the program is to end. SIGUSR1 is taken care of on the way.
EWake Wait(int nFd, short nEvents, int nTimeoutMs, bool bWatchStdin) {
  for (;;) {
    pollfd arrPoll[3] = {{g_nSignalFd, POLLIN, 0}, {bWatchStdin ? 0 : -1, POLLIN, 0}, {nFd, nEvents, 0}};
    const int nReady = poll(arrPoll, 3, nTimeoutMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) return EWake::kStop;
    if (arrPoll[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(g_nSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGUSR1) return EWake::kStop;
        g_bSilencedBySignal = !g_bSilencedBySignal;
      }
      continue;
    }
    if (arrPoll[1].revents != 0) {
      char arrDiscard[256];
      if (read(0, arrDiscard, sizeof arrDiscard) <= 0) return EWake::kStop;
      continue;
    }
    if (nReady == 0) return EWake::kTimeout;
    return EWake::kReadable;
  }
}

void PrintState(unsigned long nRequest, int nUnit, int nFunction, bool bAnswered, const modbus_mapping_t* pMap) {
  std::printf("{\"event\":\"request\",\"n\":%lu,\"unit\":%d,\"fc\":%d,\"answered\":%s,\"holding\":[", nRequest, nUnit,
              nFunction, bAnswered ? "true" : "false");
  for (int i = 0; i < kHoldingRegisterCount; ++i) std::printf("%s%u", i ? "," : "", pMap->tab_registers[i]);
  std::printf("],\"coils\":[");
  for (int i = 0; i < kBitCount; ++i) std::printf("%s%u", i ? "," : "", pMap->tab_bits[i] ? 1u : 0u);
  std::printf("]}\n");
  std::fflush(stdout);
}

void PrintEvent(const char* pszEvent) {
  std::printf("{\"event\":\"%s\"}\n", pszEvent);
  std::fflush(stdout);
}

class CModule {
 public:
  CModule(const CModuleOptions& options, modbus_mapping_t* pMap) : m_options(options), m_pMap(pMap) {}

  // Serves requests on the context's descriptor until it fails or the program
  // is to end; returns true for the end.
  bool Serve(modbus_t* pContext) {
    uint8_t arrQuery[MODBUS_MAX_ADU_LENGTH];
    const int nHeader = modbus_get_header_length(pContext);
    const bool bTcp = m_options.m_eMode != EMode::kRtu;
    for (;;) {
      const EWake eWake = Wait(modbus_get_socket(pContext), POLLIN, -1, m_options.m_bWatchStdin);
      if (eWake == EWake::kStop) return true;
      const int nLength = modbus_receive(pContext, arrQuery);
      if (nLength == 0) continue;  // another slave's request
      if (nLength < 0) {
        if (bTcp) return false;
        continue;  // libmodbus has flushed the line after a bad frame
      }
      ++m_nRequest;
      const bool bScheduledSilence =
          m_options.m_nSilentAfter != kNever && m_nRequest > m_options.m_nSilentAfter &&
          (m_options.m_nResumeAfter == kNever || m_nRequest <= m_options.m_nSilentAfter + m_options.m_nResumeAfter);
      const bool bAnswer = !bScheduledSilence && !g_bSilencedBySignal;
      if (bAnswer) modbus_reply(pContext, arrQuery, nLength, m_pMap);
      PrintState(m_nRequest, arrQuery[nHeader - 1], arrQuery[nHeader], bAnswer, m_pMap);
    }
  }

 private:
  const CModuleOptions& m_options;
  modbus_mapping_t* m_pMap;
  unsigned long m_nRequest = 0;
};

int ServeTcpListen(const CModuleOptions& options, CModule& module) {
  const int nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.m_nPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int nOn = 1;
  setsockopt(nListenFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  socklen_t nSize = sizeof address;
  if (nListenFd < 0 || bind(nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(nListenFd, 5) != 0 || getsockname(nListenFd, reinterpret_cast<sockaddr*>(&address), &nSize) != 0) {
    std::fprintf(stderr, "modbus-test-module: cannot listen: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  std::printf("{\"event\":\"ready\",\"mode\":\"tcp-listen\",\"port\":%u}\n", ntohs(address.sin_port));
  std::fflush(stdout);
  modbus_t* pContext = modbus_new_tcp("127.0.0.1", ntohs(address.sin_port));
  for (;;) {
    if (Wait(nListenFd, POLLIN, -1, options.m_bWatchStdin) == EWake::kStop) break;
    const int nFd = accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0) continue;
    PrintEvent("connected");
    modbus_set_socket(pContext, nFd);
    const bool bStop = module.Serve(pContext);
    close(nFd);
    PrintEvent("disconnected");
    if (bStop) break;
  }
  modbus_free(pContext);
  close(nListenFd);
  return 0;
}

// One connection attempt, bounded in time; the connected socket or -1.
int Dial(const CModuleOptions& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.m_nPort));
  inet_pton(AF_INET, options.m_strHost.c_str(), &address.sin_addr);
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nFd < 0) return -1;
  if (connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    pollfd wait{nFd, POLLOUT, 0};
    int nError = 0;
    socklen_t nSize = sizeof nError;
    if (errno != EINPROGRESS || poll(&wait, 1, kConnectWaitMs) != 1 ||
        getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0 || nError != 0) {
      close(nFd);
      return -1;
    }
  }
  fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) & ~O_NONBLOCK);
  return nFd;
}

int ServeTcpConnect(const CModuleOptions& options, CModule& module) {
  std::printf("{\"event\":\"ready\",\"mode\":\"tcp-connect\",\"port\":%d}\n", options.m_nPort);
  std::fflush(stdout);
  modbus_t* pContext = modbus_new_tcp(options.m_strHost.c_str(), options.m_nPort);
  for (;;) {
    const int nFd = Dial(options);
    if (nFd < 0) {
      if (Wait(-1, 0, kRedialMs, options.m_bWatchStdin) == EWake::kStop) break;
      continue;
    }
    PrintEvent("connected");
    modbus_set_socket(pContext, nFd);
    const bool bStop = module.Serve(pContext);
    close(nFd);
    PrintEvent("disconnected");
    if (bStop) break;
    if (Wait(-1, 0, kRedialMs, options.m_bWatchStdin) == EWake::kStop) break;
  }
  modbus_free(pContext);
  return 0;
}

int ServeRtu(const CModuleOptions& options, CModule& module) {
  modbus_t* pContext = modbus_new_rtu(options.m_strDevice.c_str(), options.m_nBaud, options.m_cParity,
                                      options.m_nDataBits, options.m_nStopBits);
  if (pContext == nullptr || modbus_set_slave(pContext, options.m_nAddress) != 0 || modbus_connect(pContext) != 0) {
    std::fprintf(stderr, "modbus-test-module: cannot open %s: %s\n", options.m_strDevice.c_str(),
                 modbus_strerror(errno));
    if (pContext != nullptr) modbus_free(pContext);
    return kExitFailure;
  }
  std::printf("{\"event\":\"ready\",\"mode\":\"rtu\",\"device\":\"%s\"}\n", options.m_strDevice.c_str());
  std::fflush(stdout);
  module.Serve(pContext);
  modbus_close(pContext);
  modbus_free(pContext);
  return 0;
}

bool ParseNumber(const char* pszText, long nMin, long nMax, long& nValue) {
  if (pszText == nullptr || *pszText < '0' || *pszText > '9') return true;
  char* pszEnd = nullptr;
  errno = 0;
  nValue = std::strtol(pszText, &pszEnd, 10);
  return errno != 0 || *pszEnd != '\0' || nValue < nMin || nValue > nMax;
}

int Usage(const char* pszWhat) {
  std::fprintf(stderr, "modbus-test-module: %s (options are described at the top of its source)\n", pszWhat);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CModuleOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string strOption = argv[i];
    if (strOption == "--ignore-stdin") {
      options.m_bWatchStdin = false;
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value or unknown option");
    const std::string strValue = argv[++i];
    long nValue = 0;
    bool bBad = false;
    if (strOption == "--tcp-listen") {
      options.m_eMode = EMode::kTcpListen;
      bBad = ParseNumber(strValue.c_str(), 0, 65535, nValue);
      options.m_nPort = static_cast<int>(nValue);
    } else if (strOption == "--tcp-connect") {
      options.m_eMode = EMode::kTcpConnect;
      const size_t nColon = strValue.rfind(':');
      bBad = nColon == std::string::npos || ParseNumber(strValue.c_str() + nColon + 1, 1, 65535, nValue);
      options.m_strHost = strValue.substr(0, nColon == std::string::npos ? 0 : nColon);
      options.m_nPort = static_cast<int>(nValue);
      in_addr ignored{};
      bBad = bBad || inet_pton(AF_INET, options.m_strHost.c_str(), &ignored) != 1;
    } else if (strOption == "--rtu") {
      options.m_eMode = EMode::kRtu;
      options.m_strDevice = strValue;
    } else if (strOption == "--baud") {
      bBad = ParseNumber(strValue.c_str(), 50, 4000000, nValue);
      options.m_nBaud = static_cast<int>(nValue);
    } else if (strOption == "--parity") {
      bBad = strValue != "N" && strValue != "E" && strValue != "O";
      options.m_cParity = strValue.empty() ? 'N' : strValue[0];
    } else if (strOption == "--data-bits") {
      bBad = ParseNumber(strValue.c_str(), 7, 8, nValue);
      options.m_nDataBits = static_cast<int>(nValue);
    } else if (strOption == "--stop-bits") {
      bBad = ParseNumber(strValue.c_str(), 1, 2, nValue);
      options.m_nStopBits = static_cast<int>(nValue);
    } else if (strOption == "--address") {
      bBad = ParseNumber(strValue.c_str(), 1, 247, nValue);
      options.m_nAddress = static_cast<int>(nValue);
    } else if (strOption == "--silent-after") {
      bBad = ParseNumber(strValue.c_str(), 0, 1000000000, nValue);
      options.m_nSilentAfter = static_cast<unsigned long>(nValue);
    } else if (strOption == "--resume-after") {
      bBad = ParseNumber(strValue.c_str(), 0, 1000000000, nValue);
      options.m_nResumeAfter = static_cast<unsigned long>(nValue);
    } else {
      return Usage(("unknown option " + strOption).c_str());
    }
    if (bBad) return Usage(("bad value for " + strOption).c_str());
  }
  if (options.m_eMode == EMode::kNone) return Usage("no channel given");

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_nSignalFd = signalfd(-1, &mask, SFD_CLOEXEC);

  modbus_mapping_t* pMap =
      modbus_mapping_new_start_address(0, kBitCount, 0, kBitCount, 0, kHoldingRegisterCount, 0, kInputRegisterCount);
  if (pMap == nullptr || g_nSignalFd < 0) return kExitFailure;
  for (int i = 0; i < kInputRegisterCount; ++i) pMap->tab_input_registers[i] = static_cast<uint16_t>(1001 * i);
  pMap->tab_input_registers[kInputRegisterCount - 1] = 65535;
  const uint16_t arrHolding[kHoldingRegisterCount] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 65535};
  for (int i = 0; i < kHoldingRegisterCount; ++i) pMap->tab_registers[i] = arrHolding[i];
  modbus_set_bits_from_byte(pMap->tab_input_bits, 0, 0x85);
  modbus_set_bits_from_byte(pMap->tab_bits, 0, 0x8D);

  CModule module(options, pMap);
  int nStatus = 0;
  switch (options.m_eMode) {
    case EMode::kTcpListen:
      nStatus = ServeTcpListen(options, module);
      break;
    case EMode::kTcpConnect:
      nStatus = ServeTcpConnect(options, module);
      break;
    case EMode::kRtu:
      nStatus = ServeRtu(options, module);
      break;
    case EMode::kNone:
      break;
  }
  modbus_mapping_free(pMap);
  close(g_nSignalFd);
  return nStatus;
}
