#include "filtercommon/filterdispatch.h"

HRESULT LoadFilterTypeInfo(REFIID iid, ITypeInfo** ppTypeInfo) {
    *ppTypeInfo = NULL;
    WCHAR wszPath[kcchFilterModulePath];
    HRESULT hr = GetFilterModuleFileName(g_hFilterModule, wszPath);
    if (FAILED(hr)) return hr;
    ITypeLib* pTypeLib = NULL;
    hr = LoadTypeLib(wszPath, &pTypeLib);
    if (FAILED(hr)) return hr;
    hr = pTypeLib->GetTypeInfoOfGuid(iid, ppTypeInfo);
    pTypeLib->Release();
    if (FAILED(hr)) *ppTypeInfo = NULL;
    return hr;
}
