// Registration of a filter component's type library, for its
// DllRegisterServer and DllUnregisterServer. A filter's DllRegisterServer
// registers its classes with the base classes first, then calls
// V_RegisterModuleTypeLibrary(g_hFilterModule) and returns its failure; its
// DllUnregisterServer ends with V_UnregisterTypeLibrary of its library
// identifier.
//
// Failures of the platform's type-library calls are returned unchanged; the
// only diagnostics are two trace lines of V_RegisterTypeLibrary.
#pragma once

#include "ole2.h"

// LoadTypeLib(pwszPath), then RegisterTypeLib with that path and no help
// directory.
HRESULT V_RegisterTypeLibrary(LPCWSTR pwszPath);
// The type library inside the module's own file.
HRESULT V_RegisterModuleTypeLibrary(HMODULE hModule);
// Version 1.0, locale 0, SYS_WIN32.
HRESULT V_UnregisterTypeLibrary(const GUID* pLibid);
