// A tester dialog in memory, the module at address 1, and frames written out
// by hand for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Channel.h"
#include "Codec.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"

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
