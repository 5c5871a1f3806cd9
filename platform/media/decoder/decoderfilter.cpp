/*
 * Base for FFmpeg decoding filters, with one input pin, one output pin and a codec context that is
 * opened when the input connects and closed when it breaks. Input samples are copied into padded
 * packets and decoded under m_csReceive, and each frame the codec returns goes to the subclass's
 * DeliverFrame. The subclass supplies the accepted types, codec id, codec setup, output type and
 * buffer needs. The output pin offers its single type only once the codec is open. Flush, stop and
 * close each reset the codec and call ResetStream under m_csReceive, while m_csFilter is the pins'
 * lock.
 */
#include "platform/media/decoder/decoderfilter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "vfwmsgs.h"

// ---------------------------------------------------------------------------
// Input pin

CDecoderInputPin::CDecoderInputPin(CDecoderFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Decoder input pin"), pFilter, pLock, phr, u"In"), m_pDecoder(pFilter) {}

HRESULT CDecoderInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    return m_pDecoder->CheckInputType(pmt);
}

HRESULT CDecoderInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    // The codec is opened only after the base connection succeeds, and that is what makes the
    // output pin's type available; a failure here fails the connection.
    return m_pDecoder->OpenCodec(m_mt);
}

HRESULT CDecoderInputPin::BreakConnect() {
    // The codec is closed before the base breaks the connection, so the output pin stops offering
    // a type at once.
    m_pDecoder->CloseCodec();
    return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CDecoderInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // The base check refuses samples while stopped, while flushing or after end of stream;
    // anything other than S_OK is returned without decoding.
    if (hr != S_OK) return hr;
    return m_pDecoder->ReceiveSample(pSample);
}

STDMETHODIMP CDecoderInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    // No drain runs while stopped or flushing.
    if (hr != S_OK) return hr;
    return m_pDecoder->EndOfInput();
}

STDMETHODIMP CDecoderInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    // Downstream first, so that a Receive blocked there returns and lets go
    // of the streaming lock.
    m_pDecoder->m_pOutput->DeliverBeginFlush();
    // FlushCodec waits for m_csReceive, which the streaming thread releases once the downstream
    // flush unblocks it; the codec then discards the data it is holding.
    m_pDecoder->FlushCodec();
    return S_OK;
}

STDMETHODIMP CDecoderInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    // Downstream leaves its flush before the base clears this pin's flushing state.
    m_pDecoder->m_pOutput->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP CDecoderInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    CBaseInputPin::NewSegment(tStart, tStop, dRate);
    // The segment is recorded on the input pin and passed downstream unchanged.
    return m_pDecoder->m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

// ---------------------------------------------------------------------------
// Output pin

CDecoderOutputPin::CDecoderOutputPin(CDecoderFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(NAME("Decoder output pin"), pFilter, pLock, phr, u"Out"), m_pDecoder(pFilter) {}

HRESULT CDecoderOutputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    CMediaType mine;
    if (FAILED(GetMediaType(0, &mine))) return VFW_E_NOT_CONNECTED;
    // Only the exact type GetMediaType offers is accepted: the same GUIDs and the same format
    // length and bytes. S_FALSE refuses anything else.
    if (*pmt->Type() != *mine.Type() || *pmt->Subtype() != *mine.Subtype() ||
        *pmt->FormatType() != *mine.FormatType() || pmt->FormatLength() != mine.FormatLength())
        return S_FALSE;
    if (mine.FormatLength() && std::memcmp(pmt->Format(), mine.Format(), mine.FormatLength()) != 0) return S_FALSE;
    return S_OK;
}

HRESULT CDecoderOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CheckPointer(pMediaType, E_POINTER);
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    // GetOutputType reads the format that SetUpCodec fixed, so there is no type until the codec is
    // open.
    if (!m_pDecoder->m_pInput->IsConnected() || !m_pDecoder->m_pContext) return VFW_E_NOT_CONNECTED;
    return m_pDecoder->GetOutputType(pMediaType);
}

HRESULT CDecoderOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pRequest, E_POINTER);
    return m_pDecoder->SetOutputBuffers(pAlloc, pRequest);
}

// ---------------------------------------------------------------------------
// Filter

