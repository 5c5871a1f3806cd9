// CEnumMediaTypes: IEnumMediaTypes over the types a CBasePin proposes with
// GetMediaType(n). It remembers the pin's type version when created or
// reset; once that changes, Next and Skip return VFW_E_ENUM_OUT_OF_SYNC
// until Reset. Each type handed out is a task-memory copy the caller frees
// with DeleteMediaType.
#pragma once

#include "platform/dshow/base/critsec.h"
#include "strmif.h"

class CBasePin;

class CEnumMediaTypes : public IEnumMediaTypes {
public:
    // Holds a reference on the pin.
    CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
    virtual ~CEnumMediaTypes();
    CEnumMediaTypes(const CEnumMediaTypes&) = delete;
    CEnumMediaTypes& operator=(const CEnumMediaTypes&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    // Guards the position and the version; taken before the pin's lock.
    CCritSec m_Lock;
    LONG m_Position;
    CBasePin* m_pPin;
    LONG m_Version;
    volatile LONG m_cRef;
};
