// Dialog templates: the controls of a dialog as data, in template order (which
// is also the tab order), with positions and sizes in dialog units. Both the Qt
// host and the in-memory host build their dialogs from these tables, so a
// template reads line by line like the resource script it stands in for.
#pragma once

// Kinds of control a template may hold.
enum class ControlKind {
  PushButton,
  DefPushButton,  // the default button: Enter in the dialog presses it
  GroupBox,
  Static,  // a text label
  Icon,    // a static showing the application icon
  Edit,
  DropList,   // a drop-down list without typing
  IpAddress,  // four fields of 0 to 255
};

// Control styles, combined with |.
namespace ctl {
constexpr unsigned kTabStop = 1u << 0;
constexpr unsigned kBorder = 1u << 1;       // edit: thin border
constexpr unsigned kCentre = 1u << 2;       // text centred horizontally
constexpr unsigned kAutoHScroll = 1u << 3;  // edit: scrolls sideways instead of refusing text
constexpr unsigned kMultiLine = 1u << 4;    // edit: several lines
constexpr unsigned kWantReturn = 1u << 5;   // edit: Enter is a line break and never reaches the dialog
constexpr unsigned kNumber = 1u << 6;       // edit: refuses typed characters other than digits
constexpr unsigned kReadOnly = 1u << 7;
constexpr unsigned kDisabled = 1u << 8;
constexpr unsigned kRaised = 1u << 9;   // raised (modal-frame) border
constexpr unsigned kSunken = 1u << 10;  // sunken (static-edge) border
constexpr unsigned kVScroll = 1u << 11;
constexpr unsigned kHScroll = 1u << 12;
constexpr unsigned kAutoVScroll = 1u << 13;
constexpr unsigned kNoWrap = 1u << 14;    // static: one left-aligned line, no word wrap
constexpr unsigned kVCentre = 1u << 15;   // static: text centred vertically
constexpr unsigned kNoPrefix = 1u << 16;  // static: '&' is shown, not a mnemonic
constexpr unsigned kHidden = 1u << 17;
}  // namespace ctl

// Dialog styles.
namespace dlg {
constexpr unsigned kSysMenu = 1u << 0;
constexpr unsigned kMinimizeBox = 1u << 1;
constexpr unsigned kAppWindow = 1u << 2;  // has its own task-bar button
}  // namespace dlg

constexpr int IDC_STATIC = -1;  // a control that the program never addresses

struct SControlTemplate {
  ControlKind kind;
  int nID;                                 // IDC_STATIC for labels and group boxes
  const char* pszText;                     // UTF-8; for an Icon, unused
  short x, y, cx, cy;                      // dialog units
  unsigned nStyle;                         // ctl:: flags
  const char* const* ppszItems = nullptr;  // DropList: initial items, nullptr-terminated
};

struct SDialogTemplate {
  int nID;
  const char* pszCaption;  // UTF-8
  short cx, cy;            // dialog units
  unsigned nStyle;         // dlg:: flags
  const char* pszFont;     // face name, UTF-8
  int nPointSize;
  const SControlTemplate* pControls;
  int nControls;
};
