/*
 * Checks a byte-by-byte CRC-16 and a whole-block CRC-16 against worked values, an independent
 * reference and each other. StepAll runs the bytes through the shared g_crcRegister, while Block
 * hands over the array in one call. The block result is the register with its two bytes swapped,
 * so written high byte first it gives the order on the wire. A run of steps needs g_crcRegister at
 * 0xFFFF first, and StepAll leaves it at that value again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc16.h"

namespace {

// An independent reference: the unreflected CRC-16 (polynomial 0x8005,
// MSB first) over bit-reversed input, bit-reversed at the end. It shares no
// table and no shift direction with the code under test.
uint16_t Reverse16(uint16_t v) {
  uint16_t r = 0;
  // The lowest bit of v goes in first and ends up highest: 0x0001 becomes 0x8000.
  for (int i = 0; i < 16; ++i) r = static_cast<uint16_t>((r << 1) | ((v >> i) & 1));
  return r;
}
uint8_t Reverse8(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((v >> i) & 1));
  return r;
}
uint16_t ReferenceCrc(const std::vector<uint8_t>& bytes) {
  // 0xFFFF is the same in both bit orders, so the start value needs no reversal.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(Reverse8(b) << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
  }
  return Reverse16(crc);
}

unsigned int StepAll(const std::vector<uint8_t>& bytes) {
  g_crcRegister = 0xFFFF;
  // Crc16Step only returns the new value, so the caller has to store it before the next byte.
  for (uint8_t b : bytes) g_crcRegister = Crc16Step(b);
  const unsigned int result = g_crcRegister;
  g_crcRegister = 0xFFFF;
  return result;
}

uint16_t Block(const std::vector<uint8_t>& bytes) {
  // The length is passed in 16 bits, so 65535 bytes is the most this can take; 65536 would turn
  // into 0.
  return Crc16Block(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

struct WorkedValue {
  std::vector<uint8_t> bytes;
  unsigned int reg;
  uint16_t block;
};

}  // namespace

TEST(Crc16, WorkedValues) {
  const WorkedValue cases[] = {
      {{0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}, 0x39B8, 0xB839},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5, 0xC5CD},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37, 0x374B},
      {{0x01}, 0x807E, 0x7E80},
      {{0xFF}, 0x00FF, 0xFF00},
      {{}, 0xFFFF, 0xFFFF},
      {{0x01, 0x02, 0x00, 0xC4, 0x00, 0x16, 0xB8, 0x39}, 0x0000, 0x0000},
      // Frames from the tester's request table (CRC bytes as published).
      {{0x01, 0x04, 0x00, 0x00, 0x00, 0x20}, 0xD2F1, 0xF1D2},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x08}, 0x0C44, 0x440C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(StepAll(c.bytes), c.reg);
    EXPECT_EQ(Block(c.bytes), c.block);
    EXPECT_EQ(ReferenceCrc(c.bytes), c.reg);
  }
}

TEST(Crc16, ResidueOnlyWithWireOrder) {
  std::vector<uint8_t> frame{0x01, 0x02, 0x00, 0xC4, 0x00, 0x16, 0xB8, 0x39};
  EXPECT_EQ(Block(frame), 0);
  EXPECT_EQ(StepAll(frame), 0u);
  std::swap(frame[6], frame[7]);  // CRC appended high byte first: wrong
  EXPECT_NE(Block(frame), 0);
  EXPECT_NE(StepAll(frame), 0u);
}

TEST(Crc16, StepIgnoresBitsAboveTheByte) {
  g_crcRegister = 0xFFFF;
  const unsigned int plain = Crc16Step(0xC4);
  // As a signed char 0xC4 is -60, which widens to 0xFFFFFFC4; the upper 24 bits must not change
  // the result.
  const unsigned int extended = Crc16Step(static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(0xC4))));
  EXPECT_EQ(extended, plain);
  EXPECT_EQ(g_crcRegister, 0xFFFFu) << "the step must not store";
}

TEST(Crc16, LongestBlockIsProcessedWhole) {
  std::vector<uint8_t> bytes(65535);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const uint16_t expected = ReferenceCrc(bytes);
  EXPECT_EQ(Block(bytes), static_cast<uint16_t>((expected << 8) | (expected >> 8)));
  bytes.back() ^= 1;  // the last byte takes part
  EXPECT_NE(Block(bytes), static_cast<uint16_t>((expected << 8) | (expected >> 8)));
}

TEST(Crc16, StepAndBlockAgreeOnRandomData) {
  std::mt19937 rng(12345);
  for (int run = 0; run < 500; ++run) {
    // Lengths lie between 0 and 299, so an empty block is allowed here too.
    std::vector<uint8_t> bytes(rng() % 300);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const unsigned int reg = StepAll(bytes);
    ASSERT_EQ(reg, ReferenceCrc(bytes));
    ASSERT_EQ(Block(bytes), static_cast<uint16_t>(((reg & 0xFF) << 8) | (reg >> 8)));
    // Appending the CRC in wire order always gives the residue 0.
    bytes.push_back(static_cast<uint8_t>(reg & 0xFF));
    bytes.push_back(static_cast<uint8_t>(reg >> 8));
    ASSERT_EQ(Block(bytes), 0);
  }
}
