// The graph manager component: its class table and entry points. The graph
// is no filter, so registration writes only the COM server keys and needs
// no filter mapper.
#include <string>

#include "platform/dshow/graph/filtergraph.h"

CFactoryTemplate g_Templates[] = {
    {u"Filter Graph", &CLSID_FilterGraph, CFilterGraph::CreateInstance, nullptr, nullptr},
    {u"Filter Graph no thread", &CLSID_FilterGraphNoThread, CFilterGraph::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

__attribute__((constructor)) void ProcessAttach() {
    DllEntryPoint(reinterpret_cast<HINSTANCE>(VornModuleFromAddress(reinterpret_cast<const void*>(&ProcessAttach))),
                  DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ProcessDetach() { DllEntryPoint(g_hInst, DLL_PROCESS_DETACH, nullptr); }

HRESULT ModuleFileName(std::u16string* pName) {
    char path[4096];
    DWORD cch = GetModuleFileNameA(g_hInst, path, sizeof(path));
    if (cch == 0 || cch >= sizeof(path)) {
        DWORD err = GetLastError();
        return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
    }
    *pName = vorn::Utf8ToUtf16(std::string_view(path, cch));
    return S_OK;
}

}  // namespace

STDAPI DllRegisterServer() {
    std::u16string fileName;
    HRESULT hr = ModuleFileName(&fileName);
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i)
        hr = AMovieSetupRegisterServer(*g_Templates[i].m_ClsID, g_Templates[i].m_Name, fileName.c_str());
    return hr;
}

STDAPI DllUnregisterServer() {
    for (int i = 0; i < g_cTemplates; ++i) AMovieSetupUnregisterServer(*g_Templates[i].m_ClsID);
    return S_OK;
}
