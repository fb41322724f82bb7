/*
 * Lays out the main window and the About box as control tables and runs the main window's
 * behaviour. OnInitDialog binds the controls, fills in the defaults and sets the menu ticks; after
 * that, clicks and menu commands change a few atomics that the scan and the channel read. Starting
 * and stopping pass through g_scanState by compare-and-exchange, so the button and the worker
 * cannot both win the same transition. The communication state reaches the screen through
 * g_commError: SetCommError changes it and asks for a repaint, and OnCtlColor picks the colour
 * from it.
 */
#include "ModTestDlg.h"

#include "Channel.h"
#include "Cp936.h"
#include "Environment.h"
#include "MonitorWindow.h"
#include "ProgramFolder.h"
#include "ScanCycle.h"
#include "SerialLine.h"

// 1 while communication counts as failed, else 0. SetCommError writes it and OnCtlColor reads it,
// possibly on different threads, hence the atomic. It starts at 0, so the counter first shows in
// its normal colour.
std::atomic<uint8_t> g_commError{0};

namespace {

// Styles shared by many controls. Every edit is a multi-line edit one line
// high with want-return, so that Enter typed into a field stays in the field
// and never ends the dialog.
constexpr unsigned kFieldStyle = ctl::kBorder | ctl::kMultiLine | ctl::kWantReturn | ctl::kAutoHScroll | ctl::kTabStop;
// For the scan interval and the module address, which take digits only.
constexpr unsigned kDigitsStyle = kFieldStyle | ctl::kNumber;
// For the AO and DO values read back from the module: disabled, so that the user can type only
// into the set field beside each.
constexpr unsigned kReadBackStyle = kFieldStyle | ctl::kDisabled;
// Read-only but not disabled, so the counters keep their tab stop; kCommErrorColour shows behind
// the good-communication one.
constexpr unsigned kCounterStyle = ctl::kRaised | ctl::kMultiLine | ctl::kWantReturn | ctl::kAutoHScroll |
                                   ctl::kNumber | ctl::kReadOnly | ctl::kTabStop;
// The log is the one edit with scroll bars, and it scrolls both ways, as lines are not wrapped to
// the box.
constexpr unsigned kLogStyle = ctl::kBorder | ctl::kMultiLine | ctl::kWantReturn | ctl::kVScroll | ctl::kHScroll |
                               ctl::kAutoVScroll | ctl::kAutoHScroll | ctl::kTabStop;
constexpr unsigned kListStyle = ctl::kVScroll | ctl::kTabStop;
constexpr unsigned kLabelStyle = ctl::kNoWrap;
constexpr unsigned kHeadStyle = ctl::kCentre;

// Channel area: rows 20 units apart, analog fields 31 units wide, digital 22.
constexpr short kFieldHeight = 14;
// Labels are 4 units lower than fields, which is why RowLabel moves them down a little.
constexpr short kLabelHeight = 10;
constexpr short kHeadY = 24;
// The headings end at 24 + 10 = 34, so the first row starts 4 units below them. The eighth row
// ends at 178 + 14 = 192, inside the group box, whose lower edge is at 210.
constexpr short kRowY = 38;
// With fields 14 units high this leaves 6 units between rows.
constexpr short kRowStep = 20;
constexpr short kAnalogWidth = 31;
constexpr short kDigitalWidth = 22;
constexpr short kAiLabelX = 20;
constexpr short kAiX = 40;
// A field's 31 units and a gap of 5. The fourth column ends at 148 + 31 = 179, short of the AO
// labels at 193; a wider step has to keep clear of them.
constexpr short kAiStep = 36;
constexpr short kAoLabelX = 193;
constexpr short kAoX = 213;
// The read-back field ends at 213 + 31 = 244, which leaves the same gap of 5 as between the analog
// input columns.
constexpr short kAoSetX = 249;
constexpr short kDiLabelX = 296;
constexpr short kDiX = 316;
constexpr short kDoLabelX = 354;
constexpr short kDoX = 374;
// The last column of the area: it ends at 402 + 22 = 424, within the group box's right edge at
// 443.
constexpr short kDoSetX = 402;
constexpr short kRowLabelWidth = 18;

// Top of row n, counted from 0: Row(3) is 38 + 60 = 98. The sum is an int, hence the cast to the
// short that the templates hold.
constexpr short Row(int n) { return static_cast<short>(kRowY + kRowStep * n); }
// Three units below the field's top, so that the label's text sits level with the text in the
// field: 61 for row 1, whose field starts at 58.
constexpr short RowLabel(int n) { return static_cast<short>(Row(n) + 3); }
// Left edge of analog input column c, 0 to 3. Channels run down the columns, so channel n stands
// in column n / 8 and row n % 8; channel 13 is in column 1, row 5.
constexpr short AiColumn(int c) { return static_cast<short>(kAiX + kAiStep * c); }

// The combo lists carry no count: the null pointer ends each. Their order matters as well, because
// OnInitDialog picks the defaults by index. These names also have to agree with the tooltip loop
// there, which runs from COM1 to COM15.
const char* const kComPorts[] = {"COM1", "COM2",  "COM3",  "COM4",  "COM5",  "COM6",  "COM7",  "COM8",
                                 "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15", nullptr};
// Fastest first. A rate inserted before 9600 moves the default, which is index 2.
const char* const kBaudRates[] = {"38400", "19200", "9600", "4800", "2400", "1200", nullptr};
// The chosen texts of this list and of the baud rate, data bit and stop bit lists go as they are
// to SerialSettingsFromTexts, so a new spelling must be one that it understands.
const char* const kParities[] = {"ODD", "EVEN", "NONE", nullptr};
const char* const kDataBits[] = {"7", "8", nullptr};
const char* const kStopBits[] = {"1", "2", nullptr};
// ReadChannelMode compares the chosen text with the first two entries and takes anything else as
// the serial line, so those two must stay the same in both places, while the third may be
// reworded.
const char* const kInterfaces[] = {"TCP_CLIENT", "TCP_SERVER", "RS232/RS485", nullptr};

using K = ControlKind;

// clang-format off
const SControlTemplate kModTestControls[] = {
    // Channel area.
    {K::GroupBox, IDC_STATIC, "信息框", 13, 12, 430, 198, 0},
    {K::Static, IDC_STATIC, "0-7", AiColumn(0), kHeadY, kAnalogWidth, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "8-15", AiColumn(1), kHeadY, kAnalogWidth, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "16-23", AiColumn(2), kHeadY, kAnalogWidth, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "24-31", AiColumn(3), kHeadY, kAnalogWidth, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "AI0", kAiLabelX, RowLabel(0), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI1", kAiLabelX, RowLabel(1), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI2", kAiLabelX, RowLabel(2), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI3", kAiLabelX, RowLabel(3), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI4", kAiLabelX, RowLabel(4), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI5", kAiLabelX, RowLabel(5), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI6", kAiLabelX, RowLabel(6), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Static, IDC_STATIC, "AI7", kAiLabelX, RowLabel(7), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AI0 + 0, "", AiColumn(0), Row(0), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 1, "", AiColumn(0), Row(1), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 2, "", AiColumn(0), Row(2), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 3, "", AiColumn(0), Row(3), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 4, "", AiColumn(0), Row(4), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 5, "", AiColumn(0), Row(5), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 6, "", AiColumn(0), Row(6), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 7, "", AiColumn(0), Row(7), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 8, "", AiColumn(1), Row(0), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 9, "", AiColumn(1), Row(1), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 10, "", AiColumn(1), Row(2), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 11, "", AiColumn(1), Row(3), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 12, "", AiColumn(1), Row(4), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 13, "", AiColumn(1), Row(5), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 14, "", AiColumn(1), Row(6), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 15, "", AiColumn(1), Row(7), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 16, "", AiColumn(2), Row(0), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 17, "", AiColumn(2), Row(1), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 18, "", AiColumn(2), Row(2), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 19, "", AiColumn(2), Row(3), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 20, "", AiColumn(2), Row(4), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 21, "", AiColumn(2), Row(5), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 22, "", AiColumn(2), Row(6), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 23, "", AiColumn(2), Row(7), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 24, "", AiColumn(3), Row(0), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 25, "", AiColumn(3), Row(1), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 26, "", AiColumn(3), Row(2), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 27, "", AiColumn(3), Row(3), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 28, "", AiColumn(3), Row(4), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 29, "", AiColumn(3), Row(5), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 30, "", AiColumn(3), Row(6), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Edit, IDC_AI0 + 31, "", AiColumn(3), Row(7), kAnalogWidth, kFieldHeight, kFieldStyle},

    {K::Static, IDC_STATIC, "设置输出", kAoSetX - 3, kHeadY, kAnalogWidth + 6, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "AO0", kAoLabelX, RowLabel(0), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 0, "", kAoX, Row(0), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 0, "", kAoSetX, Row(0), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO1", kAoLabelX, RowLabel(1), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 1, "", kAoX, Row(1), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 1, "", kAoSetX, Row(1), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO2", kAoLabelX, RowLabel(2), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 2, "", kAoX, Row(2), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 2, "", kAoSetX, Row(2), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO3", kAoLabelX, RowLabel(3), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 3, "", kAoX, Row(3), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 3, "", kAoSetX, Row(3), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO4", kAoLabelX, RowLabel(4), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 4, "", kAoX, Row(4), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 4, "", kAoSetX, Row(4), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO5", kAoLabelX, RowLabel(5), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 5, "", kAoX, Row(5), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 5, "", kAoSetX, Row(5), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO6", kAoLabelX, RowLabel(6), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 6, "", kAoX, Row(6), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 6, "", kAoSetX, Row(6), kAnalogWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "AO7", kAoLabelX, RowLabel(7), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_AO0 + 7, "", kAoX, Row(7), kAnalogWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_AO_SET0 + 7, "", kAoSetX, Row(7), kAnalogWidth, kFieldHeight, kFieldStyle},

    {K::Static, IDC_STATIC, "DI0", kDiLabelX, RowLabel(0), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 0, "", kDiX, Row(0), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI1", kDiLabelX, RowLabel(1), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 1, "", kDiX, Row(1), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI2", kDiLabelX, RowLabel(2), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 2, "", kDiX, Row(2), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI3", kDiLabelX, RowLabel(3), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 3, "", kDiX, Row(3), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI4", kDiLabelX, RowLabel(4), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 4, "", kDiX, Row(4), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI5", kDiLabelX, RowLabel(5), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 5, "", kDiX, Row(5), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI6", kDiLabelX, RowLabel(6), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 6, "", kDiX, Row(6), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DI7", kDiLabelX, RowLabel(7), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DI0 + 7, "", kDiX, Row(7), kDigitalWidth, kFieldHeight, kFieldStyle},

    {K::Static, IDC_STATIC, "设置输出0、1", kDoSetX - 14, kHeadY, kDigitalWidth + 28, kLabelHeight, kHeadStyle},
    {K::Static, IDC_STATIC, "DO0", kDoLabelX, RowLabel(0), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 0, "", kDoX, Row(0), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 0, "", kDoSetX, Row(0), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO1", kDoLabelX, RowLabel(1), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 1, "", kDoX, Row(1), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 1, "", kDoSetX, Row(1), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO2", kDoLabelX, RowLabel(2), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 2, "", kDoX, Row(2), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 2, "", kDoSetX, Row(2), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO3", kDoLabelX, RowLabel(3), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 3, "", kDoX, Row(3), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 3, "", kDoSetX, Row(3), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO4", kDoLabelX, RowLabel(4), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 4, "", kDoX, Row(4), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 4, "", kDoSetX, Row(4), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO5", kDoLabelX, RowLabel(5), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 5, "", kDoX, Row(5), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 5, "", kDoSetX, Row(5), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO6", kDoLabelX, RowLabel(6), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 6, "", kDoX, Row(6), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 6, "", kDoSetX, Row(6), kDigitalWidth, kFieldHeight, kFieldStyle},
    {K::Static, IDC_STATIC, "DO7", kDoLabelX, RowLabel(7), kRowLabelWidth, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_DO0 + 7, "", kDoX, Row(7), kDigitalWidth, kFieldHeight, kReadBackStyle},
    {K::Edit, IDC_DO_SET0 + 7, "", kDoSetX, Row(7), kDigitalWidth, kFieldHeight, kFieldStyle},

    // Interface and scan area.
    {K::GroupBox, IDC_INTERFACE_GROUP, "", 13, 218, 178, 172, ctl::kRaised},
    {K::Static, IDC_INTERFACE_LABEL, "请选择接口:", 22, 232, 48, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_INTERFACE, "", 22, 244, 80, 60, kListStyle, kInterfaces},
    {K::Static, IDC_STATIC, "扫描间隔:ms", 22, 268, 60, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_SCAN_INTERVAL, "", 22, 280, 50, kFieldHeight, kDigitsStyle},
    {K::Static, IDC_TX_LABEL, "发送", 114, 232, 60, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_TX_COUNT, "", 114, 244, 68, kFieldHeight, kCounterStyle},
    {K::Static, IDC_RX_OK_LABEL, "正常通讯次数", 114, 268, 60, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_RX_OK_COUNT, "", 114, 280, 68, kFieldHeight, kCounterStyle},
    {K::PushButton, IDC_START_STOP, "开始扫描", 68, 324, 67, 31, ctl::kTabStop},

    // Channel settings.
    {K::GroupBox, IDC_STATIC, "", 199, 218, 244, 172, 0},
    {K::GroupBox, IDC_STATIC, "RS232/RS485通道", 207, 226, 228, 86, 0},
    {K::Static, IDC_STATIC, "串口:", 215, 245, 40, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_COM_PORT, "", 257, 242, 55, 100, kListStyle, kComPorts},
    {K::Static, IDC_STATIC, "波特率:", 215, 265, 40, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_BAUD, "", 257, 262, 55, 80, kListStyle, kBaudRates},
    {K::Static, IDC_STATIC, "模块地址:", 215, 285, 40, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_MODULE_ADDR, "", 257, 282, 55, kFieldHeight, kDigitsStyle},
    {K::Static, IDC_STATIC, "校验:", 325, 245, 32, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_PARITY, "", 360, 242, 65, 60, kListStyle, kParities},
    {K::Static, IDC_STATIC, "数据位:", 325, 265, 32, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_DATA_BITS, "", 360, 262, 65, 50, kListStyle, kDataBits},
    {K::Static, IDC_STATIC, "停止位:", 325, 285, 32, kLabelHeight, kLabelStyle},
    {K::DropList, IDC_STOP_BITS, "", 360, 282, 65, 50, kListStyle, kStopBits},
    {K::GroupBox, IDC_STATIC, "以太网通道", 207, 318, 228, 64, 0},
    {K::Static, IDC_STATIC, "模块IP地址:", 215, 338, 50, kLabelHeight, kLabelStyle},
    {K::IpAddress, IDC_MODULE_IP, "", 267, 335, 100, kFieldHeight, ctl::kTabStop},
    {K::Static, IDC_STATIC, "模块端口号:", 215, 360, 50, kLabelHeight, kLabelStyle},
    {K::Edit, IDC_TCP_PORT, "", 267, 357, 50, kFieldHeight, kFieldStyle},

    // Log area.
    {K::GroupBox, IDC_STATIC, "信息框", 453, 12, 195, 378, 0},
    {K::Edit, IDC_INFO_BOX, "", 461, 26, 179, 306, kLogStyle},
    {K::PushButton, IDC_CLEAR_LOG, "清屏", 520, 344, 60, 22, ctl::kTabStop},
};

// The OK button is the default one here, so Enter closes the About box, unlike in the main window,
// whose buttons are plain ones.
const SControlTemplate kAboutControls[] = {
    {K::Icon, IDC_STATIC, "", 11, 17, 20, 20, 0},
    {K::Static, IDC_STATIC, "Lindrel 3.0 版", 40, 10, 119, 8, ctl::kNoPrefix | kLabelStyle},
    {K::Static, IDC_STATIC, "Copyright (C) Tamsel", 40, 25, 119, 8, kLabelStyle},
    {K::DefPushButton, IDOK, "确定", 178, 7, 50, 14, ctl::kTabStop},
};
// clang-format on

constexpr int CountOf(const auto& array) { return static_cast<int>(sizeof array / sizeof array[0]); }

// Texts of the help shown in the log at start, one AppendLog each.
constexpr const char* kRule = "==========================================================";
// Written in the source's encoding; OnInitDialog converts each line with CAnsiText before it goes
// to the log.
const char* const kHelpLines[] = {
    kRule,
    " ",
    "1. 选择通讯接口，如：RS232/RS485、以太网",
    " ",
    "2. 配置刚才选择的通讯接口参数",
    " ",
    "3. 点击开始扫描，modbus将模块数据界面上显示",
    " ",
    "4. “设置输出”自动输出相应值",
    " ",
    "5. TCP SERVER : 模块主动发起链接，之后PC正常扫描模块",
    " ",
    kRule,
    " ",
    "咨询或建议请告知，谢谢！",
    " ",
};

// The first field is in the top byte, the order in which ReadModuleIp puts the address together;
// the low byte 0x4B is the last field, 75.
constexpr uint32_t kDefaultModuleIp = 0xC0A8014B;  // 192.168.1.75

// Fixed, whatever the state of the scan; only the counter's background changes with it.
constexpr COLORREF kInterfaceLabelColour = RGB(255, 200, 110);
constexpr COLORREF kCommErrorColour = RGB(255, 0, 0);
constexpr COLORREF kCommOkColour = RGB(200, 200, 200);

}  // namespace

// Sizes are in the same units as the controls. The rightmost group box ends at 453 + 195 = 648 and
// the lowest ones at 390, which leaves a margin of 12 on both sides. The control count comes from
// the table itself, so a control can be added without touching this.
const SDialogTemplate kModTestDialogTemplate = {IDD_MODTEST_DIALOG,
                                                "可编程智能控制器                      模块测试软件",
                                                660,
                                                402,
                                                dlg::kSysMenu | dlg::kMinimizeBox | dlg::kAppWindow,
                                                "宋体",
                                                9,
                                                kModTestControls,
                                                CountOf(kModTestControls)};

const SDialogTemplate kModTestAboutTemplate = {
    IDD_ABOUTBOX, "关于 Lindrel", 235, 55, dlg::kSysMenu, "宋体", 9, kAboutControls, CountOf(kAboutControls)};

// The monitor window gets a reference to a dialog still under construction: its constructor may
// keep the reference, but must not yet use the dialog's window, which does not exist before the
// dialog is run.
CModTestDlg::CModTestDlg()
    : CDialog(kModTestDialogTemplate), m_pMonitorWindow(std::make_unique<CMonitorWindow>(*this)) {}

// Defined here rather than in the class, because destroying the owned CMonitorWindow needs its
// full type, which MonitorWindow.h brings in.
CModTestDlg::~CModTestDlg() = default;

// Knows a single identifier; others give an empty string, not null, so the result can go straight
// into CAnsiText.
const char* LoadStringResource(int nID) { return nID == IDS_ABOUTBOX ? "关于 Lindrel(&A)..." : ""; }

// Ties each member control to its identifier. OnInitDialog calls it before it uses the combos or
// the address control, and OnCtlColor relies on it too, as it asks two of these members for their
// identifiers.
void CModTestDlg::DoDataExchange() {
  DDX_Control(this, IDC_RX_OK_COUNT, m_editRxOkCount);
  DDX_Control(this, IDC_INTERFACE_LABEL, m_staticInterfaceLabel);
  DDX_Control(this, IDC_INTERFACE_GROUP, m_groupInterface);
  DDX_Control(this, IDC_INTERFACE, m_comboInterface);
  DDX_Control(this, IDC_MODULE_IP, m_ipModule);
  DDX_Control(this, IDC_STOP_BITS, m_comboStopBits);
  DDX_Control(this, IDC_DATA_BITS, m_comboDataBits);
  DDX_Control(this, IDC_PARITY, m_comboParity);
  DDX_Control(this, IDC_INFO_BOX, m_editInfoBox);
  DDX_Control(this, IDC_BAUD, m_comboBaud);
  DDX_Control(this, IDC_COM_PORT, m_comboComPort);
}

// The order matters: the base class first, then the member controls, then the menu entries, and
// only then the default values, which are set through those members. Nothing is loaded from an
// earlier run, so the values set here are what each window starts with.
bool CModTestDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  DoDataExchange();