CDecoderFilter::CDecoderFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr),
      m_pContext(nullptr),
      m_pFrame(nullptr),
      m_cFramesDelivered(0),
      m_cPacketsRefused(0) {
    HRESULT hr = S_OK;
    m_pInput = std::make_unique<CDecoderInputPin>(this, &m_csFilter, &hr);
    m_pOutput = std::make_unique<CDecoderOutputPin>(this, &m_csFilter, &hr);
    m_pFrame = av_frame_alloc();
    // An earlier failure already in *phr is kept; otherwise a pin-creation failure is reported,
    // and then a frame that could not be allocated.
    if (phr && SUCCEEDED(*phr)) *phr = FAILED(hr) ? hr : (m_pFrame ? S_OK : E_OUTOFMEMORY);
}

CDecoderFilter::~CDecoderFilter() {
    CloseCodec();
    av_frame_free(&m_pFrame);
}

HRESULT CDecoderFilter::SetOutputBuffers(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    LONG cBuffers = 1, cbBuffer = 0, cbLeast = 0;
    GetOutputBufferNeeds(&cBuffers, &cbBuffer, &cbLeast);
    // Each count takes the larger of downstream's request and the subclass's need. cbLeast is not
    // requested; it is checked against what the allocator actually grants.
    pRequest->cBuffers = std::max<LONG>(pRequest->cBuffers, cBuffers);
    pRequest->cbBuffer = std::max<LONG>(pRequest->cbBuffer, cbBuffer);
    // An alignment of 0 is raised to 1 so the request names a positive alignment.
    if (pRequest->cbAlign <= 0) pRequest->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr)) return hr;
    // A buffer smaller than cbLeast could not hold one unit of output, for example one 4-byte
    // stereo PCM frame, so the connection is refused.
    if (actual.cbBuffer < cbLeast || actual.cBuffers < 1) return E_FAIL;
    return S_OK;
}

HRESULT CDecoderFilter::SetCodecSetupData(AVCodecContext* pContext, const BYTE* pData, size_t cb) {
    if (cb == 0) return S_OK;
    // av_mallocz zeroes the padding FFmpeg requires after extradata; the block then belongs to the
    // context and is freed with it.
    pContext->extradata = static_cast<uint8_t*>(av_mallocz(cb + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!pContext->extradata) return E_OUTOFMEMORY;
    std::memcpy(pContext->extradata, pData, cb);
    pContext->extradata_size = static_cast<int>(cb);
    return S_OK;
}

HRESULT CDecoderFilter::SetUncompressedType(CMediaType* pmt, const GUID& majortype, const GUID& subtype,
                                            const GUID& formattype, ULONG cbSample, const void* pFormat,
                                            ULONG cbFormat) {
    pmt->InitMediaType();
    pmt->SetType(&majortype);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&formattype);
    pmt->SetTemporalCompression(FALSE);
    pmt->SetSampleSize(cbSample);
    if (!pmt->SetFormat(static_cast<const BYTE*>(pFormat), cbFormat)) return E_OUTOFMEMORY;
    return S_OK;
}

CBasePin* CDecoderFilter::GetPin(int n) {
    if (n == 0) return m_pInput.get();
    if (n == 1) return m_pOutput.get();
    return nullptr;
}

STDMETHODIMP CDecoderFilter::Stop() {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Stop();
    // The base stops first; then the codec drops held data and the stream state resets, so the
    // next run starts clean. m_csFilter is taken before m_csReceive.
    FlushCodec();
    return hr;
}

HRESULT CDecoderFilter::OpenCodec(const CMediaType& input) {
    CAutoLock lock(&m_csReceive);
    // Opening the codec again replaces the earlier context; after this line m_pContext is null
    // until the new open succeeds.
    if (m_pContext) avcodec_free_context(&m_pContext);
    const AVCodec* pCodec = avcodec_find_decoder(static_cast<AVCodecID>(CodecId(input)));
    if (!pCodec) return VFW_E_TYPE_NOT_ACCEPTED;
    AVCodecContext* pContext = avcodec_alloc_context3(pCodec);
    if (!pContext) return E_OUTOFMEMORY;
    // Sample times are passed to the codec unchanged as pts, so this timebase makes frame
    // timestamps come back in the same units.
    pContext->pkt_timebase = AVRational{1, kTimeBaseDen};
    // A damaged stream makes the codec complain about every packet; those
    // complaints are counted (PacketsRefused) and shown only at verbose
    // level, so a bad live stream cannot flood the program's stderr.
    pContext->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
    // SetUpCodec runs before avcodec_open2, so the rate, layout and extradata are in place when
    // the decoder opens; on any failure the new context is freed.
    HRESULT hr = SetUpCodec(input, pContext);
    if (SUCCEEDED(hr) && avcodec_open2(pContext, pCodec, nullptr) < 0) hr = VFW_E_TYPE_NOT_ACCEPTED;
    if (FAILED(hr)) {
        avcodec_free_context(&pContext);
        return hr;
    }
    m_pContext = pContext;
    // This runs after the new context is installed, so nothing per-stream from the old codec
    // reaches the first frame.
    ResetStream();
    return S_OK;
}

