// Registrar scripts: a class's registry entries as a static table of rows
// under HKEY_CLASSES_ROOT, written on registration and removed on
// unregistration.
//
// Each row names a key path (components separated by '\'), optionally a
// value of that key (a NULL name is the default value) and flags. Texts may
// hold %NAME% replacements (%MODULE% the library's full path, %CLSID% the
// class identifier in braces, %LIBID% the type library's identifier, and
// any the caller adds); %% is a percent sign.
//
// Registration creates every key of the table in order and writes its
// values; a ForceRemove key is first deleted with everything below it.
// Unregistration deletes the keys of the table, deepest first, except those
// marked NoRemove; a key that still has subkeys not removed here (rows that
// others added) is left in place, as is every key the table only passes
// through.
#pragma once

#include <map>
#include <string>

#include "objbase.h"

namespace vorn::atl {

enum RegistryRowFlags : DWORD {
    kRegNoRemove = 0x1,
    kRegForceRemove = 0x2,
    // The value is a REG_DWORD written as decimal text in the row.
    kRegDword = 0x4,
};

struct RegistryRow {
    const char* key;
    const char* valueName;
    const char* value;  // NULL: the row only makes the key exist
    DWORD flags;
};

class Registrar {
public:
    using Replacements = std::map<std::string, std::string>;

    // Registry failures are returned as HRESULTs; a row with an unknown
    // replacement or a bad DWORD fails with E_INVALIDARG before anything is
    // written.
    static HRESULT Run(const RegistryRow* rows, size_t count, const Replacements& replacements, bool reg);

    // The text with its replacements made; false for an unknown name or a
    // lone '%'.
    static bool Expand(const char* text, const Replacements& replacements, std::string* out);
};

}  // namespace vorn::atl