  AppendSystemMenuEntry(*this, IDM_ABOUTBOX, CAnsiText(LoadStringResource(IDS_ABOUTBOX)));
  // Off at every start of the window, since nothing is kept between runs; a
  // command line may have switched it on before the dialog opened.
  AppendSystemMenuEntry(*this, IDM_FRAME_END_READS, CAnsiText("按帧长结束读取"), true);
  // The tick comes from the mode itself and not from a fixed "off", so it is right when the mode
  // was set before the window opened.
  CheckSystemMenuEntry(*this, IDM_FRAME_END_READS, g_serialReadMode.load() == SerialReadMode::FrameEnd);
  // The traffic monitor, a second window; checked while it is open.
  AppendSystemMenuEntry(*this, IDM_TRAFFIC_MONITOR, CAnsiText("通讯监视..."), true);
  // RTU frames over either TCP channel, for modules behind a serial server or
  // a DTU; off at every start as well. Last, so that the entries before it
  // keep their places.
  AppendSystemMenuEntry(*this, IDM_TCP_RTU_FRAMES, CAnsiText("以太网通道使用RTU帧"), true);
  // Shows the framing chosen for the next opening. The channel in use has its own copy, taken in
  // OpenChannel, which can differ while a scan runs.
  CheckSystemMenuEntry(*this, IDM_TCP_RTU_FRAMES, g_tcpFraming.load() == TcpFraming::Rtu);

