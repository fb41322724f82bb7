#include "crc16.h"

namespace {

// T(i): the register after shifting the byte value i through eight rounds of
// the reflected polynomial. The two tables are its two halves, computed at
// compile time so that they cannot drift from the bitwise rule.
constexpr unsigned int TableEntry(unsigned int i) {
  unsigned int r = i;
  for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1;
  return r;
}

struct CrcTables {
  uint8_t high[256];  // the high-order table: low byte of T(i)
  uint8_t low[256];   // the low-order table: high byte of T(i)
};

constexpr CrcTables MakeTables() {
  CrcTables t{};
  for (unsigned int i = 0; i < 256; ++i) {
    t.high[i] = static_cast<uint8_t>(TableEntry(i) & 0xFFu);
    t.low[i] = static_cast<uint8_t>(TableEntry(i) >> 8);
  }
  return t;
}

constexpr CrcTables kTables = MakeTables();

// The published tables open with these bytes; a wrong rule fails the build.
static_assert(kTables.high[0] == 0x00 && kTables.high[1] == 0xC1 && kTables.high[2] == 0x81 &&
              kTables.high[3] == 0x40 && kTables.high[4] == 0x01 && kTables.high[15] == 0x40);
static_assert(kTables.low[0] == 0x00 && kTables.low[1] == 0xC0 && kTables.low[2] == 0xC1 && kTables.low[3] == 0x01 &&
              kTables.low[4] == 0xC3 && kTables.low[15] == 0x04);

}  // namespace

uint16_t Crc16Block(const uint8_t* data, uint16_t length) {
  // `first` carries the register's low byte and `second` its high byte, which
  // is why the result comes out in wire order.
  unsigned int first = 0xFF;
  unsigned int second = 0xFF;
  for (uint16_t n = 0; n < length; ++n) {
    const unsigned int i = data[n] ^ first;
    first = kTables.high[i] ^ second;
    second = kTables.low[i];
  }
  return static_cast<uint16_t>((first << 8) | second);
}

uint16_t Crc16Append(uint8_t* frame, uint16_t length) {
  const uint16_t crc = Crc16Block(frame, length);
  frame[length] = static_cast<uint8_t>(crc >> 8);
  frame[length + 1] = static_cast<uint8_t>(crc & 0xFF);
  return static_cast<uint16_t>(length + 2);
}
