// Modbus RTU CRC-16 (reflected polynomial 0xA001, preset 0xFFFF, no final XOR).
//
// Two forms of one CRC live here. The bitwise step folds one byte into the
// calculator's process-wide register; the table form runs over a whole block
// and is what the tester uses on every request and reply.
#pragma once

#include <cstdint>

// The calculator's running CRC. Only the low 16 bits are ever non-zero; it
// holds 0xFFFF at start-up and between compute commands. Single-threaded use.
extern unsigned int g_crcRegister;  // starts at 0xFFFF

// Returns g_crcRegister with one more byte folded in; g_crcRegister itself is
// left alone, the caller stores the result. Only the low 8 bits of `byte` count,
// so a sign-extended char gives the same register as the plain byte.
unsigned int Crc16Step(unsigned int byte);  // bitwise step, reads g_crcRegister, does not store

// The CRC of `length` bytes, with its two bytes in wire order: the high byte of
// the result is the CRC's low byte, which goes first on the wire. Over a frame
// followed by its own CRC bytes the result is 0. Thread-safe, no allocation.
uint16_t Crc16Block(const uint8_t* data, uint16_t length);  // table form, wire order in the result

// Writes the CRC of the `length` bytes at `frame` behind them, low byte first,
// and returns length + 2: the frame must have room for the two bytes.
uint16_t Crc16Append(uint8_t* frame, uint16_t length);