  // The indexes count from 0 in the lists above. Together they give 9600 baud, no parity, 8 data
  // bits and 1 stop bit on COM3.
  m_comboBaud.SetCurSel(2);      // 9600
  m_comboComPort.SetCurSel(2);   // COM3
  m_comboParity.SetCurSel(2);    // NONE
  m_comboDataBits.SetCurSel(1);  // 8
  m_comboStopBits.SetCurSel(0);  // 1

  // Agrees with the buffer that CheckModuleAddress reads into, three characters and the
  // terminator. With a longer limit a user could type digits that the check does not see.
  GetHost()->LimitItemText(IDC_MODULE_ADDR, 3);

  SetDlgItemText(IDC_MODULE_ADDR, "1");
  SetDlgItemText(IDC_SCAN_INTERVAL, "10");
  m_ipModule.SetAddress(kDefaultModuleIp);
  SetDlgItemText(IDC_TCP_PORT, "502");

  // The serial line, so a scan started without touching anything uses the serial settings and
  // leaves the address and port of the Ethernet group unread.
  m_comboInterface.SetCurSel(2);  // RS232/RS485

  for (const char* pszLine : kHelpLines) AppendLog(*this, CAnsiText(pszLine));

  // Any entry of that name counts, an empty file or a folder alike.
  const std::string strMarker = GetProgramFolder() + "/" + kMarkerFileName;
  // Looked for once, as the window opens: creating or removing the entry later has no effect until
  // the next start. Without it the send counter and its label are hidden, not removed, so code
  // that addresses them by identifier still finds them.
  if (!FileExists(strMarker)) {
    ShowDlgItem(IDC_TX_COUNT, false);
    ShowDlgItem(IDC_TX_LABEL, false);
  }

