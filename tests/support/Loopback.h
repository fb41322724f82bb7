// 127.0.0.1 for test peers and benchmark modules: its address, and a listening
// TCP socket at a port the system picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

inline sockaddr_in LoopbackAddress(uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(nPort);
  return addr;
}

// Returns the listening descriptor (-1 on failure) and its port in nPort.
inline int ListenOnLoopback(int nBacklog, uint16_t& nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, nBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  nPort = ntohs(addr.sin_port);
  return fd;
}

// A port that nothing listens on right now (bound, then released), for a
// program that must be told its port before it listens.
inline uint16_t FreeLoopbackPort() {
  uint16_t nPort = 0;
  const int fd = ListenOnLoopback(1, nPort);
  if (fd >= 0) close(fd);
  return nPort;
}
