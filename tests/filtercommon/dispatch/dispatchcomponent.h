// The dispatch test component (fc_dispatch_component.so): one object built
// on the base classes whose dual interface IFcDispatchTest gets its IDispatch
// half from CFilterDispatchImpl, served from the component's own type
// library, and the filter components' DllMain and registration. The same
// source without a type library is fc_dispatch_notypelib.so.
#pragma once

#include "oleauto.h"

DEFINE_GUID(LIBID_FcDispatchLib, 0x3c0e5a40, 0x7d21, 0x4f6b, 0x8e, 0x13, 0x52, 0x9a, 0x61, 0x0d, 0xb7, 0x01);
DEFINE_GUID(IID_IFcDispatchTest, 0x3c0e5a41, 0x7d21, 0x4f6b, 0x8e, 0x13, 0x52, 0x9a, 0x61, 0x0d, 0xb7, 0x01);
DEFINE_GUID(CLSID_FcDispatchObject, 0x3c0e5a42, 0x7d21, 0x4f6b, 0x8e, 0x13, 0x52, 0x9a, 0x61, 0x0d, 0xb7, 0x01);

enum : DISPID { DISPID_FC_VALUE = 1, DISPID_FC_ADD = 2 };

struct IFcDispatchTest : public IDispatch {
    STDMETHOD(get_Value)(LONG* pVal) PURE;
    STDMETHOD(put_Value)(LONG newVal) PURE;
    STDMETHOD(Add)(LONG a, LONG b, LONG* sum) PURE;
};
VORN_INTERFACE_IID(IFcDispatchTest, IID_IFcDispatchTest);

// Entry points for the test program beside the Dll* ones.
// The component's module handle as its DllMain recorded it.
typedef HMODULE (*PFN_FC_MODULE_HANDLE)();
// Replaces it, so that the test can make every later type-library load fail.
typedef void (*PFN_FC_SET_MODULE_HANDLE)(HMODULE hModule);
// The object's cached type information (no reference added), NULL before
// the first load.
typedef ITypeInfo* (*PFN_FC_CACHED_TYPE_INFO)(IFcDispatchTest* pObject);
// How often the base classes' entry routine ran the class's init routine
// for an attach.
typedef LONG (*PFN_FC_ATTACH_COUNT)();
// A function the component calls when its init routine runs for a detach.
typedef void (*PFN_FC_ON_DETACH)(void (*pfnDetached)());

#define FC_MODULE_HANDLE "FcModuleHandle"
#define FC_SET_MODULE_HANDLE "FcSetModuleHandle"
#define FC_CACHED_TYPE_INFO "FcCachedTypeInfo"
#define FC_ATTACH_COUNT "FcAttachCount"
#define FC_ON_DETACH "FcOnDetach"
