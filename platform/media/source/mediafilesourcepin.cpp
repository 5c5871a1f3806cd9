#include "platform/media/source/mediafilesourcepin.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/media/source/streamtimer.h"
#include "annotatedmutex.h"

namespace {

// The queue lets the reader run this far ahead of the pin's downstream.
constexpr size_t kQueuePackets = 512;
constexpr size_t kQueueBytes = 32 * 1024 * 1024;
// While the pin's downstream keeps taking packets, at most this much of the
// stream waits in its queue (see CPacketQueue).
constexpr REFERENCE_TIME kQueueSpan = UNITS;  // a second
// Enough for a downstream filter that holds a few samples while it works.
constexpr LONG kBufferCount = 8;
constexpr LONG kLargeBufferCount = 2;
constexpr LONG kLargeGranule = 64 * 1024;

}  // namespace

CMediaFileSourcePin::CMediaFileSourcePin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                                         int iStream, const CStreamFormat& format)
    : CBaseOutputPin(NAME("Media file source pin"), pFilter, pLock, phr, pName),
      m_iStream(iStream),
      m_format(format),
      m_queue(kQueuePackets, kQueueBytes, kQueueSpan),
      m_pTimer(nullptr),
      m_bLive(false),
      m_cbBuffer(0),
      m_pLargeAllocator(nullptr),
      m_cbLarge(0),
      m_bLargeAllowed(false) {}

CMediaFileSourcePin::~CMediaFileSourcePin() {
    AbortDelivery();
    JoinDelivery();
}

HRESULT CMediaFileSourcePin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    for (const CMediaType& mt : m_format.MediaTypes()) {
        if (mt == *pmt) return S_OK;
    }
    return S_FALSE;
}

HRESULT CMediaFileSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CheckPointer(pMediaType, E_POINTER);
    if (iPosition < 0) return E_INVALIDARG;
    const auto& types = m_format.MediaTypes();
    if (static_cast<size_t>(iPosition) >= types.size()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(types[iPosition]);
}

HRESULT CMediaFileSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pRequest, E_POINTER);
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = std::max(want.cBuffers, kBufferCount);
    want.cbBuffer = std::max(want.cbBuffer, m_format.BufferSize());
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // Smaller buffers than asked for would send every frame through the
    // private allocator.
    if (actual.cbBuffer < m_format.BufferSize() || actual.cBuffers < 1) return E_FAIL;
    return S_OK;
}

HRESULT CMediaFileSourcePin::Inactive() {
    {
        vorn::MutexLock lock(m_csLarge);
        m_bLargeAllowed = false;
        if (m_pLargeAllocator) m_pLargeAllocator->Decommit();
    }
    return CBaseOutputPin::Inactive();
}

