/*
 * Judges the count field, runs a parsed frame through the shared CRC register and picks the text
 * for each outcome.
 */
#include "CrcCommand.h"

#include <cstdio>
#include <cstring>

#include "DialogInt.h"
#include "crc16.h"

const char* ByteCountMessage(const char* fieldText) {
  const size_t characters = std::strlen(fieldText);
  const unsigned int value = ReadDialogUnsigned(fieldText);
  if (characters == 1) return (value > 0 && value < 10) ? nullptr : "请输入一个1到50间的整数!";
  // The length test refuses a text such as "007" whatever its value.
  if (characters <= 2 && value > 0 && value < 51) return nullptr;
  return "请输入一个1-50间的整数!";
}

HexFrameStatus ComputeFrameCrc(const char* frameText, int byteCount, unsigned char* bytes, unsigned int* crcRegister) {
  const HexFrameStatus status = ParseHexFrame(frameText, byteCount, bytes);
  if (status == HexFrameStatus::Ok) {
    // Crc16Step only reads the register, so each result is stored before the next byte.
    for (int i = 0; i < byteCount; ++i) g_crcRegister = Crc16Step(bytes[i]);
    *crcRegister = g_crcRegister;
  }
  g_crcRegister = 0xFFFF;
  return status;
}

const char* HexFrameMessage(HexFrameStatus status) {
  switch (status) {
    case HexFrameStatus::LengthMismatch:
      return "请检查输入条件先!";
    case HexFrameStatus::BadCharacter:
      return "输入Hex值应该在0x0-0xF之间!";
    case HexFrameStatus::Ok:
      break;
  }
  return nullptr;
}

// Nine bytes are eight columns and the terminator; the mask leaves at most four digits.
void FormatCrcText(char* text, unsigned int crcRegister) { std::snprintf(text, 9, "%8X", crcRegister & 0xFFFFu); }
