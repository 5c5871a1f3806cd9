// CFileWriterInputPin: the file writer's input pin "in". It accepts every
// media type. From a pin that pushes it hands each sample that passes the
// base pin's streaming checks to the filter, which writes it. From a pin
// that answers IAsyncReader while connecting it pulls: the connection gives
// the reader to the filter's CFileWriterPuller (which agrees an allocator
// with it, or the connection fails with the reader's error), the pin
// commits that allocator while the filter is active, and pushed samples and
// EndOfStream are refused with E_UNEXPECTED, since nothing upstream pushes.
#pragma once

#include "streams.h"

class CFileWriter;
class CFileWriterPuller;

class CFileWriterInputPin : public CBaseInputPin {
public:
    CFileWriterInputPin(CFileWriter* pFilter, CCritSec* pLock, CFileWriterPuller* pPuller, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Asks for buffers of at least kWriteBlock bytes, so that an upstream
    // pin that fills its buffers (a multiplexer writing packets) hands over
    // whole packets, each written with one system call, rather than many
    // small pieces. Only the buffer size: the count stays upstream's choice.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // The writer never holds a sample back.
    STDMETHODIMP ReceiveCanBlock() override;
    // Ignored while flushing or stopped, as a stream that was cut off has no
    // end to report.
    STDMETHODIMP EndOfStream() override;
    // Also stop (BeginFlush) and restart (EndFlush) a pulled copy.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // Connected to a pin that is read rather than one that pushes.
    bool IsPulling() const;

    static constexpr LONG kWriteBlock = 512 * 1024;

private:
    CFileWriter* const m_pWriter;
    CFileWriterPuller* const m_pPuller;
};
