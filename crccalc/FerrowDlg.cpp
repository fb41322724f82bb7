/*
 * Lays out the calculator's windows from static control tables and runs the calculation behind
 * them. The application's constructor registers the icon before InitInstance builds the dialog,
 * whose constructor looks it up. Opening the dialog binds the two edit controls, fills in the
 * starting count and limits both texts. After that each change to the count is checked as it
 * happens, while OnOK reads both fields afresh, hands them to ComputeFrameCrc and shows either the
 * frame with its CRC or a message.
 */
#include "FerrowDlg.h"

#include <cstdio>
#include <string>

#include "Cp936.h"
#include "CrcCommand.h"
#include "DialogInt.h"
#include "FerrowIcon.xpm"
#include "HexFrame.h"
#include "Version.h"
#include "crc16.h"

namespace {

// Both edits share these styles; the count field adds centring.
constexpr unsigned kEdit = ctl::kBorder | ctl::kTabStop | ctl::kAutoHScroll;

// The hint and the example keep their runs of blanks: they break the lines
// inside their boxes.
const SControlTemplate kCrcCalcControls[] = {
    {ControlKind::PushButton, IDCANCEL, "Tamsel欢迎你下次使用！", 157, 177, 87, 17, ctl::kTabStop},
    {ControlKind::GroupBox, IDC_STATIC, "CRC16校验码计算", 14, 14, 232, 77, 0},
    {ControlKind::Static, IDC_STATIC, "请输入字节长度(1-50):", 20, 28, 92, 9, 0},
    {ControlKind::Edit, IDC_BYTE_COUNT, "", 124, 26, 35, 12, kEdit | ctl::kCentre},
    {ControlKind::Static, IDC_STATIC, "请输入数据（HEX）(eg：**.**.**.**.**.**)(Modbus数据帧)", 19, 42, 216, 9, 0},
    {ControlKind::Edit, IDC_HEX_FRAME, "", 22, 54, 215, 14, kEdit},
    {ControlKind::DefPushButton, IDOK, "开始计算CRC16校验码", 86, 72, 87, 15, ctl::kTabStop},
    {ControlKind::GroupBox, IDC_STATIC, "结果", 12, 120, 233, 49, 0},
    {ControlKind::Static, IDC_STATIC, "输入数据:", 21, 132, 49, 8, ctl::kCentre},
    {ControlKind::Static, IDC_STATIC, "校 验 码:", 24, 152, 45, 8, ctl::kCentre},
    {ControlKind::Static, IDC_FRAME_ECHO, "", 75, 131, 162, 10, ctl::kSunken},
    {ControlKind::Static, IDC_CRC_VALUE, "", 75, 151, 49, 10, ctl::kNoWrap | ctl::kSunken | ctl::kVCentre},
    {ControlKind::Static, IDC_STATIC, "Ferrow V1.2", 150, 6, 96, 8, ctl::kNoWrap},
    {ControlKind::Static, IDC_STATIC,
     "提示：该程序是计算Dupline与触摸屏        之间基于ModBus通信的校验码而       设计！在此感谢帮助过我的人…", 11, 177,
     138, 23, 0},
    {ControlKind::Static, IDC_STATIC,
     "例如：ModbusRTU中查询 01.02.00.C4.00.16.B8.39                  "
     "这个协议帧中的最后2字节B8和39是需要计算出来的。",
     14, 93, 224, 16, 0},
    {ControlKind::Static, IDC_STATIC, "Tamsel奉献  学习愉快！", 158, 199, 92, 8, 0},
    {ControlKind::Static, IDC_STATIC, "此处校验码高位在前，注意Modbus中校验码是低位在前。", 137, 148, 105, 18, 0},
    {ControlKind::Static, IDC_STATIC, "（数据帧01.02.00.C4.00.16其校验码计算结果为39B8）", 34, 111, 197, 8, 0},
    {ControlKind::PushButton, IDC_MORE, "更多", 7, 189, 24, 12, ctl::kTabStop},
};

// Controls that the code does not address share IDC_STATIC. The program's name has its own number
// because CCrcAboutDlg::OnInitDialog attaches a tool tip to it.
const SControlTemplate kCrcAboutControls[] = {
    {ControlKind::Icon, IDC_STATIC, "", 13, 13, 21, 20, 0},
    {ControlKind::Static, IDC_ABOUT_NAME, "Ferrow", 46, 8, 72, 8, ctl::kNoPrefix},
    {ControlKind::Static, IDC_STATIC, kLegalCopyright, 48, 30, 68, 8, 0},
    {ControlKind::Static, IDC_STATIC, kMakerWebAddress, 132, 33, 89, 9, 0},
    {ControlKind::Static, IDC_STATIC, kCompanyName, 150, 22, 47, 9, 0},
    {ControlKind::Static, IDC_STATIC, "V1.2 版", 64, 19, 29, 8, 0},
};

const char kMoreText[] =
    "提示：该程序是计算Dupline与触摸屏之间基于ModBus通信的校验码而设计，主要面向对MODBUS "
    "RTU有一定了解的人使用，祝大家使用愉快！在此感谢帮助过Tamsel的所有人…";

// Frames longer than the edit's limit are read whole, so that the parser sees
// them as too long instead of a cut-off frame that might fit.
constexpr int kFrameBuffer = 1024;

}  // namespace