  // Port names stand for devices here; the list says which, so that a user
  // can see where LINDREL_COMn points before starting a scan.
  std::string strPorts;
  for (int n = 1; n <= 15; ++n) {
    const std::string strName = "COM" + std::to_string(n);
    // A break goes before each entry but the first, so the tooltip has no empty line at its end.
    if (n > 1) strPorts += '\n';
    strPorts += strName + ": " + SerialDeviceForPort(strName.c_str());
  }
  GetHost()->SetItemToolTip(IDC_COM_PORT, strPorts.c_str());
  return true;
}

// Other notifications, such as a changed edit or a new combo selection, are ignored: the fields
// are read when a channel is opened, not as they change.
void CModTestDlg::OnCommand(int nID, int nCode) {
  if (nCode != BN_CLICKED) return;
  if (nID == IDC_CLEAR_LOG)
    OnClearLog();
  else if (nID == IDC_START_STOP)
    OnStartStop();
}

// The low four bits of a system command are used by the system itself, so they are masked off
// before comparing. The identifiers of these entries must therefore have those bits clear and
// differ above them; two that differ only in the low four would be taken for the same one.
// Commands not handled here, closing and minimising among them, go to the base class.
void CModTestDlg::OnSysCommand(unsigned nID) {
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CModTestAboutDlg dlgAbout;
    // Does not return until the About box is closed; a scan goes on meanwhile on its own thread.
    dlgAbout.DoModal();
    return;
  }
  if ((nID & 0xFFF0) == IDM_TRAFFIC_MONITOR) {
    // One entry both opens and closes the monitor, which belongs to the dialog and is reused, not
    // created anew each time.
    m_pMonitorWindow->Toggle();
    return;
  }
  if ((nID & 0xFFF0) == IDM_FRAME_END_READS) {
    // The worker takes the mode at the start of each read, so a scan under
    // way switches with its next exchange.
    const bool bOn = g_serialReadMode.load() != SerialReadMode::FrameEnd;
    // bOn is the state being switched to; the mode, the tick and the log line all follow from it,
    // so they cannot disagree.
    g_serialReadMode.store(bOn ? SerialReadMode::FrameEnd : SerialReadMode::Window);
    CheckSystemMenuEntry(*this, IDM_FRAME_END_READS, bOn);
    AppendLog(*this, CAnsiText(bOn ? "按帧长结束读取: 开" : "按帧长结束读取: 关"));
    return;
  }
  if ((nID & 0xFFF0) == IDM_TCP_RTU_FRAMES) {
    // A scan under way keeps the framing it opened its channel with: a module
    // does not change its framing in mid-scan, so the switch waits for the
    // next start.
    const bool bOn = g_tcpFraming.load() != TcpFraming::Rtu;
    // OpenChannel copies this value into g_channelTcpFraming, and that copy is what decides the
    // framing of a running scan.
    g_tcpFraming.store(bOn ? TcpFraming::Rtu : TcpFraming::Mbap);
    CheckSystemMenuEntry(*this, IDM_TCP_RTU_FRAMES, bOn);
    AppendLog(*this, CAnsiText(bOn ? "以太网通道使用RTU帧: 开" : "以太网通道使用RTU帧: 关"));
    return;
  }
  CDialog::OnSysCommand(nID);
}

