// The calculator's compute path, shared by the dialog and ferrow-cli so that
// both show exactly the same result for the same input.
#pragma once

#include "HexFrame.h"

// Checks a byte-count field text (code page 936) as the calculator does on
// every change. Returns nullptr when the field is accepted, otherwise the
// message (UTF-8) to show before the field is set back to "1". The field holds
// at most two characters; a longer text is refused like any bad count.
const char* ByteCountMessage(const char* fieldText);

// Parses `frameText` with `byteCount` and, on Ok, steps g_crcRegister over the
// bytes, stores the register in `*crcRegister` and the bytes in `bytes`
// (kMaxFrameBytes long). g_crcRegister holds 0xFFFF again on return, on every
// path.
HexFrameStatus ComputeFrameCrc(const char* frameText, int byteCount, unsigned char* bytes, unsigned int* crcRegister);

// The message (UTF-8) that goes with a failed status, nullptr for Ok.
const char* HexFrameMessage(HexFrameStatus status);

// The register as the result field shows it: "%8X", so 0x39B8 is four blanks
// and "39B8". `text` holds at least 9 bytes.
void FormatCrcText(char* text, unsigned int crcRegister);
