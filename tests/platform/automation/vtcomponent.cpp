// The automation test component: one object that implements IVtDerived and
// serves IDispatch from the component's own type library, the way the filter
// components do (LoadTypeLib of the module's path, GetTypeInfoOfGuid,
// ITypeInfo::GetIDsOfNames and Invoke).
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "kernel.h"
#include "objbase.h"
#include "typelib.h"
#include "tests/platform/automation/vtcomponent.h"

namespace tl = vorn::typelib;

namespace {

// ---------------------------------------------------------------------------
// The type library.

constexpr tl::MemberDesc kBaseMembers[] = {
    tl::PropGet<&IVtBase::get_Count>(DISPID_VT_COUNT, u"Count", {u"pVal"}, u"Successful writes"),
    tl::PropGet<&IVtBase::get_Name>(DISPID_VT_NAME, u"Name", {u"pVal"}),
    tl::PropPut<&IVtBase::put_Name>(DISPID_VT_NAME, u"Name", {u"newVal"}),
    tl::PropGet<&IVtBase::get_Ratio>(DISPID_VT_RATIO, u"Ratio"),
    tl::PropPut<&IVtBase::put_Ratio>(DISPID_VT_RATIO, u"Ratio"),
    tl::PropGet<&IVtBase::get_Enabled>(DISPID_VT_ENABLED, u"Enabled", {tl::Bool(u"pVal")}),
    tl::PropPut<&IVtBase::put_Enabled>(DISPID_VT_ENABLED, u"Enabled", {tl::Bool(u"newVal")}),
    tl::Method<&IVtBase::Configure>(DISPID_VT_CONFIGURE, u"Configure",
                                    {u"name", u"ratio", tl::Bool(u"enabled"), u"limit"}),
    tl::Method<&IVtBase::Add>(DISPID_VT_ADD, u"Add", {u"a", u"b", u"sum"}),
    tl::Method<&IVtBase::Fail>(DISPID_VT_FAIL, u"Fail", {u"code"}),
    tl::PropGet<&IVtBase::get_Mode>(DISPID_VT_MODE, u"Mode", {u"pVal"}),
    tl::PropPut<&IVtBase::put_Mode>(DISPID_VT_MODE, u"Mode", {u"newVal"}),
};

constexpr tl::MemberDesc kDerivedMembers[] = {
    tl::PropGet<&IVtDerived::get_Limit>(DISPID_VT_LIMIT, u"Limit", {u"pVal"}),
    tl::PropPut<&IVtDerived::put_Limit>(DISPID_VT_LIMIT, u"Limit", {u"newVal"}),
    tl::Method<&IVtDerived::Split>(DISPID_VT_SPLIT, u"Split", {u"value", u"whole", u"fraction"}),
    tl::Method<&IVtDerived::Describe>(DISPID_VT_DESCRIBE, u"Describe", {u"value", u"text"}),
    tl::Method<&IVtDerived::Greet>(DISPID_VT_GREET, u"Greet", {tl::Optional(u"name"), u"text"}),
    tl::PropGet<&IVtDerived::get_Self>(DISPID_VT_SELF, u"Self", {u"pVal"}),
    tl::Method<&IVtDerived::Same>(DISPID_VT_SAME, u"Same", {u"other", tl::Bool(u"pVal")}),
    tl::PropGet<&IVtDerived::get_Item>(DISPID_VT_ITEM, u"Item", {u"index", u"pVal"}),
    tl::PropPut<&IVtDerived::put_Item>(DISPID_VT_ITEM, u"Item", {u"index", u"newVal"}),
};

constexpr tl::MemberDesc kPlainMembers[] = {
    tl::Method<&IVtPlain::Ping>(1, u"Ping", {u"pVal"}),
};

constexpr tl::MemberDesc kAutoMembers[] = {
    tl::Method<&IVtAuto::Echo>(1, u"Echo", {u"value", u"result"}),
};

constexpr tl::InterfaceDesc kBase =
    tl::Interface<IVtBase, IDispatch>(u"IVtBase", kBaseMembers, tl::kDual, u"Base of the test interfaces");
constexpr tl::InterfaceDesc kDerived = tl::Interface<IVtDerived, IVtBase>(u"IVtDerived", kDerivedMembers);
constexpr tl::InterfaceDesc kPlain = tl::Interface<IVtPlain, IUnknown>(u"IVtPlain", kPlainMembers, 0);
constexpr tl::InterfaceDesc kAuto = tl::Interface<IVtAuto, IUnknown>(u"IVtAuto", kAutoMembers, tl::kOleAutomation);

constexpr tl::EnumValueDesc kModeValues[] = {
    {u"VtMode_Off", VtMode_Off},
    {u"VtMode_Slow", VtMode_Slow},
    {u"VtMode_Fast", VtMode_Fast},
};
constexpr tl::EnumDesc kMode = tl::Enum(u"VtMode", kModeValues);

constexpr tl::CoClassImplDesc kObjectImpls[] = {
    {IID_IVtDerived, IMPLTYPEFLAG_FDEFAULT},
    {IID_IVtPlain, 0},
};
constexpr tl::CoClassDesc kObject = tl::CoClass(CLSID_VtObject, u"VtObject", kObjectImpls, u"The test object");

constexpr tl::TypeEntry kTypes[] = {
    tl::Entry(kMode), tl::Entry(kBase), tl::Entry(kDerived), tl::Entry(kPlain), tl::Entry(kAuto), tl::Entry(kObject),
};

constexpr tl::LibraryDesc kLibrary = tl::Library(LIBID_VtLib, 1, 2, u"VtLib", kTypes, u"Automation test library");

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);