// Asked for a control's background when it is drawn. True means that the colour has been set;
// false leaves the control its usual one.
bool CModTestDlg::OnCtlColor(int nID, COLORREF& rgbTextBackground) {
  if (nID == m_staticInterfaceLabel.GetDlgCtrlID()) {
    rgbTextBackground = kInterfaceLabelColour;
    return true;
  }
  if (nID == m_editRxOkCount.GetDlgCtrlID()) {
    // Read at each drawing, so a change shows only once the field is redrawn; SetCommError sees to
    // that.
    rgbTextBackground = g_commError.load() ? kCommErrorColour : kCommOkColour;
    return true;
  }
  return false;
}

// Repaints only on a change. With the flag at 0, a first call with true finds the old value 0,
// stores 1 and has the counter redrawn; a second one finds 1 and returns at once. A long run of
// equal results thus costs no repaints and causes no flicker.
void CModTestDlg::SetCommError(bool bError) {
  const uint8_t nNew = bError ? 1 : 0;
  if (g_commError.exchange(nNew) == nNew) return;
  // Without a host there is no window to redraw; the flag is stored all the same.
  if (CDialogHost* pHost = GetHost()) pHost->InvalidateItem(IDC_RX_OK_COUNT);
}

void CModTestDlg::OnClearLog() { SetDlgItemText(IDC_INFO_BOX, ""); }

