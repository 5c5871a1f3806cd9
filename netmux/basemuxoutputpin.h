// CBaseMuxOutputPin: the multiplexed byte stream out of the filter. The
// packet writer appends bytes with WriteBytes and ends each packet with
// DeliverCurrentSample. An output sample's time stamps are its byte offsets
// in the output stream (from 0 at every activation); its media times are the
// stream times of the bytes it holds, spread over each write in proportion to
// the byte positions, joined without gaps and never running backwards.
//
// The pin has no lock of its own: every call that touches m_pSample or the
// byte position runs under the filter's packet lock (writes, end of stream,
// and the state changes that activate and deactivate the pin).
#pragma once

#include "streams.h"

struct IQVNetSnk;
class CBaseMux;

class CBaseMuxOutputPin : public CBaseOutputPin {
public:
    CBaseMuxOutputPin(HRESULT* phr, CBaseMux* pMux, int nOutput, LPCWSTR pName);
    ~CBaseMuxOutputPin() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT CheckConnect(IPin* pPin) override;
    // Keeps the downstream filter's IQVNetSnk when it has one.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    // The unfinished output sample is discarded, not delivered.
    HRESULT Inactive() override;
    HRESULT DeliverEndOfStream() override;

    // Appends bytes whose stream time runs from rtStart to rtStop; a
    // negative start adds them at the time reached so far.
    HRESULT WriteBytes(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop);
    // Stamps and delivers the sample being filled; delivery errors downstream
    // are not reported.
    HRESULT DeliverCurrentSample();
    // TRUE once for every change of the sink's LastConnectionID.
    BOOL SinkConnectionChanged();
    // Decommits the allocator, so that a write blocked in GetDeliveryBuffer
    // fails at once; for a Stop that must not wait behind it.
    void DecommitAllocator();

    LONGLONG BytePosition() const { return m_llBytePos; }
    REFERENCE_TIME StreamTimeReached() const { return m_rtLast; }

protected:
    int PinNumber();

    CBaseMux* const m_pMux;
    const int m_nOutput;
    IMediaSample* m_pSample;
    LONGLONG m_llBytePos;
    REFERENCE_TIME m_rtLast;
    // Set and released while connecting and disconnecting (filter stopped);
    // used by the worker in between.
    IQVNetSnk* m_pNetSnk;
    LONG m_lSeenConnectionID;
};
