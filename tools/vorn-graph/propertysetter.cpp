#include "propertysetter.h"

#include <vector>

#include "comptr.h"
#include "kernel.h"
#include "registry.h"

namespace {

// Bounds the walk over HKCR\Interface.
constexpr DWORD kMaxInterfaces = 100000;

// Interfaces registered with a type library, which makes them automation
// interfaces that a filter may implement as duals.
std::vector<IID> AutomationInterfaces() {
    std::vector<IID> iids;
    HKEY hInterfaces = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface", 0, KEY_READ, &hInterfaces) != ERROR_SUCCESS) return iids;
    WCHAR key[64];
    for (DWORD i = 0; i < kMaxInterfaces; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(hInterfaces, i, key, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY hTypeLib = nullptr;
        const std::u16string sub = std::u16string(key) + u"\\TypeLib";
        if (RegOpenKeyExW(hInterfaces, sub.c_str(), 0, KEY_READ, &hTypeLib) != ERROR_SUCCESS) continue;
        RegCloseKey(hTypeLib);
        IID iid;
        if (SUCCEEDED(IIDFromString(key, &iid))) iids.push_back(iid);
    }
    RegCloseKey(hInterfaces);
    return iids;
}

}  // namespace

HRESULT CPropertySetter::Set(IBaseFilter* pFilter, const std::string& name, const std::string& value) {
    std::u16string wname = vorn::Utf8ToUtf16(name);
    LPOLESTR names[1] = {wname.data()};
    std::vector<CComPtr<IDispatch>> candidates;
    CComPtr<IDispatch> pDispatch;
    if (SUCCEEDED(pFilter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDispatch))) && pDispatch)
        candidates.push_back(pDispatch);
    for (const IID& iid : AutomationInterfaces()) {
        CComPtr<IDispatch> pDual;
        if (SUCCEEDED(pFilter->QueryInterface(iid, reinterpret_cast<void**>(&pDual))) && pDual)
            candidates.push_back(pDual);
    }
    HRESULT hr = DISP_E_UNKNOWNNAME;
    for (IDispatch* pCandidate : candidates) {
        DISPID dispid = 0;
        if (FAILED(pCandidate->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid))) continue;
        return Put(pCandidate, dispid, value);
    }
    return hr;
}

HRESULT CPropertySetter::Put(IDispatch* pDispatch, DISPID dispid, const std::string& value) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(vorn::Utf8ToUtf16(value).c_str());
    if (!arg.bstrVal) return E_OUTOFMEMORY;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&arg, &named, 1, 1};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    HRESULT hr = pDispatch->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr);
    if (excep.bstrSource) SysFreeString(excep.bstrSource);
    if (excep.bstrDescription) SysFreeString(excep.bstrDescription);
    if (excep.bstrHelpFile) SysFreeString(excep.bstrHelpFile);
    if (hr == DISP_E_EXCEPTION && FAILED(excep.scode)) hr = excep.scode;
    VariantClear(&arg);
    return hr;
}
