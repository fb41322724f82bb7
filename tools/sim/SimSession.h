// The simulated module's sessions with its masters, without a system call:
// the framing of requests on a TCP connection (Modbus TCP, or RTU frames as
// they stand), the answers held back by --delay-ms, the serial line's frames
// by silences and its answers byte by byte at their due times, and which
// connections there are. A front end per system opens the line and the
// sockets, stamps what it reads with its clock and hands it over; the session
// says which bytes go out and when the front end must look again. Every time
// is given as an argument, so tests run it on a made-up clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "RtuLine.h"
#include "SimEngine.h"

enum class EChannel { kNone, kRtu, kPty, kTcpListen, kTcpConnect };

class CSimOptions {
 public:
  EChannel m_eChannel = EChannel::kNone;
  std::string m_strTarget;  // device, link path, or the address text
  std::string m_strHost = "127.0.0.1";
  uint32_t m_dwHost = 0x7F000001;  // m_strHost's address, checked with the command line
  uint16_t m_nPort = 0;
  // What a TCP connection carries: Modbus TCP frames, or RTU frames as they
  // stand (--tcp-framing rtu).
  ETransport m_eTcpTransport = ETransport::kTcp;
  // The line's settings: the serial device's format with --rtu, and with
  // either serial channel the character time that ends frames and paces
  // answers. 9600 8N1 unless set.
  SSerialLineSettings m_serial{9600, SerialParity::None, 8, 1};
  CLinePacing m_pacing;  // its m_line is m_serial
  uint8_t m_nAddress = 1;
  bool m_bAnimate = false;
  CFaultSettings m_faults;
  int m_nVerbosity = 1;  // 0 quiet, 1 notices, 2 every frame in hex
};

// At most this many masters at once; the front end stops accepting beyond.
constexpr size_t kMaxConnections = 8;
// A dialing module tries again this long after a failed attempt or a
// connection that ended.
constexpr uint64_t kRedialMs = 200;
// A master that sends but never reads must not make us grow without end; past
// this many unsent bytes further answers are dropped.
constexpr size_t kMaxPendingOutput = 64 * 1024;

class CDelayedReply {
 public:
  uint64_t m_nDueMs = 0;
  std::vector<uint8_t> m_vecBytes;
};

// One TCP connection to a master.
class CSimConnection {
 public:
  // Drops the first nSent bytes of m_vecOutput: the front end wrote them.
  void Sent(size_t nSent);

  intptr_t m_nHandle = -1;  // the front end's socket
  std::string m_strPeer;
  std::vector<uint8_t> m_vecInput;   // not yet a whole request
  std::vector<uint8_t> m_vecOutput;  // answers to write now
  std::deque<CDelayedReply> m_queDelayed;
};

class CSimSession {
 public:
  // nStartUs: the front end's clock at start, the zero of the animation.
  CSimSession(const CSimOptions& options, uint64_t nStartUs);

  const CSimOptions& Options() const { return m_options; }
  // A listener's port once the system has picked it.
  void SetPort(uint16_t nPort) { m_options.m_nPort = nPort; }

  // --- TCP connections ---
  std::vector<CSimConnection>& Connections() { return m_vecConnections; }
  bool CanAccept() const { return m_vecConnections.size() < kMaxConnections; }
  // A master connected to our listener.
  CSimConnection& Accepted(intptr_t nHandle, const std::string& strPeer);
  // --tcp-connect: whether to dial now (no connection, no attempt under way,
  // the pause after the last one over); the front end then dials and reports
  // DialStarted, and later Dialed or DialFailed.
  bool DialDue(uint64_t nNowUs) const;
  void DialStarted();
  void DialFailed(uint64_t nNowUs);
  CSimConnection& Dialed(intptr_t nHandle);
  // The front end closed connection nIndex (the peer left, a read or write
  // failed, or TakeTcpBytes said so).
  void Closed(size_t nIndex, uint64_t nNowUs);
  // Bytes a connection read at nNowUs: every complete request in what has
  // come is answered into the connection's output (or its delayed answers).
  // True when the stream cannot be followed and must be closed.
  bool TakeTcpBytes(CSimConnection& connection, std::span<const uint8_t> bytes, uint64_t nNowUs);
  // Moves the delayed answers that are due into their connections' output.
  void ReleaseDue(uint64_t nNowUs);

  // --- The serial line (--rtu, --pty) ---
  // The line is open under this name (for notices and the closing report).
  void LineOpened(const std::string& strName);
  bool HasLine() const { return m_bLine; }
  // Bytes that arrived at nNowUs; an empty span only tells the time, so that
  // a silence ends the frame under way. A request that ends is answered on
  // the line's schedule.
  void TakeLineBytes(std::span<const uint8_t> bytes, uint64_t nNowUs);
  // The answer bytes due at nNowUs and not yet written (empty for none).
  std::span<const uint8_t> DueLineBytes(uint64_t nNowUs) const;
  // The first nWritten of them went out at nNowUs.
  void LineWritten(size_t nWritten, uint64_t nNowUs);
  // Nobody reads the line: the answer is lost rather than the module stuck.
  void LineNotRead();
  // The line's answers and how far their bytes fell behind their schedule,
  // on stdout as the simulator ends.
  void ReportLateness() const;
  const CLineReply& LineReply() const { return m_lineReply; }

  // The earliest moment something falls due without any input: a redial,
  // a delayed answer, the silence that ends a frame, the next answer byte on
  // the line. UINT64_MAX for none. Deadlines are absolute, so a wake-up early
  // or late does not shift what follows.
  uint64_t NextWakeUs() const;

  // The line on stdout that says the channel is up (the listener's port
  // known, the line opened).
  void AnnounceReady() const;

  // "lindrel-sim: " and the text on stderr, unless quiet.
  void Notice(const char* pszFormat, const char* pszText) const;

 private:
  void Reply(CSimConnection& connection, const uint8_t* pReply, size_t nLength, uint64_t nNowUs);
  void TakeLineFrame(const CRtuFrame& frame, uint64_t nNowUs);
  uint32_t ElapsedMs(uint64_t nNowUs) const { return static_cast<uint32_t>(nNowUs / 1000u - m_nStartMs); }
  void DumpFrame(const char* pszDirection, const uint8_t* pBytes, size_t nLength) const;

  CSimOptions m_options;
  CSimEngine m_engine;
  uint64_t m_nStartMs;
  std::vector<CSimConnection> m_vecConnections;
  bool m_bDialing = false;
  uint64_t m_nRedialAtMs = 0;
  bool m_bLine = false;
  std::string m_strLineName;
  CRtuFramer m_framer;
  CLineReply m_lineReply;
  uint32_t m_nLineReplies = 0;
};
