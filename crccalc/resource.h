// Resource numbers of Ferrow.
#pragma once

// Ties templates, controls and handlers together; IDM_ABOUTBOX keeps its low four bits clear for
// OnSysCommand's mask.
#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CRCCALC_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_BYTE_COUNT 1000
#define IDC_HEX_FRAME 1001
#define IDC_MORE 1002
#define IDC_FRAME_ECHO 1003
#define IDC_CRC_VALUE 1004
#define IDC_ABOUT_NAME 1005
