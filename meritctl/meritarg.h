// The merit argument of meritctl: hexadecimal, with or without a leading
// 0x, read as swscanf("%x") reads it (leading blanks and a '+' sign are
// accepted, reading stops at the first character that is no hexadecimal
// digit).
#pragma once

#include <string>

#include "wintypes.h"

// FALSE for a text that swscanf would leave the value unset for (no
// hexadecimal digit), a negative value and a value wider than 32 bits: none
// of them is a merit, and the tool must not guess one.
BOOL ParseMeritArgument(const std::string& text, DWORD* pMerit);
