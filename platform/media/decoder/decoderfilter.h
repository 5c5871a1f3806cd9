// CDecoderFilter: a one-in, one-out filter that decodes compressed samples
// with libavcodec and delivers uncompressed ones. The derived class says
// which input types it takes, sets up the codec from the input's format
// block, names the output type and turns each decoded frame into output
// samples; this class runs the pins, the codec and the end-of-stream drain.
//
// The output type is fixed when the input connects (picture size, sample
// rate and channels from the input's format block) and never changes: a
// stream whose frames come out otherwise is converted to it. The codec is
// opened while the input connects, so an input whose format block cannot
// set up a decoder refuses the connection and graph building moves on.
//
// Bad data is dropped: a packet the codec refuses, or a frame it cannot
// give, costs that packet only. The stream carries on with the next one.
//
// Locking, in lock order:
// 1. m_csFilter: the filter lock (state, connections), shared with the pins.
// 2. m_csReceive: the streaming lock, held by Receive, EndOfStream and the
//    flushes around every use of the codec and the conversion state;
//    Stop takes it after the pins are inactive (which wakes a Receive
//    blocked in GetDeliveryBuffer) to reset the codec.
#pragma once

#include <atomic>
#include <memory>

#include "streams.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CDecoderFilter;

class CDecoderInputPin : public CBaseInputPin {
public:
    CDecoderInputPin(CDecoderFilter* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    const CMediaType& CurrentType() const { return m_mt; }

private:
    CDecoderFilter* m_pDecoder;
};

class CDecoderOutputPin : public CBaseOutputPin {
public:
    CDecoderOutputPin(CDecoderFilter* pFilter, CCritSec* pLock, HRESULT* phr);

    // Exactly the filter's output type; nothing before the input connects.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

private:
    CDecoderFilter* m_pDecoder;
};

class CDecoderFilter : public CBaseFilter {
    friend class CDecoderInputPin;
    friend class CDecoderOutputPin;

public:
    CDecoderFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
    ~CDecoderFilter() override;

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;

    // Resets the codec after the pins are inactive, so that the next run
    // starts from a clean decoder (the first picture it needs is a key frame).
    STDMETHODIMP Stop() override;

    // Decoded frames that were delivered, and packets the codec refused.
    LONGLONG FramesDelivered() const { return m_cFramesDelivered; }
    LONGLONG PacketsRefused() const { return m_cPacketsRefused; }

protected:
    // S_OK for an input type this decoder takes.
    virtual HRESULT CheckInputType(const CMediaType* pmt) = 0;
    // The libavcodec codec id for an accepted input type.
    virtual int CodecId(const CMediaType& input) = 0;
    // Fills in a fresh codec context from the input type (the setup data,
    // sizes, rates) and decides the output type, before the codec opens.
    virtual HRESULT SetUpCodec(const CMediaType& input, AVCodecContext* pContext) = 0;
    virtual HRESULT GetOutputType(CMediaType* pmt) = 0;
    // What the output allocator must give, for the output type: at least
    // *pcBuffers buffers of *pcbBuffer bytes are asked for, and fewer than
    // one buffer of *pcbLeast bytes fails the connection.
    virtual void GetOutputBufferNeeds(LONG* pcBuffers, LONG* pcbBuffer, LONG* pcbLeast) = 0;
    // Converts and delivers one decoded frame; runs under m_csReceive.
    virtual HRESULT DeliverFrame(AVFrame* pFrame) VORN_REQUIRES(m_csReceive) = 0;
    // Forgets the conversion state and the running times (under m_csReceive).
    virtual void ResetStream() VORN_REQUIRES(m_csReceive) {}

    // For SetUpCodec: the codec's setup data (extradata), a copy of the cb
    // bytes at pData with the padding libavcodec reads past its end.
    static HRESULT SetCodecSetupData(AVCodecContext* pContext, const BYTE* pData, size_t cb);
    // For GetOutputType: an uncompressed type with fixed-size samples of
    // cbSample bytes and the cbFormat bytes of pFormat as its format block.
    static HRESULT SetUncompressedType(CMediaType* pmt, const GUID& majortype, const GUID& subtype,
                                       const GUID& formattype, ULONG cbSample, const void* pFormat, ULONG cbFormat);

    // For DeliverFrame: one sample of the output pin's allocator.
    HRESULT GetDeliveryBuffer(IMediaSample** ppSample);
    HRESULT Deliver(IMediaSample* pSample);
    void CountDelivered() { ++m_cFramesDelivered; }

    // Times are carried through the codec in 100 ns units.
    static constexpr int kTimeBaseDen = 10000000;

    CCritSec m_csFilter;   // the filter lock: first in the lock order (see the file comment)
    CCritSec m_csReceive;  // the streaming lock: after m_csFilter; guards the codec and conversions

private:
    HRESULT SetOutputBuffers(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest);
    HRESULT OpenCodec(const CMediaType& input);
    void CloseCodec();
    HRESULT Decode(const AVPacket* pPacket) VORN_REQUIRES(m_csReceive);
    HRESULT ReceiveSample(IMediaSample* pSample);
    HRESULT EndOfInput();
    void FlushCodec();

    std::unique_ptr<CDecoderInputPin> m_pInput;
    std::unique_ptr<CDecoderOutputPin> m_pOutput;
    AVCodecContext* m_pContext;  // open while the input is connected
    AVFrame* m_pFrame VORN_PT_GUARDED_BY(m_csReceive);
    // Written on the streaming thread, read by anyone.
    std::atomic<LONGLONG> m_cFramesDelivered;
    std::atomic<LONGLONG> m_cPacketsRefused;
};
