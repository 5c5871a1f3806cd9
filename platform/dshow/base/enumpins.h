// CEnumPins: IEnumPins over a CBaseFilter's pins. It remembers the filter's
// pin version when created or reset; once the filter's pins change, Next
// and Skip return VFW_E_ENUM_OUT_OF_SYNC until Reset.
#pragma once

#include "platform/dshow/base/critsec.h"
#include "strmif.h"

class CBaseFilter;

class CEnumPins : public IEnumPins {
public:
    // pEnumPins: the enumerator to copy the position and version from
    // (Clone), or NULL for a fresh one. Holds a reference on the filter.
    CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
    virtual ~CEnumPins();
    CEnumPins(const CEnumPins&) = delete;
    CEnumPins& operator=(const CEnumPins&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    // Guards the position and the version: one enumerator may be used from
    // several threads. Taken before the filter's lock (GetPin/GetPinCount).
    CCritSec m_Lock;
    LONG m_Position;
    int m_PinCount;
    CBaseFilter* m_pFilter;
    LONG m_Version;
    volatile LONG m_cRef;
};
