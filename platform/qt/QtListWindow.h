// The list window (ListWindow.h) as a Qt window: a header label over a list
// view with uniform rows, which stays fast however many lines it holds, and a
// row of buttons.
#pragma once

#include <memory>

#include "ListWindow.h"

class QWidget;

// Opens the window to the right of pBeside (user-interface thread).
std::unique_ptr<CListWindow> OpenQtListWindow(QWidget* pBeside, const SListWindowSpec& spec, SListWindowEvents events);

// The Qt window of a list window opened here, for tests; nullptr otherwise.
QWidget* QtListWindowWidget(CListWindow& window);
