// The framework's test server: a component built on the object framework
// for the tests only, with an aggregatable free-threaded class that answers
// IMarshal through the free-threaded marshaler, and a class whose key stays
// on unregistration (as the connection server's protocol manager's does).
#pragma once

#include "objbase.h"

// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F701}
DEFINE_GUID(CLSID_VornAtlTestObject, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x01);
// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F702}
DEFINE_GUID(CLSID_VornAtlTestKeeper, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x02);
// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F704}, the server's type library.
DEFINE_GUID(LIBID_VornAtlTestLib, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x04);
// {8C2B6E14-7A0D-4F3B-B5E2-61D0A9C3F703}
DEFINE_GUID(IID_IAtlTest, 0x8C2B6E14, 0x7A0D, 0x4F3B, 0xB5, 0xE2, 0x61, 0xD0, 0xA9, 0xC3, 0xF7, 0x03);

struct IAtlTest : public IUnknown {
    STDMETHOD(SetValue)(LONG value) PURE;
    STDMETHOD(GetValue)(LONG* value) PURE;
    // The server module's lock count (live objects and server locks).
    STDMETHOD(GetModuleLocks)(LONG* count) PURE;
};
VORN_INTERFACE_IID(IAtlTest, IID_IAtlTest);