// The control count comes from the array itself, so a row added to the table needs no change here.
const SDialogTemplate kCrcCalcDialogTemplate = {IDD_CRCCALC_DIALOG,
                                                "Ferrow -- www.tamsel.example",
                                                254,
                                                211,
                                                dlg::kSysMenu | dlg::kMinimizeBox | dlg::kAppWindow,
                                                "宋体",
                                                9,
                                                kCrcCalcControls,
                                                static_cast<int>(std::size(kCrcCalcControls))};

const SDialogTemplate kCrcAboutTemplate = {IDD_ABOUTBOX,
                                           "关于 Ferrow",
                                           235,
                                           55,
                                           dlg::kSysMenu,
                                           "宋体",
                                           9,
                                           kCrcAboutControls,
                                           static_cast<int>(std::size(kCrcAboutControls))};

const char* LoadStringResource(int nID) { return nID == IDS_ABOUTBOX ? "关于 Ferrow(&A)..." : ""; }

void RegisterFerrowIcon() { AfxRegisterIcon(IDR_MAINFRAME, kFerrowIconXpm); }

const char* FerrowVersionText() {
  // Built on the first call and kept in a static, so the pointer returned below stays valid after
  // the function ends.
  static const std::string text = [] {
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", kFileVersion[0], kFileVersion[1], kFileVersion[2],
                  kFileVersion[3]);
    return std::string(kProductName) + " " + version + "\n" + kFileDescription + "\n" + kCompanyName + "  " +
           kLegalCopyright + "  " + kMakerWebAddress + "\n" + kComments;
  }();
  return text.c_str();
}

// ---------------------------------------------------------------------------

CCrcCalcDlg::CCrcCalcDlg() : CDialog(kCrcCalcDialogTemplate) {
  m_nByteCount = 1;
  // Stays 0 if the icon has not been registered by the time the dialog is constructed.
  m_hIcon = AfxFindIcon(IDR_MAINFRAME) ? IDR_MAINFRAME : 0;
}

void CCrcCalcDlg::DoDataExchange() {
  DDX_Control(this, IDC_HEX_FRAME, m_editFrame);
  DDX_Control(this, IDC_BYTE_COUNT, m_editByteCount);
  // The loading direction of the exchange of m_nByteCount: the only one that
  // ever runs, so its range check never does.
  char text[16];
  std::snprintf(text, sizeof text, "%d", m_nByteCount);
  // Works only after DDX_Control has bound m_editByteCount, so the bindings come first.
  m_editByteCount.SetWindowText(text);
}

bool CCrcCalcDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  DoDataExchange();

  // The About entry depends on the template having a system menu; choosing it comes back through
  // OnSysCommand as IDM_ABOUTBOX.
  if (GetTemplate().nStyle & dlg::kSysMenu)
    AppendSystemMenuEntry(*this, IDM_ABOUTBOX, CAnsiText(LoadStringResource(IDS_ABOUTBOX)));
  // The big and small icons: the window shows icon IDR_MAINFRAME by itself,
  // and the window manager draws it while the window is minimised (what the
  // dialog's own painting and drag icon do on Windows).
  m_editFrame.LimitText(kMaxHexFrameText);
  // Two characters are enough for the largest count, 50.
  m_editByteCount.LimitText(2);
  return true;  // the focus goes to the first tab stop, button 2
}

