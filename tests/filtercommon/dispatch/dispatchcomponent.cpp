// The dispatch test component; FC_DISPATCH_NO_TYPELIB builds it without its
// type library. Registration is only the type library's: the object is no
// filter, so there is nothing for the filter mapper.
#include <new>

#include <streams.h>

#include "tests/filtercommon/dispatch/dispatchcomponent.h"
#include "filtercommon/filterdispatch.h"
#include "filtercommon/filtermodule.h"
#include "filtercommon/traceflags.h"
#include "typelib.h"
#include "filtercommon/typelibreg.h"

// Tracing to the file, so that the registration's trace lines can be read.
extern const DWORD TraceFlags = TRACE_ON | TRACE_FILE;

namespace {

class CFcDispatchObject : public CUnknown, public CFilterDispatchImpl<IFcDispatchTest, &IID_IFcDispatchTest> {
public:
    explicit CFcDispatchObject(LPUNKNOWN pUnk) : CUnknown(NAME("FcDispatchObject"), pUnk), m_lValue(0) {}

    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
        CUnknown* pObject = new (std::nothrow) CFcDispatchObject(pUnk);
        if (pObject == NULL) *phr = E_OUTOFMEMORY;
        return pObject;
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IFcDispatchTest || riid == IID_IDispatch) {
            return GetInterface(static_cast<IFcDispatchTest*>(this), ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP get_Value(LONG* pVal) override {
        CheckPointer(pVal, E_POINTER);
        *pVal = m_lValue;
        return S_OK;
    }
    STDMETHODIMP put_Value(LONG newVal) override {
        m_lValue = newVal;
        return S_OK;
    }
    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
        CheckPointer(sum, E_POINTER);
        *sum = a + b;
        return S_OK;
    }

    ITypeInfo* CachedTypeInfo() const { return m_pTypeInfo; }

private:
    LONG m_lValue;
};

volatile LONG g_cAttach;
void (*volatile g_pfnOnDetach)();

void CALLBACK InitRoutine(BOOL bLoading, const CLSID* /*rclsid*/) {
    if (bLoading) {
        InterlockedIncrement(&g_cAttach);
    } else if (g_pfnOnDetach != nullptr) {
        g_pfnOnDetach();
    }
}

#ifndef FC_DISPATCH_NO_TYPELIB
namespace tl = vorn::typelib;

constexpr tl::MemberDesc kMembers[] = {
    tl::PropGet<&IFcDispatchTest::get_Value>(DISPID_FC_VALUE, u"Value", {u"pVal"}),
    tl::PropPut<&IFcDispatchTest::put_Value>(DISPID_FC_VALUE, u"Value", {u"newVal"}),
    tl::Method<&IFcDispatchTest::Add>(DISPID_FC_ADD, u"Add", {u"a", u"b", u"sum"}),
};
constexpr tl::InterfaceDesc kInterface = tl::Interface<IFcDispatchTest, IDispatch>(u"IFcDispatchTest", kMembers);
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kInterface)};
constexpr tl::LibraryDesc kLibrary = tl::Library(LIBID_FcDispatchLib, 1, 0, u"FcDispatchLib", kTypes);
#endif

}  // namespace

#ifndef FC_DISPATCH_NO_TYPELIB
VORN_TYPELIB_EXPORT(kLibrary);
#endif

CFactoryTemplate g_Templates[] = {
    {u"FcDispatchObject", &CLSID_FcDispatchObject, CFcDispatchObject::CreateInstance, InitRoutine, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VORN_FILTER_DLLMAIN();

STDAPI DllRegisterServer() { return V_RegisterModuleTypeLibrary(g_hFilterModule); }

STDAPI DllUnregisterServer() { return V_UnregisterTypeLibrary(&LIBID_FcDispatchLib); }

#define FC_EXPORT extern "C" __attribute__((visibility("default")))

FC_EXPORT HMODULE FcModuleHandle() { return g_hFilterModule; }

FC_EXPORT void FcSetModuleHandle(HMODULE hModule) { g_hFilterModule = hModule; }

FC_EXPORT ITypeInfo* FcCachedTypeInfo(IFcDispatchTest* pObject) {
    return static_cast<CFcDispatchObject*>(pObject)->CachedTypeInfo();
}

FC_EXPORT LONG FcAttachCount() { return g_cAttach; }

FC_EXPORT void FcOnDetach(void (*pfnDetached)()) { g_pfnOnDetach = pfnDetached; }
