#include "tools/vorn-graph/propertysetter.h"

#include <vector>

#include "platform/atl/comptr.h"
#include "kernel.h"
#include "registry.h"
#include "wincrypt.h"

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
    SecureZeroMemory(arg.bstrVal, SysStringByteLen(arg.bstrVal));
    VariantClear(&arg);
    if (hr == DISP_E_MEMBERNOTFOUND) hr = Call(pDispatch, dispid, value);
    return hr;
}

HRESULT CPropertySetter::Call(IDispatch* pDispatch, DISPID dispid, const std::string& value) {
    // A method: the value's parts before and after its first ':' are the
    // two arguments (AddUser=name:password), or the whole value is one.
    const size_t colon = value.find(':');
    std::vector<std::string> parts;
    if (colon == std::string::npos) {
        parts.push_back(value);
    } else {
        parts.push_back(value.substr(0, colon));
        parts.push_back(value.substr(colon + 1));
    }
    VARIANT args[2];
    const UINT cArgs = static_cast<UINT>(parts.size());
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cArgs; ++i) {
        // Arguments go in reverse order.
        VARIANT& arg = args[cArgs - 1 - i];
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(vorn::Utf8ToUtf16(parts[i]).c_str());
        if (!arg.bstrVal) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        DISPPARAMS params = {args, nullptr, cArgs, 0};
        EXCEPINFO excep = {};
        UINT argErr = 0;
        VARIANT result;
        VariantInit(&result);
        hr = pDispatch->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, &argErr);
        if (excep.bstrSource) SysFreeString(excep.bstrSource);
        if (excep.bstrDescription) SysFreeString(excep.bstrDescription);
        if (excep.bstrHelpFile) SysFreeString(excep.bstrHelpFile);
        if (hr == DISP_E_EXCEPTION && FAILED(excep.scode)) hr = excep.scode;
        VariantClear(&result);
    }
    for (UINT i = 0; i < cArgs; ++i) {
        if (args[i].bstrVal) SecureZeroMemory(args[i].bstrVal, SysStringByteLen(args[i].bstrVal));
        VariantClear(&args[i]);
    }
    return hr;
}
