// The interfaces of the automation test component (vt_automation.so): two
// dual interfaces, one deriving from the other, a plain vtable interface, an
// oleautomation one, an enumeration and a coclass. The test program includes
// this to call the object through its vtable beside IDispatch.
#pragma once

#include "oleauto.h"

enum VtMode : LONG { VtMode_Off = 0, VtMode_Slow = 1, VtMode_Fast = 2 };

DEFINE_GUID(LIBID_VtLib, 0x5d7a1c10, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);
DEFINE_GUID(IID_IVtBase, 0x5d7a1c11, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);
DEFINE_GUID(IID_IVtDerived, 0x5d7a1c12, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);
DEFINE_GUID(IID_IVtPlain, 0x5d7a1c13, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);
DEFINE_GUID(IID_IVtAuto, 0x5d7a1c14, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);
DEFINE_GUID(CLSID_VtObject, 0x5d7a1c15, 0x41b2, 0x4c3e, 0x9a, 0x10, 0x3e, 0x55, 0x0b, 0x6c, 0x21, 0x01);

// DISPIDs of the type library.
enum : DISPID {
    DISPID_VT_COUNT = 1,
    DISPID_VT_NAME = 2,
    DISPID_VT_RATIO = 3,
    DISPID_VT_ENABLED = 4,
    DISPID_VT_CONFIGURE = 5,
    DISPID_VT_ADD = 6,
    DISPID_VT_FAIL = 7,
    DISPID_VT_MODE = 8,
    DISPID_VT_LIMIT = 20,
    DISPID_VT_SPLIT = 21,
    DISPID_VT_DESCRIBE = 22,
    DISPID_VT_GREET = 23,
    DISPID_VT_SELF = 24,
    DISPID_VT_SAME = 25,
    DISPID_VT_ITEM = 26,
};

struct IVtBase : public IDispatch {
    // Number of successful property puts and Configure calls.
    STDMETHOD(get_Count)(LONG* pVal) PURE;
    STDMETHOD(get_Name)(BSTR* pVal) PURE;
    STDMETHOD(put_Name)(BSTR newVal) PURE;
    STDMETHOD(get_Ratio)(DOUBLE* pVal) PURE;
    STDMETHOD(put_Ratio)(DOUBLE newVal) PURE;
    STDMETHOD(get_Enabled)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(put_Enabled)(VARIANT_BOOL newVal) PURE;
    STDMETHOD(Configure)(BSTR name, DOUBLE ratio, VARIANT_BOOL enabled, LONG limit) PURE;
    STDMETHOD(Add)(LONG a, LONG b, LONG* sum) PURE;
    // Returns code as its HRESULT.
    STDMETHOD(Fail)(LONG code) PURE;
    STDMETHOD(get_Mode)(VtMode* pVal) PURE;
    STDMETHOD(put_Mode)(VtMode newVal) PURE;
};
VORN_INTERFACE_IID(IVtBase, IID_IVtBase);

struct IVtDerived : public IVtBase {
    STDMETHOD(get_Limit)(LONG* pVal) PURE;
    // E_INVALIDARG for a negative limit.
    STDMETHOD(put_Limit)(LONG newVal) PURE;
    // whole is a plain [out], fraction the [out, retval].
    STDMETHOD(Split)(DOUBLE value, LONG* whole, DOUBLE* fraction) PURE;
    // "<vt>:<value as text>" of the VARIANT as the member received it.
    STDMETHOD(Describe)(VARIANT value, BSTR* text) PURE;
    // "Hello, <name>", or "Hello, nobody" when the optional name is missing.
    STDMETHOD(Greet)(VARIANT name, BSTR* text) PURE;
    STDMETHOD(get_Self)(IVtDerived** pVal) PURE;
    // VARIANT_TRUE when other is this object.
    STDMETHOD(Same)(IVtBase* other, VARIANT_BOOL* pVal) PURE;
    STDMETHOD(get_Item)(LONG index, LONG* pVal) PURE;
    STDMETHOD(put_Item)(LONG index, LONG newVal) PURE;
};
VORN_INTERFACE_IID(IVtDerived, IID_IVtDerived);

// Described in the library but not implemented by the object.
struct IVtPlain : public IUnknown {
    STDMETHOD(Ping)(LONG* pVal) PURE;
};
VORN_INTERFACE_IID(IVtPlain, IID_IVtPlain);

struct IVtAuto : public IUnknown {
    STDMETHOD(Echo)(LONG value, LONG* result) PURE;
};
VORN_INTERFACE_IID(IVtAuto, IID_IVtAuto);
