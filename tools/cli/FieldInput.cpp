#include "FieldInput.h"

#include <cstdio>
#include <string>
#include <vector>

#include "CycleOutput.h"
#include "MemoryDialogHost.h"
#include "ModTestDlg.h"

namespace {

bool ParseIp(const char* text, uint32_t& dwAddress) {
  unsigned a[4];
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (unsigned v : a)
    if (v > 255) return false;
  dwAddress = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  return true;
}

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> parts(1);
  for (const char* p = text; *p; ++p) {
    if (*p == ',')
      parts.emplace_back();
    else
      parts.back() += *p;
  }
  return parts;
}

// A drop-down list holds only its own items: pick the one with this text.
bool SelectByText(CMemoryDialogHost& host, int nID, const char* text) {
  const std::vector<std::string> items = host.Items(nID);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) {
      host.Select(nID, static_cast<int>(i));
      return true;
    }
  }
  return false;
}

// Types an option's value into its field, as a user would. A script must not
// scan with another value than it gave, so a value the field would change
// (cut to its length, stripped to digits) is refused, naming what the field
// would hold. True when refused.
bool TypeExactly(CMemoryDialogHost& host, int nID, const char* pszValue, const std::string& strOption) {
  host.Type(nID, pszValue);
  const std::string strHeld = host.TextUtf8(nID);
  if (strHeld == pszValue) return false;
  UsageError(strOption + " " + JsonString(pszValue) + " is refused: the field would hold " + JsonString(strHeld));
  return true;
}

// True when refused (the usage message is out).
bool TypeList(CMemoryDialogHost& host, int nFirstID, const char* text, const char* pszOption) {
  const std::vector<std::string> parts = SplitList(text);
  if (parts.size() > 8) {
    UsageError(std::string(pszOption) + " takes at most 8 values");
    return true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string strName = std::string(pszOption) + " value " + std::to_string(i + 1);
    if (TypeExactly(host, nFirstID + static_cast<int>(i), parts[i].c_str(), strName)) return true;
  }
  return false;
}

bool IsTcpInterface(const char* pszInterface) {
  return pszInterface && (std::string(pszInterface) == "TCP_CLIENT" || std::string(pszInterface) == "TCP_SERVER");
}

}  // namespace

bool TypeOptions(CMemoryDialogHost& host, const SOptions& options) {
  struct SListOption {
    const char* pszValue;
    int nID;
    const char* pszName;
  } lists[] = {{options.pszInterface, IDC_INTERFACE, "--interface"},
               {options.pszCom, IDC_COM_PORT, "--com"},
               {options.pszBaud, IDC_BAUD, "--baud"},
               {options.pszParity, IDC_PARITY, "--parity"},
               {options.pszDataBits, IDC_DATA_BITS, "--data-bits"},
               {options.pszStopBits, IDC_STOP_BITS, "--stop-bits"}};
  for (const auto& list : lists) {
    if (list.pszValue && !SelectByText(host, list.nID, list.pszValue)) {
      UsageError(std::string(list.pszName) + " does not offer " + list.pszValue);
      return true;
    }
  }
  // A framing for TCP on a serial line would be dropped without a word, and
  // the user would believe the line carries it.
  if (options.pszTcpFraming && !IsTcpInterface(options.pszInterface)) {
    UsageError("--tcp-framing needs --interface TCP_CLIENT or TCP_SERVER");
    return true;
  }
  if (options.pszIp) {
    uint32_t dwAddress = 0;
    if (!ParseIp(options.pszIp, dwAddress)) {
      UsageError("--ip needs four numbers 0..255, as A.B.C.D");
      return true;
    }
    host.SetItemAddress(IDC_MODULE_IP, dwAddress);
  }
  if (options.pszTcpPort && TypeExactly(host, IDC_TCP_PORT, options.pszTcpPort, "--tcp-port")) return true;
  if (options.pszAddress && TypeExactly(host, IDC_MODULE_ADDR, options.pszAddress, "--address")) return true;
  if (options.pszInterval && TypeExactly(host, IDC_SCAN_INTERVAL, options.pszInterval, "--interval")) return true;
  if (options.pszAoSet && TypeList(host, IDC_AO_SET0, options.pszAoSet, "--ao-set")) return true;
  if (options.pszDoSet && TypeList(host, IDC_DO_SET0, options.pszDoSet, "--do-set")) return true;
  return false;
}