namespace {

std::atomic<LONG> g_objects{0};

std::u16string ModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return {};
    return vorn::Utf8ToUtf16(info.dli_fname);
}

std::u16string Text(const char* s) { return vorn::Utf8ToUtf16(s); }

class VtObject final : public IVtDerived {
public:
    VtObject() { ++g_objects; }
    ~VtObject() {
        if (ITypeInfo* info = m_info.load()) info->Release();
        SysFreeString(m_name);
        --g_objects;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IVtBase) ||
            IsEqualIID(riid, IID_IVtDerived)) {
            *ppv = static_cast<IVtDerived*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // IDispatch, from the type library inside this component.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
        if (HRESULT hr = LoadTypeInfo(); FAILED(hr)) return hr;
        *pp = m_info.load();
        (*pp)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (HRESULT hr = LoadTypeInfo(); FAILED(hr)) return hr;
        return m_info.load()->GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                        UINT* argErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (HRESULT hr = LoadTypeInfo(); FAILED(hr)) return hr;
        return m_info.load()->Invoke(static_cast<IVtDerived*>(this), id, flags, params, result, excep, argErr);
    }

    // IVtBase
    STDMETHODIMP get_Count(LONG* pVal) override { return Put(pVal, m_count); }
    STDMETHODIMP get_Name(BSTR* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = m_name ? SysAllocStringLen(m_name, SysStringLen(m_name)) : nullptr;
        return (m_name && !*pVal) ? E_OUTOFMEMORY : S_OK;
    }
    STDMETHODIMP put_Name(BSTR newVal) override {
        BSTR copy = newVal ? SysAllocStringLen(newVal, SysStringLen(newVal)) : nullptr;
        if (newVal && !copy) return E_OUTOFMEMORY;
        SysFreeString(m_name);
        m_name = copy;
        return Wrote();
    }
    STDMETHODIMP get_Ratio(DOUBLE* pVal) override { return Put(pVal, m_ratio); }
    STDMETHODIMP put_Ratio(DOUBLE newVal) override {
        m_ratio = newVal;
        return Wrote();
    }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* pVal) override { return Put(pVal, m_enabled); }
    STDMETHODIMP put_Enabled(VARIANT_BOOL newVal) override {
        m_enabled = newVal ? VARIANT_TRUE : VARIANT_FALSE;
        return Wrote();
    }
    STDMETHODIMP Configure(BSTR name, DOUBLE ratio, VARIANT_BOOL enabled, LONG limit) override {
        if (limit < 0) return E_INVALIDARG;
        if (HRESULT hr = put_Name(name); FAILED(hr)) return hr;
        m_ratio = ratio;
        m_enabled = enabled ? VARIANT_TRUE : VARIANT_FALSE;
        m_limit = limit;
        m_count -= 1;  // put_Name counted already
        return Wrote();
    }
    // Wraps as 32-bit arithmetic does, whatever a script passes.
    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override { return Put(sum, (LONG)((ULONG)a + (ULONG)b)); }
    STDMETHODIMP Fail(LONG code) override { return code; }
    STDMETHODIMP get_Mode(VtMode* pVal) override { return Put(pVal, m_mode); }
    STDMETHODIMP put_Mode(VtMode newVal) override {
        if (newVal < VtMode_Off || newVal > VtMode_Fast) return E_INVALIDARG;
        m_mode = newVal;
        return Wrote();
    }

    // IVtDerived
    STDMETHODIMP get_Limit(LONG* pVal) override { return Put(pVal, m_limit); }
    STDMETHODIMP put_Limit(LONG newVal) override {
        if (newVal < 0) return E_INVALIDARG;
        m_limit = newVal;
        return Wrote();
    }
    STDMETHODIMP Split(DOUBLE value, LONG* whole, DOUBLE* fraction) override {
        if (!whole || !fraction) return E_POINTER;
        double w = std::trunc(value);
        // NaN and whole parts beyond a LONG have no LONG to give.
        if (!(w >= -2147483648.0 && w <= 2147483647.0)) return DISP_E_OVERFLOW;
        *whole = static_cast<LONG>(w);
        *fraction = value - w;
        return S_OK;
    }
    STDMETHODIMP Describe(VARIANT value, BSTR* text) override {
        if (!text) return E_POINTER;
        char buf[64];
        VARIANT shown;
        VariantInit(&shown);
        std::string s;
        if (SUCCEEDED(VariantChangeType(&shown, &value, 0, VT_BSTR))) {
            s = vorn::Utf16ToUtf8(std::u16string_view(shown.bstrVal ? shown.bstrVal : u"",
                                                      shown.bstrVal ? SysStringLen(shown.bstrVal) : 0));
        }
        VariantClear(&shown);
        std::snprintf(buf, sizeof buf, "%u:", static_cast<unsigned>(value.vt));
        *text = SysAllocString((Text(buf) + Text(s.c_str())).c_str());
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP Greet(VARIANT name, BSTR* text) override {
        if (!text) return E_POINTER;
        std::u16string greeting = u"Hello, ";
        if (name.vt == VT_ERROR && name.scode == DISP_E_PARAMNOTFOUND) {
            greeting += u"nobody";
        } else if (name.vt == VT_BSTR && name.bstrVal) {
            greeting += name.bstrVal;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        *text = SysAllocString(greeting.c_str());
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_Self(IVtDerived** pVal) override {
        if (!pVal) return E_POINTER;
        AddRef();
        *pVal = this;
        return S_OK;
    }
    STDMETHODIMP Same(IVtBase* other, VARIANT_BOOL* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = other == static_cast<IVtBase*>(this) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_Item(LONG index, LONG* pVal) override {
        if (index < 0 || index >= 4) return DISP_E_BADINDEX;
        return Put(pVal, m_items[index]);
    }
    STDMETHODIMP put_Item(LONG index, LONG newVal) override {
        if (index < 0 || index >= 4) return DISP_E_BADINDEX;
        m_items[index] = newVal;
        return Wrote();
    }

private:
    template <class T>
    static HRESULT Put(T* out, T value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    HRESULT Wrote() {
        ++m_count;
        return S_OK;
    }

    // The first call of every thread may race to fill the cache; the loser
    // releases its own reference.
    HRESULT LoadTypeInfo() {
        if (m_info.load()) return S_OK;
        ITypeLib* lib = nullptr;
        if (HRESULT hr = LoadTypeLib(ModulePath().c_str(), &lib); FAILED(hr)) return hr;
        ITypeInfo* info = nullptr;
        HRESULT hr = lib->GetTypeInfoOfGuid(IID_IVtDerived, &info);
        lib->Release();
        if (FAILED(hr)) return hr;
        ITypeInfo* expected = nullptr;
        if (!m_info.compare_exchange_strong(expected, info)) info->Release();
        return S_OK;
    }

    std::atomic<ULONG> m_refs{1};
    std::atomic<ITypeInfo*> m_info{nullptr};
    LONG m_count = 0;
    BSTR m_name = nullptr;
    DOUBLE m_ratio = 0.0;
    VARIANT_BOOL m_enabled = VARIANT_FALSE;
    VtMode m_mode = VtMode_Off;
    LONG m_limit = 0;
    LONG m_items[4] = {};
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* obj = new (std::nothrow) VtObject;
        if (!obj) return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_VtObject)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }
