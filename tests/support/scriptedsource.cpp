#include "tests/support/scriptedsource.h"

#include <algorithm>
#include <cstring>

namespace vorn::test {

namespace {

const CLSID kClsidSource = {0x6a1c3e10, 0x52d4, 0x4b7e, {0x8f, 0x21, 0x7d, 0x10, 0x4e, 0x33, 0x00, 0x01}};

}  // namespace

std::vector<BYTE> Pattern(size_t n, BYTE seed) {
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = (BYTE)(seed + i * 7);
    return bytes;
}

OutgoingSample Timed(size_t cb, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync, BYTE seed) {
    OutgoingSample sample;
    sample.bytes = Pattern(cb, seed);
    sample.times = OutgoingSample::kBoth;
    sample.start = start;
    sample.stop = stop;
    sample.sync = sync;
    return sample;
}

OutgoingSample Untimed(size_t cb, BYTE seed) {
    OutgoingSample sample;
    sample.bytes = Pattern(cb, seed);
    sample.times = OutgoingSample::kNone;
    return sample;
}

SourceOutputPin::SourceOutputPin(SourceFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(NAME("test source pin"), pFilter, pLock, phr, u"Out"), m_pSource(pFilter) {}

HRESULT SourceOutputPin::CheckMediaType(const CMediaType* pmt) { return *pmt == m_pSource->m_mt ? S_OK : S_FALSE; }

HRESULT SourceOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_pSource->m_mt;
    return S_OK;
}

HRESULT SourceOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    pProps->cBuffers = m_pSource->m_cBuffers;
    pProps->cbBuffer = m_pSource->m_cbBuffer;
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProps, &actual);
}

SourceFilter::SourceFilter(const CMediaType& mt, LONG cbBuffer, LONG cBuffers)
    : CBaseFilter(NAME("test source"), nullptr, &m_lock, kClsidSource),
      m_mt(mt),
      m_cbBuffer(cbBuffer),
      m_cBuffers(cBuffers),
      m_pin(this, &m_lock, nullptr) {}

HRESULT SourceFilter::Deliver(const OutgoingSample& sample) {
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_pin.GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    LONG cb = (LONG)std::min<size_t>(sample.bytes.size(), (size_t)pSample->GetSize());
    if (cb > 0) std::memcpy(pb, sample.bytes.data(), (size_t)cb);
    pSample->SetActualDataLength(cb);
    REFERENCE_TIME start = sample.start, stop = sample.stop;
    if (sample.times == OutgoingSample::kBoth) {
        pSample->SetTime(&start, &stop);
    } else if (sample.times == OutgoingSample::kStartOnly) {
        pSample->SetTime(&start, nullptr);
    } else {
        pSample->SetTime(nullptr, nullptr);
    }
    if (sample.hasMediaTimes) {
        LONGLONG mediaStart = sample.mediaStart, mediaStop = sample.mediaStop;
        pSample->SetMediaTime(&mediaStart, &mediaStop);
    }
    pSample->SetSyncPoint(sample.sync);
    pSample->SetDiscontinuity(sample.discontinuity);
    hr = m_pin.Deliver(pSample);
    pSample->Release();
    return hr;
}

HRESULT ConnectPins(IPin* pOutput, IPin* pInput, const AM_MEDIA_TYPE* pmt) { return pOutput->Connect(pInput, pmt); }

void DisconnectPins(IPin* pOutput, IPin* pInput) {
    pOutput->Disconnect();
    pInput->Disconnect();
}

}  // namespace vorn::test
