// Resource numbers of Lindrel.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MODTEST_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_COM_PORT 1007
#define IDC_BAUD 1008
#define IDC_INFO_BOX 1016
#define IDC_CLEAR_LOG 1017
#define IDC_PARITY 1031
#define IDC_DATA_BITS 1037
#define IDC_STOP_BITS 1039
#define IDC_INTERFACE_GROUP 1040
#define IDC_TCP_PORT 1043
#define IDC_MODULE_ADDR 1050
#define IDC_MODULE_IP 1051
#define IDC_INTERFACE 1052
#define IDC_SCAN_INTERVAL 1053
#define IDC_TX_COUNT 1054
#define IDC_INTERFACE_LABEL 1055
#define IDC_AO0 1064      // AO read-back 0 to 7: 1064-1071
#define IDC_DI0 1072      // DI 0 to 7: 1072-1079
#define IDC_DO0 1080      // DO read-back 0 to 7: 1080-1087
#define IDC_AO_SET0 1088  // AO set 0 to 7: 1088-1095
#define IDC_DO_SET0 1096  // DO set 0 to 7: 1096-1103
#define IDC_RX_OK_COUNT 1104
#define IDC_RX_OK_LABEL 1105
#define IDC_TX_LABEL 1106
#define IDC_START_STOP 1112
#define IDC_AI0 2000  // AI 0 to 31: 2000-2031
