// A tester dialog in memory, the module at address 1, and frames written out
// by hand for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "Channel.h"
#include "Codec.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"

using Bytes = std::vector<uint8_t>;

// "01 04 00 20" -> bytes.
inline Bytes Hex(const char* pszHex) {
  Bytes bytes;
  char* pEnd = nullptr;
  for (const char* p = pszHex;; p = pEnd) {
    const unsigned long nByte = std::strtoul(p, &pEnd, 16);
    if (pEnd == p) break;
    bytes.push_back(static_cast<uint8_t>(nByte));
  }
  return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The Modbus CRC-16 bit by bit from its polynomial, appended low byte first:
// test frames must not rest on the code under test.
inline Bytes WithCrc(Bytes frame) {
  unsigned nRegister = 0xFFFF;
  for (uint8_t b : frame) {
    nRegister ^= b;
    for (int bit = 0; bit < 8; ++bit) nRegister = (nRegister & 1) ? (nRegister >> 1) ^ 0xA001 : nRegister >> 1;
  }
  frame.push_back(static_cast<uint8_t>(nRegister & 0xFF));
  frame.push_back(static_cast<uint8_t>(nRegister >> 8));
  return frame;
}

inline std::string HexText(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The field groups the codec reads and writes.
struct FieldGroup {
  int nFirst;
  int nCount;
};
constexpr FieldGroup kAiFields{IDC_AI0, 32};
constexpr FieldGroup kAoFields{IDC_AO0, 8};
constexpr FieldGroup kDiFields{IDC_DI0, 8};
constexpr FieldGroup kDoFields{IDC_DO0, 8};
constexpr FieldGroup kAoSetFields{IDC_AO_SET0, 8};
constexpr FieldGroup kDoSetFields{IDC_DO_SET0, 8};
constexpr FieldGroup kAllGroups[] = {kAiFields, kAoFields, kDiFields, kDoFields, kAoSetFields, kDoSetFields};

// Rows of the scan table by what they do.
enum Row { kReadAi = 0, kReadAo, kWriteAo, kReadDi, kReadDo, kWriteDo };

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.Open(m_dialog);
    for (const FieldGroup& group : kAllGroups)
      for (int i = 0; i < group.nCount; ++i) m_host.SetItemText(group.nFirst + i, "");
    g_channelMode = ChannelMode::Serial;
    g_moduleAddress = 1;
    SetSlaveAddress(1);
    g_transactionId = 0;
  }
  void TearDown() override { SetSlaveAddress(0); }

  static void SetSlaveAddress(uint8_t nAddress) {
    for (ScanRequest& row : scanTable) row.slaveAddress = nAddress;
  }

  void SetFields(int nFirst, const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) m_host.SetItemText(nFirst + static_cast<int>(i), texts[i].c_str());
  }
  std::vector<std::string> Fields(FieldGroup group) const {
    std::vector<std::string> texts;
    for (int i = 0; i < group.nCount; ++i) texts.push_back(m_host.Text(group.nFirst + i));
    return texts;
  }

  // One request as the scan would send it.
  Bytes Build(int nRow) {
    uint8_t buffer[1024] = {};
    const uint16_t nLength = BuildRequestFrame(buffer, scanTable[nRow], m_dialog);
    return Bytes(buffer, buffer + nLength);
  }

  CModTestDlg m_dialog;
  CMemoryDialogHost m_host{kModTestDialogTemplate};
};
