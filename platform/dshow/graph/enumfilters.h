// CEnumFilters: IEnumFilters over a snapshot of the graph's filters taken
// when the enumerator was made (each filter held with a reference), so an
// enumeration stays valid while filters are added or removed.
#pragma once

#include <vector>

#include "platform/dshow/base/critsec.h"
#include "strmif.h"

class CEnumFilters : public IEnumFilters {
public:
    // Takes a reference on each filter; starts at position.
    CEnumFilters(const std::vector<IBaseFilter*>& filters, size_t position);
    virtual ~CEnumFilters();
    CEnumFilters(const CEnumFilters&) = delete;
    CEnumFilters& operator=(const CEnumFilters&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cFilters) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumFilters** ppEnum) override;

private:
    // Guards m_position; one enumerator may be used from several threads.
    // A leaf: nothing is called while it is held except AddRef.
    CCritSec m_lock;
    std::vector<IBaseFilter*> m_filters;
    size_t m_position;
    volatile LONG m_cRef;
};
