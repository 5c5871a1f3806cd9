// Names of the HRESULTs and event codes that the tools print.
#pragma once

#include <string>

#include "wintypes.h"

class CCodeNames {
public:
    // "0x80040217 VFW_E_CANNOT_CONNECT", or just the hexadecimal value for
    // a code without a name here.
    static std::string HResult(HRESULT hr);
    // "EC_COMPLETE", or "EC_0x%04X" for a code without a name here.
    static std::string Event(LONG code);
};
