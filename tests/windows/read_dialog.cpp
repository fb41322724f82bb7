// What a running program's windows show, for the Wine tests that drive the
// programs with the mouse and must wait on, and check, what they show:
//   read_dialog.exe CAPTION_PART ID|items:ID ...
//     one line per argument, "ID<TAB>text" in UTF-8 with line breaks inside
//     a text written as \n, or "items:ID<TAB>n", the lines of a list view;
//     exit 1 if no visible top-level window's caption holds CAPTION_PART.
//   read_dialog.exe --menu
//     exit 0 while a pop-up menu is on the screen, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WinApi.h"

namespace {

std::wstring Widen(const char* psz) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, psz, -1, nullptr, 0);
  std::wstring s(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, psz, -1, s.data(), n);
  return s;
}

std::string Narrow(const std::wstring& s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct SSearch {
  std::wstring strPart;
  HWND hFound = nullptr;
};

BOOL CALLBACK Visit(HWND hWnd, LPARAM lParam) {
  auto* search = reinterpret_cast<SSearch*>(lParam);
  wchar_t szCaption[256] = {};
  GetWindowTextW(hWnd, szCaption, 256);
  if (IsWindowVisible(hWnd) && std::wstring(szCaption).find(search->strPart) != std::wstring::npos) {
    search->hFound = hWnd;
    return FALSE;
  }
  return TRUE;
}

// WM_GETTEXT crosses the process boundary (the system copies the text back);
// the time-out keeps a busy or hung dialog from hanging the test instead.
std::wstring ControlText(HWND hDialog, int nId) {
  HWND hControl = GetDlgItem(hDialog, nId);
  if (!hControl) return L"?";
  DWORD_PTR nLength = 0;
  if (!SendMessageTimeoutW(hControl, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &nLength)) return L"?";
  std::wstring s(nLength + 1, L'\0');
  DWORD_PTR nCopied = 0;
  if (!SendMessageTimeoutW(hControl, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()), SMTO_ABORTIFHUNG, 5000,
                           &nCopied))
    return L"?";
  s.resize(nCopied);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--menu") {
    // "#32768" is the class the system gives every pop-up menu.
    HWND hMenu = FindWindowW(L"#32768", nullptr);
    return hMenu && IsWindowVisible(hMenu) ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_dialog CAPTION_PART ID|items:ID ... | --menu\n");
    return 2;
  }
  SSearch search;
  search.strPart = Widen(argv[1]);
  EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
  if (!search.hFound) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg.rfind("items:", 0) == 0) {
      // LVM_GETITEMCOUNT carries no pointer, so it needs no copying across.
      DWORD_PTR nItems = 0;
      HWND hList = GetDlgItem(search.hFound, std::atoi(argv[i] + 6));
      if (!hList || !SendMessageTimeoutW(hList, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &nItems))
        std::printf("%s\t?\n", argv[i]);
      else
        std::printf("%s\t%u\n", argv[i], static_cast<unsigned>(nItems));
      continue;
    }
    std::string text = Narrow(ControlText(search.hFound, std::atoi(argv[i])));
    std::string line;
    for (char c : text) {
      if (c == '\r') continue;
      if (c == '\n')
        line += "\\n";
      else
        line += c;
    }
    std::printf("%s\t%s\n", argv[i], line.c_str());
  }
  return 0;
}
