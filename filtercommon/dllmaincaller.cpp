#include "filtercommon/dllmaincaller.h"

CDllMainCaller::CDllMainCaller(PFN_DLLMAIN pfnDllMain)
    : m_pfnDllMain(pfnDllMain),
      m_hModule((HINSTANCE)VornModuleFromAddress((const void*)pfnDllMain)),
      m_bAttached(FALSE) {
    if (m_pfnDllMain == NULL) return;
    m_bAttached = m_pfnDllMain(m_hModule, DLL_PROCESS_ATTACH, NULL);
    if (!m_bAttached) {
        // A shared object cannot refuse to load, so the component stays
        // mapped but detached; its entry points find it uninitialised.
        OutputDebugStringA("DllMain refused DLL_PROCESS_ATTACH\n");
        m_pfnDllMain(m_hModule, DLL_PROCESS_DETACH, NULL);
    }
}

CDllMainCaller::~CDllMainCaller() {
    if (m_bAttached) m_pfnDllMain(m_hModule, DLL_PROCESS_DETACH, NULL);
}
