// The calculator's form of the CRC, with the register it steps. Kept apart from
// the table form so that a program that only runs the table over blocks (the
// tester) links neither the step nor the calculator's register.
#include "crc16.h"

unsigned int g_crcRegister = 0xFFFF;

unsigned int Crc16Step(unsigned int byte) {
  unsigned int r = g_crcRegister ^ (byte & 0xFFu);
  for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1;
  return r;
}
