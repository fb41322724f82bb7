// Builds a dialog template as a fixed-size Qt window: one widget and one
// adapter per control, the controls' first values in the worker's store, and
// the widgets' signals wired to the host.
#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "DialogTemplate.h"

class CFieldStore;
class CQtControl;
class CQtDialogHost;
class CQtHostWindow;

struct SQtDialogParts {
  CQtHostWindow* pWindow = nullptr;
  std::map<int, std::unique_ptr<CQtControl>> controls;  // by id; IDC_STATIC ones are not kept
};

SQtDialogParts BuildDialogWindow(const SDialogTemplate& dialogTemplate, CQtDialogHost* pHost, QWidget* pParent,
                                 CFieldStore& store);
