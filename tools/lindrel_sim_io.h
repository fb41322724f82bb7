// lindrel-sim's channels and its event loop: one thread, one poll over the
// signal descriptor, the serial or pseudo-terminal line or the TCP sockets.
#pragma once

#include <cstdint>
#include <string>

#include "RtuLine.h"
#include "SerialSettings.h"
#include "SimEngine.h"

enum class EChannel { kNone, kRtu, kPty, kTcpListen, kTcpConnect };

class CSimOptions {
 public:
  EChannel m_eChannel = EChannel::kNone;
  std::string m_strTarget;  // device, link path, or the address text
  std::string m_strHost = "127.0.0.1";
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

// Runs until SIGINT or SIGTERM (returns 0) or until the channel fails for
// good (prints why and returns 1). The ready line goes to stdout once the
// channel is up.
int RunSimulator(const CSimOptions& options);