void CDecoderFilter::CloseCodec() {
    CAutoLock lock(&m_csReceive);
    if (m_pContext) avcodec_free_context(&m_pContext);
    ResetStream();
}

void CDecoderFilter::FlushCodec() {
    CAutoLock lock(&m_csReceive);
    if (m_pContext) avcodec_flush_buffers(m_pContext);
    ResetStream();
}

HRESULT CDecoderFilter::GetDeliveryBuffer(IMediaSample** ppSample) {
    // Times and flags are not set here; DeliverFrame sets them on each sample. The call may block
    // until the allocator has a free buffer.
    return m_pOutput->GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
}

HRESULT CDecoderFilter::Deliver(IMediaSample* pSample) { return m_pOutput->Deliver(pSample); }

HRESULT CDecoderFilter::Decode(const AVPacket* pPacket) {
    // EAGAIN and EOF are not counted as refusals; either way, the loop collects whatever frames
    // are ready. With a null packet this call starts the drain.
    int ret = avcodec_send_packet(m_pContext, pPacket);
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) ++m_cPacketsRefused;
    for (;;) {
        ret = avcodec_receive_frame(m_pContext, m_pFrame);
        // EAGAIN means the codec needs more input; EOF means it has been fully drained after a
        // null packet.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return S_OK;
        if (ret < 0) {
            // A frame the codec could not finish: dropped, the next may do.
            ++m_cPacketsRefused;
            return S_OK;
        }
        HRESULT hr = DeliverFrame(m_pFrame);
        // The frame is released before hr is checked, so m_pFrame is empty and reusable on every
        // path.
        av_frame_unref(m_pFrame);
        // Downstream refusing (stopping, flushing) ends this sample's frames.
        if (hr != S_OK) return hr;
    }
}

HRESULT CDecoderFilter::ReceiveSample(IMediaSample* pSample) {
    CAutoLock lock(&m_csReceive);
    if (!m_pContext) return VFW_E_NOT_CONNECTED;
    // Without an output connection, samples are accepted and discarded; samples that are empty or
    // have no data pointer are skipped below as well.
    if (!m_pOutput->IsConnected()) return S_OK;
    BYTE* pData = nullptr;
    const LONG cb = pSample->GetActualDataLength();
    if (FAILED(pSample->GetPointer(&pData)) || !pData || cb <= 0) return S_OK;

    AVPacket* pPacket = av_packet_alloc();
    if (!pPacket) return E_OUTOFMEMORY;
    // The codec reads past the end by up to its padding: a padded copy.
    if (av_new_packet(pPacket, cb) < 0) {
        av_packet_free(&pPacket);
        return E_OUTOFMEMORY;
    }
    std::memcpy(pPacket->data, pData, static_cast<size_t>(cb));
    REFERENCE_TIME tStart = 0, tStop = 0;
    // S_OK gives both times and VFW_S_NO_STOP_TIME gives only a start. Either way the start
    // becomes pts, and a duration is set only when a stop after the start exists.
    const HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
    if (SUCCEEDED(hrTime)) {
        pPacket->pts = tStart;
        if (hrTime == S_OK && tStop > tStart) pPacket->duration = tStop - tStart;
    }
    // Sync points are passed to the codec as key packets.
    if (pSample->IsSyncPoint() == S_OK) pPacket->flags |= AV_PKT_FLAG_KEY;
    HRESULT hr = Decode(pPacket);
    av_packet_free(&pPacket);
    return hr;
}

HRESULT CDecoderFilter::EndOfInput() {
    {
        CAutoLock lock(&m_csReceive);
        // The drain runs under m_csReceive, so no Receive can interleave with it; end of stream
        // goes downstream only after every drained frame has been delivered and the lock is
        // released.
        if (m_pContext && m_pOutput->IsConnected()) {
            // Drain what the codec holds back (reordered pictures, the
            // last audio frame), then make it usable again.
            Decode(nullptr);
            // A decoder that has been drained with a null packet accepts no further packets until
            // it is flushed, so this makes data after end of stream decodable.
            avcodec_flush_buffers(m_pContext);
        }
    }
    return m_pOutput->DeliverEndOfStream();
}
