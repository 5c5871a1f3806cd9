// CoInitializeEx and CoUninitialize: per-thread counts and the process-wide
// counts that the implicit multithreaded apartment and library unloading
// depend on. Apartments are bookkeeping only; no call is ever marshaled.
#include <atomic>

#include "platform/com/cominternal.h"
#include "platform/com/serverlibraries.h"

namespace {

struct ThreadComState {
    ULONG initCount = 0;
    DWORD model = 0;
};

thread_local ThreadComState t_state;

// Threads that currently have COM initialised, and those of them in the
// multithreaded apartment. Updated only by a thread for itself.
std::atomic<LONG> g_initialisedThreads{0};
std::atomic<LONG> g_mtaThreads{0};

}  // namespace

namespace vorn::com {

bool CallerMayUseCom() { return t_state.initCount > 0 || g_mtaThreads.load() > 0; }

}  // namespace vorn::com

VORNAPI HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

VORNAPI HRESULT CoInitializeEx(LPVOID /*pvReserved*/, DWORD dwCoInit) {
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    ThreadComState& state = t_state;
    if (state.initCount > 0) {
        if (state.model != model) return RPC_E_CHANGED_MODE;
        ++state.initCount;
        return S_FALSE;
    }
    state.initCount = 1;
    state.model = model;
    g_initialisedThreads.fetch_add(1);
    if (model == COINIT_MULTITHREADED) g_mtaThreads.fetch_add(1);
    return S_OK;
}

VORNAPI void CoUninitialize(void) {
    ThreadComState& state = t_state;
    if (state.initCount == 0) return;
    if (--state.initCount > 0) return;
    if (state.model == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1);
    // Windows unloads the in-process servers when the last apartment of the
    // process goes; those still in use answer S_FALSE and stay.
    if (g_initialisedThreads.fetch_sub(1) == 1) vorn::com::ServerLibraries::Instance().FreeUnused();
}
