// Number reading the way Windows reads dialog fields.
#pragma once

#include <cstdint>

// The dialog-integer read of an unsigned field: leading blanks skipped, then
// decimal digits that must run to the end of the text (trailing blanks allowed).
// Anything else, no digits at all, or a value beyond 32 bits gives 0, as the
// platform's read fails on such text.
unsigned int ReadDialogUnsigned(const char* text);

// The C library's atoi, without its undefined behaviour: leading white space,
// one optional sign, digits up to the first other character, 0 when there are
// none. The value wraps modulo 2^32 like the 32-bit accumulation of the
// C library on Windows, instead of overflowing.
int AtoiWrapped(const char* text);
