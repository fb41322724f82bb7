// A listening TCP socket on 127.0.0.1 at a port the system picks, for test
// peers and benchmark modules.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Returns the listening descriptor (-1 on failure) and its port in nPort.
inline int ListenOnLoopback(int nBacklog, uint16_t& nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
