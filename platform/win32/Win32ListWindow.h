// The list window (ListWindow.h) as a Win32 window: a header text over a
// virtual list view (the view asks for the lines it shows, so a long list
// costs nothing to draw) and a row of buttons, owned by the dialog beside it.
#pragma once

#include <memory>

#include "ListWindow.h"

struct HWND__;

// The children's identifiers, for tests; button i is kListWindowFirstButton + i.
constexpr int kListWindowHeader = 100;
constexpr int kListWindowList = 101;
constexpr int kListWindowFirstButton = 200;

// Opens the window to the right of hWndBeside, owned by it and in its font
// (null: on its own, in the system's font). User-interface thread.
std::unique_ptr<CListWindow> OpenWin32ListWindow(HWND__* hWndBeside, const SListWindowSpec& spec,
                                                 SListWindowEvents events);

// The top-level window of a list window opened here, for tests; null otherwise
// or once the window is gone.
HWND__* Win32ListWindowHandle(CListWindow& window);
