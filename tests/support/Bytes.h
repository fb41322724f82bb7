// Frames as tests write them: bytes from hex text and back, and the Modbus
// CRC-16 worked bit by bit from its polynomial, so that expected frames never
// rest on the table-driven code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "01 04 00 20" -> {0x01, 0x04, 0x00, 0x20}: bytes of one or two hex digits
// between white space. Anything else is a slip in the test itself, and ends
// the test program with the text, rather than pass as other bytes.
inline Bytes Hex(std::string_view text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      ++i;
      continue;
    }
    int nByte = 0;
    size_t nDigits = 0;
    for (; i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n'; ++i, ++nDigits) {
      const int nDigit = digit(text[i]);
      if (nDigit < 0 || nDigits == 2) {
        std::fprintf(stderr, "Hex: not bytes of hex digits: \"%.*s\"\n", static_cast<int>(text.size()), text.data());
        std::abort();
      }
      nByte = nByte * 16 + nDigit;
    }
    bytes.push_back(static_cast<uint8_t>(nByte));
  }
  return bytes;
}

// {0x01, 0x04} -> "01 04", as Hex reads it back.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The Modbus CRC-16 bit by bit, as the Modbus documents describe it; its low
// byte goes first on the line.
inline uint16_t PlainCrc(const uint8_t* pBytes, size_t nLength) {
  uint16_t nRegister = 0xFFFF;
  for (size_t i = 0; i < nLength; ++i) {
    nRegister ^= pBytes[i];
    for (int nBit = 0; nBit < 8; ++nBit)
      nRegister = (nRegister & 1u) ? static_cast<uint16_t>((nRegister >> 1) ^ 0xA001) : nRegister >> 1;
  }
  return nRegister;
}

// frame with its CRC appended, low byte first.
inline Bytes WithCrc(Bytes frame) {
  const uint16_t nCrc = PlainCrc(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(nCrc & 0xFF));
  frame.push_back(static_cast<uint8_t>(nCrc >> 8));
  return frame;
}

// The parts one after the other.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// bytes [nFrom, nTo).
inline Bytes Slice(const Bytes& bytes, size_t nFrom, size_t nTo) {
  return Bytes(bytes.begin() + static_cast<long>(nFrom), bytes.begin() + static_cast<long>(nTo));
}