// Handles the count field and the IDC_MORE button only; a calculation starts in OnOK instead.
void CCrcCalcDlg::OnCommand(int nID, int nCode) {
  if (nID == IDC_BYTE_COUNT && nCode == EN_CHANGE)
    OnChangeByteCount();
  else if (nID == IDC_MORE && nCode == BN_CLICKED)
    OnMore();
}

void CCrcCalcDlg::OnSysCommand(unsigned nID) {
  // Windows keeps the low four bits of a system command for itself, so they are masked off first:
  // 0x0013 still matches 0x0010.
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CCrcAboutDlg dlgAbout;
    dlgAbout.DoModal();
  }
}

void CCrcCalcDlg::OnChangeByteCount() {
  // Longer than the field may hold, so that a longer text is refused too.
  char text[64];
  m_editByteCount.GetWindowText(text, sizeof text);
  // A null result means the text is accepted and the field is left as typed. Otherwise the message
  // comes before the reset, while the refused text is still in the field.
  if (const char* pszMessage = ByteCountMessage(text)) {
    MessageBox(CAnsiText(pszMessage));
    m_editByteCount.SetWindowText("1");  // changes the field again: accepted
  }
}

// Computes without calling CDialog::OnOK, which in MFC would close the dialog, so the user can go
// on to another frame. Both inputs are disabled during the work, and the success and failure paths
// meet again before they are enabled.
void CCrcCalcDlg::OnOK() {
  m_editByteCount.EnableWindow(false);
  m_editFrame.EnableWindow(false);

  char countText[64];
  m_editByteCount.GetWindowText(countText, sizeof countText);
  // The count is taken from the field because m_nByteCount only supplies the starting value and
  // does not follow what the user types.
  const int nCount = static_cast<int>(ReadDialogUnsigned(countText));
  char frame[kFrameBuffer];
  m_editFrame.GetWindowText(frame, sizeof frame);

  // Large enough for any accepted frame: the longest text, 149 characters, gives (149 + 1) / 3 =
  // 50 bytes.
  unsigned char bytes[kMaxFrameBytes];
  unsigned int crcRegister = 0;
  // The count must match the text length: "01.02.00.C4.00.16" has 17 characters, and (17 + 1) / 3
  // = 6. A trailing dot makes 18, and 19 / 3 is still 6 in whole numbers.
  const HexFrameStatus status = ComputeFrameCrc(frame, nCount, bytes, &crcRegister);
  if (status == HexFrameStatus::Ok) {
    SetDlgItemText(IDC_FRAME_ECHO, frame);
    char crcText[16];
    FormatCrcText(crcText, crcRegister);
    SetDlgItemText(IDC_CRC_VALUE, crcText);
  } else {
    // The result fields are not touched here, so after a failure they go on showing the last
    // successful calculation.
    MessageBox(CAnsiText(HexFrameMessage(status)));
  }
  // Crc16Step continues from whatever the register holds, so the next calculation depends on
  // finding the preset here. ComputeFrameCrc has already restored it; this repeats that.
  g_crcRegister = 0xFFFF;
  m_editByteCount.EnableWindow(true);
  m_editFrame.EnableWindow(true);
}

void CCrcCalcDlg::OnMore() { MessageBox(CAnsiText(kMoreText)); }

bool CCrcAboutDlg::OnInitDialog() {
  // Done here rather than in the constructor because the tool tip needs the control to exist.
  GetHost()->SetItemToolTip(IDC_ABOUT_NAME, FerrowVersionText());
  return true;
}

// ---------------------------------------------------------------------------

CCrcCalcApp::CCrcCalcApp() { RegisterFerrowIcon(); }

bool CCrcCalcApp::InitInstance() {
  AfxEnableControlContainer();
  Enable3dControlsStatic();
  CCrcCalcDlg dlg;
  AfxSetMainWnd(&dlg);
  dlg.DoModal();  // whatever it returns, the program ends
  // dlg is a local object, so the application must stop pointing to it before it is destroyed.
  AfxSetMainWnd(nullptr);
  // As in MFC, false means that no main message loop is started; the modal dialog has already run
  // its own.
  return false;
}
