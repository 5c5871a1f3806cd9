// AMovieDllRegisterServer2 refers to the component's g_Templates and g_hInst,
// so it lives apart from the registration helpers that filters use without
// a class table.
#include <string>

#include "platform/dshow/base/factorytemplate.h"
#include "kernel.h"
#include "uuids.h"

namespace {

// Visits the templates in table order and stops at the first failure; templates handled before the
// failing one keep their new state.
HRESULT RegisterAllServers(LPCWSTR szFileName, BOOL bRegister) {
    HRESULT hr = S_OK;
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++) {
        const CFactoryTemplate* pT = &g_Templates[i];
        hr = bRegister ? AMovieSetupRegisterServer(*pT->m_ClsID, pT->m_Name, szFileName)
                       : AMovieSetupUnregisterServer(*pT->m_ClsID);
    }
    return hr;
}

}  // namespace

HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister) {
    char path[4096];
    // A result equal to the buffer size means the path was cut short, so it is treated as a
    // failure just like 0.
    DWORD cch = GetModuleFileNameA(g_hInst, path, sizeof(path));
    if (cch == 0 || cch >= sizeof(path)) {
        DWORD err = GetLastError();
        return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
    }
    std::u16string fileName = vorn::Utf8ToUtf16(std::string_view(path, cch));

    HRESULT hr = S_OK;
    if (bRegister) hr = RegisterAllServers(fileName.c_str(), TRUE);

    if (SUCCEEDED(hr)) {
        // Registration may run on a thread that has not initialised COM.
        HRESULT hrInit = CoInitialize(nullptr);
        IFilterMapper2* pMapper = nullptr;
        hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                              reinterpret_cast<void**>(&pMapper));
        if (SUCCEEDED(hr)) {
            for (int i = 0; i < g_cTemplates; i++) {
                const CFactoryTemplate* pT = &g_Templates[i];
                // Templates without filter setup data are skipped; hr then keeps the previous
                // template's result or the mapper's creation result.
                if (pT->m_pAMovieSetup_Filter)
                    hr = AMovieSetupRegisterFilter2(pT->m_pAMovieSetup_Filter, pMapper, bRegister);
                if (FAILED(hr)) break;
            }
            pMapper->Release();
        }
        // CoInitialize returns S_FALSE when COM was already initialised on this thread, which
        // still needs a matching CoUninitialize; a failed CoInitialize must not be balanced.
        if (SUCCEEDED(hrInit)) CoUninitialize();
    }

    if (SUCCEEDED(hr) && !bRegister) hr = RegisterAllServers(fileName.c_str(), FALSE);
    return hr;
}
