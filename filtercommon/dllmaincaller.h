// CDllMainCaller: runs a component's DllMain when the component is loaded
// (DLL_PROCESS_ATTACH) and when it is unloaded (DLL_PROCESS_DETACH), as the
// loader does on Windows. The module handle given is the component's own
// dlopen handle, found from the address of its DllMain.
//
// Every component has exactly one, made with VORN_DLLMAIN_CALLER in one of its
// source files:
//
//     BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID pvReserved) { ... }
//     VORN_DLLMAIN_CALLER(DllMain);
//
// The filter components use VORN_FILTER_DLLMAIN (filtermodule.h), which
// defines their common DllMain and its caller together.
//
// Order: the trace state of the component is made first and destroyed last
// (priority 101), then DllMain attaches (102), then the component's other
// statics are made; at unload they are destroyed before DllMain detaches.
#pragma once

#include "windows.h"

typedef BOOL(WINAPI* PFN_DLLMAIN)(HINSTANCE hModule, DWORD dwReason, LPVOID pvReserved);

class CDllMainCaller {
public:
    explicit CDllMainCaller(PFN_DLLMAIN pfnDllMain);
    ~CDllMainCaller();
    CDllMainCaller(const CDllMainCaller&) = delete;
    CDllMainCaller& operator=(const CDllMainCaller&) = delete;

private:
    PFN_DLLMAIN m_pfnDllMain;
    HINSTANCE m_hModule;
    // FALSE when DllMain refused the attach; it has then been detached at
    // once, as Windows does, and is not called again.
    BOOL m_bAttached;
};

#define VORN_DLLMAIN_CALLER(pfnDllMain) \
    static CDllMainCaller s_DllMainCaller __attribute__((init_priority(102))) (pfnDllMain)