HRESULT CMediaFileSourcePin::StartDelivery(CStreamTimer* pTimer, bool bLive) {
    CheckPointer(pTimer, E_POINTER);
    if (m_thread.joinable() || !m_pAllocator) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES props = {};
    HRESULT hr = m_pAllocator->GetProperties(&props);
    if (FAILED(hr)) return hr;
    m_cbBuffer = props.cbBuffer;
    m_pTimer = pTimer;
    m_bLive = bLive;
    m_queue.Reset();
    {
        vorn::MutexLock lock(m_csLarge);
        m_bLargeAllowed = true;
    }
    try {
        m_thread = std::thread(&CMediaFileSourcePin::DeliveryLoop, this);
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CMediaFileSourcePin::JoinDelivery() {
    if (m_thread.joinable()) m_thread.join();
    DropLargeAllocator();
}

void CMediaFileSourcePin::DropLargeAllocator() {
    IMemAllocator* pAlloc = nullptr;
    {
        vorn::MutexLock lock(m_csLarge);
        pAlloc = m_pLargeAllocator;
        m_pLargeAllocator = nullptr;
        m_cbLarge = 0;
    }
    if (pAlloc) {
        // Samples still downstream keep the allocator until they return.
        pAlloc->Decommit();
        pAlloc->Release();
    }
}

void CMediaFileSourcePin::DeliveryLoop() {
    const REFERENCE_TIME duration = m_format.Duration();
    DeliverNewSegment(0, duration > 0 ? duration : REFERENCE_TIME(MAX_TIME), 1.0);
    bool bFirst = true;
    for (;;) {
        MediaPacket packet;
        const CPacketQueue::Result result = m_queue.Pop(&packet);
        if (result == CPacketQueue::Result::Closed) return;
        if (result == CPacketQueue::Result::End) {
            DeliverEndOfStream();
            return;
        }
        // An untimed frame of a live stream still waits for the run.
        if (m_bLive &&
            !m_pTimer->WaitUntil(packet.hasStart ? packet.start : std::numeric_limits<REFERENCE_TIME>::min())) {
            return;
        }
        bool bOwn = false;
        HRESULT hr = DeliverPacket(packet, bFirst, &bOwn);
        bFirst = false;
        if (SUCCEEDED(hr) && hr != S_FALSE) continue;

        // The pin is done for this run: S_FALSE is downstream's wish for no
        // more data; an own failure ends the stream with an error; any other
        // failure means the connection is going away (stopping, flushing
        // downstream), and nothing more is said.
        m_queue.Close();
        if (hr == S_FALSE || bOwn) DeliverEndOfStream();
        if (bOwn) m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return;
    }
}

HRESULT CMediaFileSourcePin::DeliverPacket(const MediaPacket& packet, bool bFirst, bool* pbOwn) {
    const LONG cb = packet.packet ? packet.packet->size : 0;
    IMediaSample* pSample = nullptr;
    HRESULT hr = GetBuffer(cb, &pSample, pbOwn);
    if (FAILED(hr)) return hr;

    BYTE* pData = nullptr;
    hr = pSample->GetPointer(&pData);
    if (SUCCEEDED(hr) && pSample->GetSize() < cb) hr = VFW_E_BUFFER_OVERFLOW;
    if (SUCCEEDED(hr) && cb > 0) std::memcpy(pData, packet.packet->data, static_cast<size_t>(cb));
    if (SUCCEEDED(hr)) hr = pSample->SetActualDataLength(cb);
    if (FAILED(hr)) {
        pSample->Release();
        *pbOwn = true;
        return hr;
    }

    REFERENCE_TIME start = packet.start;
    REFERENCE_TIME stop = packet.stop;
    if (!packet.hasStart) {
        pSample->SetTime(nullptr, nullptr);
    } else {
        pSample->SetTime(&start, packet.hasStop ? &stop : nullptr);
    }
    pSample->SetSyncPoint(m_format.GetKind() == CStreamFormat::Kind::Audio || packet.key);
    pSample->SetDiscontinuity(bFirst);
    pSample->SetPreroll(FALSE);

    hr = Deliver(pSample);
    pSample->Release();
    return hr;
}

HRESULT CMediaFileSourcePin::GetBuffer(LONG cb, IMediaSample** ppSample, bool* pbOwn) {
    if (cb <= m_cbBuffer) return GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
    if (cb > kMaxSampleBytes) {
        *pbOwn = true;
        return VFW_E_BUFFER_OVERFLOW;
    }

    IMemAllocator* pAlloc = nullptr;
    {
        vorn::MutexLock lock(m_csLarge);
        if (!m_bLargeAllowed) return VFW_E_NOT_COMMITTED;
        if (!m_pLargeAllocator || cb > m_cbLarge) {
            // Growing by half again keeps a stream of ever larger frames
            // from replacing the allocator at every frame.
            const LONGLONG grown = std::max<LONGLONG>(cb, static_cast<LONGLONG>(m_cbLarge) * 3 / 2);
            const LONGLONG rounded =
                std::min<LONGLONG>((grown + kLargeGranule - 1) / kLargeGranule * kLargeGranule, kMaxSampleBytes);
            if (m_pLargeAllocator) {
                m_pLargeAllocator->Decommit();
                m_pLargeAllocator->Release();
                m_pLargeAllocator = nullptr;
                m_cbLarge = 0;
            }
            IMemAllocator* pNew = nullptr;
            HRESULT hr = CreateMemoryAllocator(&pNew);
            ALLOCATOR_PROPERTIES want = {kLargeBufferCount, static_cast<LONG>(rounded), 1, 0};
            ALLOCATOR_PROPERTIES actual = {};
            if (SUCCEEDED(hr)) hr = pNew->SetProperties(&want, &actual);
            if (SUCCEEDED(hr) && actual.cbBuffer < cb) hr = E_OUTOFMEMORY;
            if (SUCCEEDED(hr)) hr = pNew->Commit();
            if (FAILED(hr)) {
                if (pNew) pNew->Release();
                *pbOwn = true;
                return hr;
            }
            m_pLargeAllocator = pNew;
            m_cbLarge = actual.cbBuffer;
        }
        pAlloc = m_pLargeAllocator;
        pAlloc->AddRef();
    }
    HRESULT hr = pAlloc->GetBuffer(ppSample, nullptr, nullptr, 0);
    pAlloc->Release();
    return hr;
}