// One button for both directions. From Idle it starts a scan, from Scanning it asks for a stop,
// and while a stop is pending a click does nothing, so a second worker cannot be started beside
// one that is still finishing.
void CModTestDlg::OnStartStop() {
  ScanState state = ScanState::Idle;
  // When this exchange fails it writes the actual state into the local variable, which the test
  // for Scanning further down depends on. The state changes before the worker is started, so the
  // worker finds Scanning from its first look.
  if (g_scanState.compare_exchange_strong(state, ScanState::Scanning)) {
    SetDlgItemText(IDC_START_STOP, StartStopCaption(ScanState::Scanning));
    // Touches only the input fields, 8 digital here and 32 analog below. The output set fields are
    // left alone, so values typed before the start are still there for the first write requests.
    for (int i = 0; i < 8; ++i) SetDlgItemText(IDC_DI0 + i, nullptr);
    for (int i = 0; i < 32; ++i) SetDlgItemText(IDC_AI0 + i, nullptr);
    // True means that no thread was started. The worker is given this dialog by pointer, so the
    // dialog has to outlive it; CModTestApp::InitInstance waits for the worker's end for that
    // reason.
    if (Environment().pfnBeginThread(ScanWorker, this)) {
      // No worker to end the scan: do not leave a Scanning state behind.
      g_scanState.store(ScanState::StopRequested);
      // Done while the state is still StopRequested, when clicks have no effect. Were Idle stored
      // first, a new start could set its own caption and have it overwritten by this one.
      SetDlgItemText(IDC_START_STOP, StartStopCaption(ScanState::Idle));
      g_scanState.store(ScanState::Idle);
    }
    return;
  }
  // The second exchange can still fail although the state was Scanning a moment ago, if the scan
  // ended by itself in between; then the caption and the channel are left as they are.
  if (state == ScanState::Scanning && g_scanState.compare_exchange_strong(state, ScanState::StopRequested)) {
    SetDlgItemText(IDC_START_STOP, StartStopCaption(ScanState::StopRequested));
    // A write that the line's flow control holds would never let the worker
    // see the request: end it. That exchange counts as failed.
    InterruptChannel();
  }
}

// Adds one line at the end of the log. The text must already be in the dialog's encoding, which is
// why callers pass literals through CAnsiText. A null text gives an empty line, and without a
// window the call does nothing.
void AppendLog(CModTestDlg& dialog, const char* pszText) {
  CDialogHost* pHost = dialog.GetHost();
  if (!pHost) return;
  std::string strLine = pszText ? pszText : "";
  // A multi-line edit breaks lines at the pair of carriage return and line feed, not at a line
  // feed alone.
  strLine += "\r\n";
  pHost->AppendItemText(IDC_INFO_BOX, strLine.c_str());
}
