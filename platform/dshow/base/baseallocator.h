// CBaseAllocator: the IMemAllocator protocol over a pool of CMediaSample
// objects that a derived class creates in Alloc and destroys in Free.
//
// - SetProperties only while decommitted and with every sample back.
// - Commit allocates (Alloc) and holds a reference on the allocator until
//   the decommit completes, so that outstanding samples keep it alive.
// - GetBuffer takes a free sample or waits for one; Decommit wakes every
//   waiter, which then fails with VFW_E_NOT_COMMITTED. The decommit
//   completes (Free, release of the Commit reference) when the last
//   outstanding sample comes back.
//
// Locking: m_Lock guards the free list, the counters and the commit state;
// it is the innermost lock of the base classes (nothing is called out while
// it is held, except Free/Alloc of the derived class).
#pragma once

#include "platform/dshow/base/critsec.h"
#include "platform/dshow/base/mediasample.h"
#include "platform/dshow/base/unknown.h"

class CBaseAllocator : public CUnknown, public IMemAllocator {
    friend class CMediaSample;

public:
    CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    // Blocks while no sample is free, unless dwFlags has AM_GBF_NOWAIT
    // (then VFW_E_TIMEOUT). The time arguments are hints and not used.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    // Only for this allocator's own samples (E_INVALIDARG otherwise); a
    // sample's last Release calls it.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // Number of samples on the free list.
    LONG GetFreeCount();

protected:
    // The intrusive free list of samples (through CMediaSample::m_pNext).
    class CSampleList {
    public:
        CMediaSample* Head() const { return m_List; }
        int GetCount() const { return m_nOnList; }
        void Add(CMediaSample* pSample) {
            pSample->m_pNext = m_List;
            m_List = pSample;
            m_nOnList++;
        }
        CMediaSample* RemoveHead() {
            CMediaSample* pSample = m_List;
            if (pSample) {
                m_List = pSample->m_pNext;
                pSample->m_pNext = nullptr;
                m_nOnList--;
            }
            return pSample;
        }
        static CMediaSample* Next(const CMediaSample* pSample) { return pSample->m_pNext; }

    private:
        CMediaSample* m_List = nullptr;
        int m_nOnList = 0;
    };

    // Called with m_Lock held once every sample is back and the allocator
    // is decommitted: the derived class may keep or free its memory.
    virtual void Free() VORN_REQUIRES(m_Lock) = 0;
    // Called with m_Lock held at Commit. The base checks that properties
    // were set (VFW_E_SIZENOTSET) and returns S_FALSE when they have not
    // changed since the last Alloc, S_OK when the derived class must
    // (re)create its samples.
    virtual HRESULT Alloc() VORN_REQUIRES(m_Lock);

    // Wakes every thread waiting in GetBuffer. Call with m_Lock held.
    void NotifySample() VORN_REQUIRES(m_Lock);
    void SetWaiting() VORN_REQUIRES(m_Lock) { m_lWaiting++; }

    // Guards the free list, the counters, the properties and the commit
    // state; innermost: taken under a pin's or filter's lock, never the
    // other way round.
    CCritSec m_Lock;
    CSampleList m_lFree VORN_GUARDED_BY(m_Lock);
    HANDLE m_hSem;
    LONG m_lWaiting VORN_GUARDED_BY(m_Lock);
    LONG m_lCount VORN_GUARDED_BY(m_Lock);
    LONG m_lAllocated VORN_GUARDED_BY(m_Lock);
    LONG m_lSize VORN_GUARDED_BY(m_Lock);
    LONG m_lAlignment VORN_GUARDED_BY(m_Lock);
    LONG m_lPrefix VORN_GUARDED_BY(m_Lock);
    BOOL m_bChanged VORN_GUARDED_BY(m_Lock);
    BOOL m_bCommitted VORN_GUARDED_BY(m_Lock);
    BOOL m_bDecommitInProgress VORN_GUARDED_BY(m_Lock);
};
