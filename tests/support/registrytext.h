// Reading what a component wrote to the registry, and calling its exports:
// the helpers the registration tests share.
#pragma once

#include <map>
#include <string>

#include "kernel.h"
#include "registry.h"

namespace vorn::test {

// The GUID as the registry spells it: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(REFGUID guid);

// True when the key opens for reading (below HKEY_CLASSES_ROOT when no root
// is given).
bool KeyExists(const std::string& path);
bool KeyExists(HKEY root, const std::string& path);

// Calls an exported STDAPI function without arguments (DllRegisterServer,
// DllUnregisterServer); E_NOINTERFACE when the module does not export it.
HRESULT CallExport(HMODULE hModule, const char* name);

// Every value at and below a key, as "path\subkey\name" = "type:data".
using RegistryDump = std::map<std::string, std::string>;
void DumpKey(HKEY root, const std::string& path, RegistryDump* pDump);

}  // namespace vorn::test
