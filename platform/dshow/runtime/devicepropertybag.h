// CDevicePropertyBag: the property bag of one entry of a filter category,
// read from and written to its registry key at every call, so that it always
// shows what is registered now. Values map to VARIANTs by registry type:
//   REG_SZ     <-> VT_BSTR
//   REG_DWORD  <-> VT_I4 (Write also takes VT_UI4, VT_INT, VT_UINT)
//   REG_BINARY <-> VT_ARRAY | VT_UI1 (one dimension)
// Read converts to the type the caller prepared in the VARIANT (VT_EMPTY: the
// value's own type); a value that does not convert gives E_FAIL, a missing
// one E_INVALIDARG. Write refuses other VARIANT types with DISP_E_BADVARTYPE.
#pragma once

#include <string>

#include "ocidl.h"
#include "platform/dshow/base/unknown.h"

class CDevicePropertyBag : public CUnknown, public IPropertyBag {
public:
    CDevicePropertyBag(REFCLSID category, const std::u16string& instance);

    // A bag with one reference.
    static HRESULT Create(REFCLSID category, const std::u16string& instance, IPropertyBag** ppBag);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) override;
    STDMETHODIMP Write(LPCOLESTR pszPropName, VARIANT* pVar) override;

private:
    // Immutable: the bag holds no lock.
    const std::u16string m_path;
};
