// A second window beside a dialog that shows a long, growing list of lines
// under a header text, with a row of buttons: what a traffic view needs. The
// program fills it; the platform shows it (Qt) or records it (in memory).
//
// Contract: every call, and every event, on the user-interface thread. Texts
// are UTF-8: the program makes them, nobody types them. The window is
// modeless and stays open until the user closes it (fnClosed, after which
// the object stays valid and ignores what it is told) or the program
// destroys the object (no fnClosed then). It belongs to the dialog beside
// which it opens: it takes input while that dialog runs modally, stays above
// it, and goes with it. It opens wholly on the dialog's screen: beside the
// dialog where there is room, over it where there is not.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct SListWindowSpec {
  std::string strTitle;
  std::vector<std::string> buttons;  // captions, left to right
  unsigned nTickMs = 100;            // how often fnTick runs while open
  // What the window is sized from when it opens, within the screen's
  // available area: a header as large as the program will show, whole, and
  // nListColumns characters by nListRows lines of the list.
  std::string strHeaderSample;
  unsigned nListColumns = 80;
  unsigned nListRows = 20;
};

struct SListWindowEvents {
  std::function<void()> fnTick;
  std::function<void(int nButton)> fnButton;  // index into SListWindowSpec::buttons
  std::function<void()> fnClosed;             // the user closed the window
};

class CListWindow {
 public:
  virtual ~CListWindow() = default;
  virtual void SetHeaderText(const std::string& strText) = 0;  // may hold line breaks
  // New lines at the bottom; the list follows the bottom unless the user has
  // scrolled away from it.
  virtual void AppendLines(const std::vector<std::string>& lines) = 0;
  virtual void RemoveFirstLines(size_t nCount) = 0;
  virtual void ClearLines() = 0;
  virtual size_t LineCount() const = 0;
  virtual void SetButtonText(int nButton, const std::string& strText) = 0;
  // Asks the user for a file to save to, offering the filters ("Text (*.txt)")
  // in order. False when the user cancels; else the path and the filter's index.
  virtual bool AskSaveFile(const std::vector<std::string>& filters, std::string& strPath, int& nFilter) = 0;
  // Tells the user something went wrong (a file could not be written).
  virtual void ShowMessage(const std::string& strText) = 0;
};
