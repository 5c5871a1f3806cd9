// The test server: an in-process COM server built only for the tests, with
// one aggregatable class that counts its live objects.
#pragma once

#include "objbase.h"

// {5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}
DEFINE_GUID(CLSID_VornTestObject, 0x5E0F0A57, 0x3C1D, 0x4B8E, 0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, 0x01);
// {5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E02}
DEFINE_GUID(IID_ITestValue, 0x5E0F0A57, 0x3C1D, 0x4B8E, 0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, 0x02);

struct ITestValue : public IUnknown {
    STDMETHOD(SetValue)(LONG value) PURE;
    STDMETHOD(GetValue)(LONG* value) PURE;
    // Objects of the server alive right now.
    STDMETHOD(GetLiveObjects)(LONG* count) PURE;
};
VORN_INTERFACE_IID(ITestValue, IID_ITestValue);
