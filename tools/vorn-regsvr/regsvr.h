// What vorn-regsvr does for one component, and how it finds the components
// of a build.
#pragma once

#include <string>
#include <vector>

#include "wintypes.h"

namespace vorn::regsvr {

class Registration {
public:
    // Loads the component (LoadLibrary, so RTLD_LOCAL) and calls its
    // DllRegisterServer or DllUnregisterServer. On failure `error` says what
    // went wrong, with the HRESULT in hex.
    static HRESULT Run(const std::string& path, bool unregister, std::string* error);

    // The components of the build that `program` (a path in its bin/ folder)
    // belongs to: every shared object in the lib/ folder beside bin/ that
    // exports DllRegisterServer, except the platform library: the platform's
    // runtime components first, then the system's, each group sorted by file
    // name so that the order is the same on every run. Unregistration walks
    // the list backwards.
    static std::vector<std::string> BuildComponents(const std::string& program);

    // "0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", the form of every
    // HRESULT this tool prints (just the hexadecimal value for unnamed codes).
    static std::string FormatHresult(HRESULT hr);
};

}  // namespace vorn::regsvr
