// IPv4 addresses as dotted-decimal text, the one conversion for the whole
// program (host byte order, 0x7F000001 is "127.0.0.1").
#pragma once

#include <cstdint>
#include <string>

// Exactly four decimal numbers of 0 to 255 separated by dots, nothing before
// or after. True on failure; dwAddress is then left as it was.
bool ParseIPv4(const char* pszText, uint32_t& dwAddress);
std::string FormatIPv4(uint32_t dwAddress);
// Text set into an IP address control, as the control takes it: four decimal
// numbers separated by dots and nothing after, a number above 255 counting as
// 255. True on failure (the control then keeps its address).
bool ParseIPv4Control(const char* pszText, uint32_t& dwAddress);
