// Lindrel's application object: shows the main dialog, and the program ends
// when it closes.
#pragma once

#include "App.h"

class CModTestApp : public CWinApp {
 public:
  // Registers the program's icon, which the dialogs' windows and the About
  // box show.
  CModTestApp();

  // Runs the main dialog modally. When it has closed, asks every wait of a
  // scan that may still run to end at once, and returns false so that the
  // program ends.
  bool InitInstance() override;
};
