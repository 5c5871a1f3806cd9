// CMonikerEnum: IEnumMoniker over a fixed list of monikers (the filters that
// EnumMatchingFilters found, the entries of a device category). The list is
// taken when the enumerator is made; clones share nothing but the monikers.
#pragma once

#include <vector>

#include "platform/dshow/base/critsec.h"
#include "platform/dshow/base/unknown.h"

class CMonikerEnum : public CUnknown, public IEnumMoniker {
public:
    // Adds a reference to every moniker of the list.
    CMonikerEnum(const std::vector<IMoniker*>& monikers, size_t position = 0);
    ~CMonikerEnum() override;

    // A new enumerator with one reference, or E_OUTOFMEMORY.
    static HRESULT Create(const std::vector<IMoniker*>& monikers, IEnumMoniker** ppEnum);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // S_OK when celt monikers were returned, S_FALSE when fewer. pceltFetched
    // may be NULL only when celt is 1.
    STDMETHODIMP Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) override;
    STDMETHODIMP Skip(ULONG celt) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMoniker** ppenum) override;

private:
    // Guards m_position (one enumerator may be used from several threads);
    // nothing is called out while it is held.
    CCritSec m_lock;
    std::vector<IMoniker*> m_monikers;
    size_t m_position;
};
