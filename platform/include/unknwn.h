// IUnknown and IClassFactory, and the declaration macros every COM interface
// of the system is written with.
//
// An interface is a struct of pure virtual methods with no virtual destructor
// and no data, so that its vtable slots are its methods in declaration order,
// base interface first, the same in every shared library that includes it.
#pragma once

#include <type_traits>

#include "wintypes.h"

#ifndef interface
#define interface struct
#endif

#define EXTERN_C extern "C"
#define PURE = 0

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// A component's Dll* entry points are declared with STDAPI: C linkage and
// default visibility, so that they are the only symbols a component built
// with -fvisibility=hidden exports.
#define STDAPI EXTERN_C __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C __attribute__((visibility("default"))) type STDAPICALLTYPE

#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

// There is no __uuidof: an interface names its identifier once with
// VORN_INTERFACE_IID, and templates (smart pointers, COM maps, IID_PPV_ARGS)
// find it through vorn::IidOf<Itf>(). The macro is used at global scope.
namespace vorn {
template <class Itf>
struct InterfaceTraits;
template <class Itf>
constexpr const IID& IidOf() {
    return InterfaceTraits<std::remove_cv_t<Itf>>::iid;
}
}  // namespace vorn

#define VORN_INTERFACE_IID(itf, iidConstant)           \
    template <>                                        \
    struct vorn::InterfaceTraits<itf> {                \
        static constexpr const IID& iid = iidConstant; \
    }

#define IID_PPV_ARGS(pp)                                                       \
    vorn::IidOf<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), \
        reinterpret_cast<void**>(static_cast<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>**>(pp))

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;
VORN_INTERFACE_IID(IUnknown, IID_IUnknown);

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;
VORN_INTERFACE_IID(IClassFactory, IID_IClassFactory);

// The entry points of an in-process server, as the runtime calls them.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)(void);
