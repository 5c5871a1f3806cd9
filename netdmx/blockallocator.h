// CBlockAllocator: the allocator of a demultiplexer output whose samples
// carry bytes that already lie in memory (a block of the parse buffer)
// instead of buffers of their own. It agrees to the same properties as
// CMemAllocator and so tells downstream the same, but Commit sets no memory
// aside: GetBuffer hands out an empty CBlockSample, which the filter points
// at the bytes with Wrap before delivering it. Each sample holds a reference
// on its block until its last Release, however long downstream keeps it;
// the allocator's count of samples still bounds how many blocks downstream
// can hold through one output.
//
// A sample's bytes are its own stretch of the block: no other sample and
// nothing of the parse buffer reads or writes them once it is delivered, so
// downstream may write into them as into any buffer it was given.
#pragma once

#include "filtercommon/netparse.h"
#include "streams.h"

class CBlockSample : public CMediaSample {
public:
    CBlockSample(CBaseAllocator* pAllocator, HRESULT* phr);
    ~CBlockSample() override;

    // Points the sample at cb bytes at pb inside pBlock and takes over the
    // caller's reference on pBlock. Size and data length become cb.
    void Wrap(CParseBlock* pBlock, BYTE* pb, LONG cb);
    // Lets go of the block; the sample has no bytes then.
    void Unwrap();
    // Its last reference is gone and it goes back to pAllocator.
    bool IsReturningTo(const CBaseAllocator* pAllocator) const { return m_pAllocator == pAllocator && m_cRef == 0; }

private:
    CParseBlock* m_pBlock;
};

class CBlockAllocator : public CMemAllocator {
public:
    CBlockAllocator(LPUNKNOWN pUnk, HRESULT* phr);

    // A new one, with one reference, as IMemAllocator.
    static HRESULT Create(IMemAllocator** ppAllocator);

    // Unwraps the sample before it goes back on the free list, where the next
    // GetBuffer may take it on another thread.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

protected:
    HRESULT Alloc() VORN_REQUIRES(m_Lock) override;
};
