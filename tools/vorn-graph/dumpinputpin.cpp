#include "tools/vorn-graph/dumpinputpin.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "tools/vorn-graph/dumpsink.h"
#include "tools/vorn-graph/outputlines.h"

namespace {

constexpr LONG kPullSize = 65536;
constexpr REFERENCE_TIME kUnitsPerByte = 10000000;

std::string Time(bool has, LONGLONG t) {
    if (!has) return "-";
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(t));
    return text;
}

}  // namespace

CDumpInputPin::CDumpInputPin(CDumpSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("dump input"), pFilter, pLock, phr, u"Input"),
      m_pSink(pFilter),
      m_pReader(nullptr),
      m_bStopPulling(false) {}

CDumpInputPin::~CDumpInputPin() {
    StopPulling();
    if (m_pReader) m_pReader->Release();
}

std::string CDumpInputPin::FormatLine(const std::string& pin, bool hasTimes, REFERENCE_TIME start, bool hasStop,
                                      REFERENCE_TIME stop, bool hasMediaTimes, LONGLONG mstart, LONGLONG mstop,
                                      bool sync, bool disc, const BYTE* pData, LONG cbData, bool bCrc) {
    char tail[64];
    if (bCrc) {
        uLong crc = crc32(0L, Z_NULL, 0);
        if (pData && cbData > 0) crc = crc32(crc, pData, static_cast<uInt>(cbData));
        std::snprintf(tail, sizeof(tail), " sync=%d disc=%d len=%ld crc=%08lx", sync ? 1 : 0, disc ? 1 : 0,
                      static_cast<long>(cbData), static_cast<unsigned long>(crc));
    } else {
        std::snprintf(tail, sizeof(tail), " sync=%d disc=%d len=%ld crc=-", sync ? 1 : 0, disc ? 1 : 0,
                      static_cast<long>(cbData));
    }
    return pin + " start=" + Time(hasTimes, start) + " stop=" + Time(hasTimes && hasStop, stop) +
           " mstart=" + Time(hasMediaTimes, mstart) + " mstop=" + Time(hasMediaTimes, mstop) + tail;
}

HRESULT CDumpInputPin::CheckMediaType(const CMediaType* /*pmt*/) { return S_OK; }

HRESULT CDumpInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    PIN_INFO info = {};
    if (SUCCEEDED(pReceivePin->QueryPinInfo(&info))) {
        if (info.pFilter) info.pFilter->Release();
        info.achName[MAX_PIN_NAME - 1] = 0;
        m_upstream = vorn::Utf16ToUtf8(info.achName);
    }
    if (m_pReader) m_pReader->Release();
    m_pReader = nullptr;
    pReceivePin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&m_pReader));
    return S_OK;
}

HRESULT CDumpInputPin::BreakConnect() {
    StopPulling();
    if (m_pReader) m_pReader->Release();
    m_pReader = nullptr;
    return CBaseInputPin::BreakConnect();
}

HRESULT CDumpInputPin::Active() {
    HRESULT hr = CBaseInputPin::Active();
    if (FAILED(hr) || !m_pReader) return hr;
    StopPulling();
    m_bStopPulling = false;
    m_puller = std::thread([this] { PullLoop(); });
    return S_OK;
}

HRESULT CDumpInputPin::Inactive() {
    StopPulling();
    HRESULT hr = CBaseInputPin::Inactive();
    // A pulling pin has no allocator of its own to decommit.
    return m_pReader && hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

void CDumpInputPin::StopPulling() {
    m_bStopPulling = true;
    if (m_puller.joinable()) m_puller.join();
}

void CDumpInputPin::PullLoop() {
    LONGLONG total = 0, available = 0;
    HRESULT hr = m_pReader->Length(&total, &available);
    std::vector<BYTE> buffer(kPullSize);
    LONGLONG pos = 0;
    while (SUCCEEDED(hr) && pos < total && !m_bStopPulling) {
        const LONG cb = static_cast<LONG>(total - pos < kPullSize ? total - pos : kPullSize);
        hr = m_pReader->SyncRead(pos, cb, buffer.data());
        if (hr != S_OK) break;
        COutputLines::Write(FormatLine(m_upstream, true, pos * kUnitsPerByte, true, (pos + cb) * kUnitsPerByte, false,
                                       0, 0, true, pos == 0, buffer.data(), cb, m_bCrc));
        pos += cb;
    }
    if (m_bStopPulling) return;
    if (FAILED(hr)) {
        m_pSink->Notify(EC_ERRORABORT, hr, 0);
        return;
    }
    COutputLines::Write(m_upstream + " eos");
    m_pSink->Notify(EC_COMPLETE, S_OK, 0);
}

STDMETHODIMP CDumpInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT hrTime = pSample->GetTime(&start, &stop);
    const bool hasTimes = SUCCEEDED(hrTime);
    const bool hasStop = hrTime == S_OK;
    LONGLONG mstart = 0, mstop = 0;
    const bool hasMediaTimes = pSample->GetMediaTime(&mstart, &mstop) == S_OK;
    BYTE* pData = nullptr;
    pSample->GetPointer(&pData);
    LONG cb = pSample->GetActualDataLength();
    if (cb < 0 || cb > pSample->GetSize()) cb = 0;
    COutputLines::Write(FormatLine(m_upstream, hasTimes, start, hasStop, stop, hasMediaTimes, mstart, mstop,
                                   pSample->IsSyncPoint() == S_OK, pSample->IsDiscontinuity() == S_OK, pData, cb,
                                   m_bCrc));
    return S_OK;
}

STDMETHODIMP CDumpInputPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    COutputLines::Write(m_upstream + " eos");
    return m_pSink->Notify(EC_COMPLETE, S_OK, 0);
}
