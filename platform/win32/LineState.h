// The line state of a Windows serial port under the names the shared serial
// interface uses: termios carries the port's whole DCB (its 28 bytes, so that
// every field the tester does not set stays as the port had it), speed_t a
// baud rate. No Windows header is needed to hold one.
#pragma once

#include <cstdint>

struct termios {
  alignas(8) unsigned char abDcb[28];
};
using speed_t = uint32_t;
