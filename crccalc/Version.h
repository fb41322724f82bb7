// Ferrow's version block and maker details, shown in the About box (as the
// tool tip of the program's name) and in ferrow.desktop.
// The numbers are the project's (ProjectVersion.h), as in the version block.
#pragma once

#include "ProjectVersion.h"

constexpr unsigned kFileVersion[4] = {MB_VERSION_MAJOR, MB_VERSION_MINOR, MB_VERSION_PATCH, MB_VERSION_BUILD};
constexpr const char* kFileVersionText = MB_VERSION_COMMAS;
constexpr const char* kProductVersionText = MB_VERSION_COMMAS;
constexpr const char* kFileDescription = "用于计算Modbus通信协议串口通信";
constexpr const char* kProductName = "Ferrow 应用程序";
constexpr const char* kInternalName = "Ferrow";
constexpr const char* kOriginalFilename = "Ferrow.EXE";
constexpr const char* kComments = "学习愉快！";
constexpr const char* kCompanyName = "Tamsel";
constexpr const char* kLegalCopyright = "(C) 2026 Tamsel";
constexpr const char* kLegalTrademarks = "Tamsel";
constexpr const char* kMakerWebAddress = "www.tamsel.example";
