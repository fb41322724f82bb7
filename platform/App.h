// The application object, in the shape the programs were written against: one
// global instance of a class derived from CWinApp whose InitInstance runs the
// main dialog with DoModal and returns false, so that the program ends when
// the dialog closes. The windowing layer (platform/qt/QtApp.h) creates the
// window system, calls InitInstance once and returns.
//
// No Qt here: icons are kept as XPM text, which the Qt layer turns into
// pictures and the in-memory host ignores.
#pragma once

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Runs the program; returning false ends it without a message loop.
  virtual bool InitInstance() { return false; }

  // The number of an icon registered with AfxRegisterIcon, 0 when there is none.
  int LoadIcon(int nID) const;
};

// The application object constructed last (a program has exactly one).
CWinApp* AfxGetApp();

// Switches of the start-up on Windows; nothing to do here.
inline void AfxEnableControlContainer() {}
inline void Enable3dControls() {}
inline void Enable3dControlsStatic() {}

// Icons as resources: a program registers its pictures (XPM, 32 x 32) under
// their resource numbers before its dialogs open, usually from a static
// initialiser. The dialog windows take icon IDR_MAINFRAME (128) as their
// window icon, and an icon control of a template shows it too.
constexpr int kMainFrameIcon = 128;
void AfxRegisterIcon(int nID, const char* const* ppszXpm);
const char* const* AfxFindIcon(int nID);
