// The module handle of a filter component and the DllMain that records it.
//
// g_hFilterModule is written by the component's DllMain on process attach,
// before any other code of the component runs (dllmaincaller.h), and read by
// CFilterDispatchImpl::LoadTypeInfo and by the component's registration,
// which both need the component's own file: its type library is inside it.
#pragma once

#include "filtercommon/dllmaincaller.h"
#include "windows.h"

extern HMODULE g_hFilterModule;

// Windows' MAX_PATH, the limit the file name of a component is read with.
inline constexpr DWORD kcchFilterModulePath = 260;

// The file name of hModule as UTF-16, from GetModuleFileNameA. A failure, a
// name that does not fit kcchFilterModulePath characters included, gives the
// last error in FACILITY_WIN32 form.
HRESULT GetFilterModuleFileName(HMODULE hModule, WCHAR (&wszPath)[kcchFilterModulePath]);

// The DllMain of the filter components and its caller: on process attach it
// records the module handle, then in every case forwards to the base
// classes' DllEntryPoint (declared by streams.h, which the component
// includes) and returns its result. Used once, at namespace scope, in a
// source file of the component.
#define VORN_FILTER_DLLMAIN()                                                   \
    BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID pvReserved) { \
        if (dwReason == DLL_PROCESS_ATTACH) g_hFilterModule = hModule;          \
        return DllEntryPoint(hModule, dwReason, pvReserved);                    \
    }                                                                           \
    VORN_DLLMAIN_CALLER(DllMain)
