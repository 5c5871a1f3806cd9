#include "tests/platform/automation/scriptclient.h"

#include <dlfcn.h>

#include <stdexcept>

#include "tests/platform/automation/vtcomponent.h"

namespace vt {

Var& Var::operator=(Var&& other) noexcept {
    if (this != &other) {
        VariantClear(&v);
        v = other.v;
        VariantInit(&other.v);
    }
    return *this;
}

Var Var::I4(LONG x) {
    Var r;
    r.v.vt = VT_I4;
    r.v.lVal = x;
    return r;
}

Var Var::I2(SHORT x) {
    Var r;
    r.v.vt = VT_I2;
    r.v.iVal = x;
    return r;
}

Var Var::R8(double x) {
    Var r;
    r.v.vt = VT_R8;
    r.v.dblVal = x;
    return r;
}

Var Var::Bool(bool x) {
    Var r;
    r.v.vt = VT_BOOL;
    r.v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}

Var Var::Str(const char16_t* text) {
    Var r;
    r.v.vt = VT_BSTR;
    r.v.bstrVal = SysAllocString(text);
    return r;
}

Var Var::Unknown(IUnknown* p) {
    Var r;
    r.v.vt = VT_UNKNOWN;
    r.v.punkVal = p;
    if (p) p->AddRef();
    return r;
}

Var Var::Dispatch(IDispatch* p) {
    Var r;
    r.v.vt = VT_DISPATCH;
    r.v.pdispVal = p;
    if (p) p->AddRef();
    return r;
}

Var Var::Missing() {
    Var r;
    r.v.vt = VT_ERROR;
    r.v.scode = DISP_E_PARAMNOTFOUND;
    return r;
}

Var Var::Ref(VARTYPE vt, void* target) {
    Var r;
    r.v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    r.v.byref = target;
    return r;
}

std::u16string Var::Text() const {
    if (v.vt != VT_BSTR || !v.bstrVal) return {};
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

CallResult& CallResult::operator=(CallResult&& other) noexcept {
    if (this != &other) {
        FreeExcep();
        hr = other.hr;
        result = std::move(other.result);
        excep = other.excep;
        other.excep = EXCEPINFO{};
        argErr = other.argErr;
    }
    return *this;
}

CallResult::~CallResult() { FreeExcep(); }

void CallResult::FreeExcep() {
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    excep = EXCEPINFO{};
}

CallResult Invoke(IDispatch* d, DISPID id, WORD flags, std::vector<Var> args, std::vector<Named> named, Want want) {
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> names;
    for (Named& n : named) {
        rgvarg.push_back(n.value.v);
        names.push_back(n.id);
    }
    for (auto it = args.rbegin(); it != args.rend(); ++it) rgvarg.push_back(it->v);
    DISPPARAMS dp{rgvarg.data(), names.empty() ? nullptr : names.data(), static_cast<UINT>(rgvarg.size()),
                  static_cast<UINT>(names.size())};
    CallResult r;
    r.hr = d->Invoke(id, IID_NULL, 0, flags, &dp, want == Want::NoResult ? nullptr : &r.result.v,
                     want == Want::NoExcep ? nullptr : &r.excep, &r.argErr);
    // Out-arguments by reference were written through rgvarg's pointers; the
    // copies in rgvarg are shallow, so the Var objects still own the values.
    return r;
}

CallResult Get(IDispatch* d, DISPID id, std::vector<Var> indexes) {
    return Invoke(d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(indexes));
}

CallResult Put(IDispatch* d, DISPID id, Var value, std::vector<Var> indexes) {
    std::vector<Named> named;
    named.push_back({DISPID_PROPERTYPUT, std::move(value)});
    return Invoke(d, id, DISPATCH_PROPERTYPUT, std::move(indexes), std::move(named));
}

CallResult Call(IDispatch* d, DISPID id, std::vector<Var> args) {
    return Invoke(d, id, DISPATCH_METHOD, std::move(args));
}

HRESULT Ids(IDispatch* d, std::vector<std::u16string> names, std::vector<DISPID>* ids) {
    std::vector<LPOLESTR> ptrs;
    for (auto& n : names) ptrs.push_back(n.data());
    ids->assign(names.size(), 12345);
    return d->GetIDsOfNames(IID_NULL, ptrs.data(), static_cast<UINT>(ptrs.size()), 0, ids->data());
}

std::string ComponentPath() { return VT_COMPONENT_PATH; }

IDispatch* CreateObject() {
    // Kept open for the whole run, as the COM runtime would keep it.
    static void* module = dlopen(VT_COMPONENT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) throw std::runtime_error(dlerror());
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (!getClassObject) throw std::runtime_error("no DllGetClassObject");
    IClassFactory* factory = nullptr;
    if (FAILED(getClassObject(CLSID_VtObject, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        throw std::runtime_error("no class factory");
    }
    IDispatch* d = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
    factory->Release();
    if (FAILED(hr)) throw std::runtime_error("CreateInstance failed");
    return d;
}

}  // namespace vt
