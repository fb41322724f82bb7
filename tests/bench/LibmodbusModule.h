// A Modbus TCP module whose Modbus side is libmodbus, in the benchmark's own
// process: it accepts one connection at a time on 127.0.0.1 (port chosen by
// the system) and answers every request from a mapping of the scan's size.
#pragma once

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Loopback.h"

class CLibmodbusModule {
 public:
  CLibmodbusModule() {
    m_pMapping = modbus_mapping_new(8, 8, 8, 32);
    m_fdListen = ListenOnLoopback(5, m_nPort);
    m_thread = std::thread([this] { Serve(); });
  }
  ~CLibmodbusModule() {
    m_bQuit = true;
    m_thread.join();
    close(m_fdListen);
    modbus_mapping_free(m_pMapping);
  }
  int Port() const { return m_nPort; }

 private:
  void Serve() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", m_nPort);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!m_bQuit) {
      pollfd pfd{m_fdListen, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      const int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      modbus_set_socket(ctx, fd);
      while (!m_bQuit) {
        pollfd cfd{fd, POLLIN, 0};
        if (poll(&cfd, 1, 50) <= 0) continue;
        const int n = modbus_receive(ctx, query);
        if (n == -1) break;
        if (n > 0) modbus_reply(ctx, query, n, m_pMapping);
      }
      close(fd);
    }
    modbus_free(ctx);
  }

  modbus_mapping_t* m_pMapping;
  int m_fdListen;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bQuit{false};
  std::thread m_thread;
};
