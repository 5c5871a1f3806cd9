// CMemAllocator: the memory allocator of the base classes. Commit creates
// cBuffers samples over one block; each buffer is cbBuffer bytes rounded up
// to the alignment, starts at a multiple of the alignment, and has at least
// cbPrefix bytes of prefix in front of it. The
// block is kept across decommits and replaced when the properties change.
#pragma once

#include "platform/dshow/base/baseallocator.h"

class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CMemAllocator() override;

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    // VFW_E_BADALIGN unless the alignment is a power of two; E_INVALIDARG
    // for a negative count, size or prefix, or a pool beyond
    // kMaxPoolBytes.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

    // The largest pool (all buffers with prefixes and alignment) this
    // allocator agrees to.
    static constexpr LONGLONG kMaxPoolBytes = 0x7FFFFFFF;

protected:
    void Free() VORN_REQUIRES(m_Lock) override;
    HRESULT Alloc() VORN_REQUIRES(m_Lock) override;
    // Deletes the samples and the block; every sample must be free.
    void ReallyFree() VORN_REQUIRES(m_Lock);

    BYTE* m_pBuffer VORN_GUARDED_BY(m_Lock);
};

// A new CMemAllocator, with one reference, as IMemAllocator.
HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator);
