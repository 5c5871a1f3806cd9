#include "platform/dshow/graph/pinlist.h"

#include "platform/dshow/base/mediatype.h"

namespace {

// A filter whose pin set keeps changing while it is read is not waited for
// without end.
constexpr int kMaxReadAttempts = 8;
// Bounds what a broken enumerator can make the graph allocate.
constexpr size_t kMaxPins = 4096;
constexpr int kMaxMediaTypes = 256;

}  // namespace

CPinList::CPinList(IBaseFilter* pFilter, const PIN_DIRECTION* pDir) : m_hr(E_POINTER) {
    if (!pFilter) return;
    for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
        m_hr = Read(pFilter, pDir);
        if (m_hr != VFW_E_ENUM_OUT_OF_SYNC) break;
    }
    if (FAILED(m_hr)) Clear();
}

CPinList::~CPinList() { Clear(); }

void CPinList::Clear() {
    for (IPin* pPin : m_pins) pPin->Release();
    m_pins.clear();
}

HRESULT CPinList::Read(IBaseFilter* pFilter, const PIN_DIRECTION* pDir) {
    Clear();
    IEnumPins* pEnum = nullptr;
    HRESULT hr = pFilter->EnumPins(&pEnum);
    if (FAILED(hr)) return hr;
    if (!pEnum) return E_UNEXPECTED;
    for (;;) {
        IPin* pPin = nullptr;
        ULONG cFetched = 0;
        hr = pEnum->Next(1, &pPin, &cFetched);
        if (hr != S_OK || cFetched != 1 || !pPin) {
            if (pPin && cFetched == 1) pPin->Release();
            break;
        }
        if (m_pins.size() >= kMaxPins) {
            pPin->Release();
            hr = E_OUTOFMEMORY;
            break;
        }
        if (!pDir || HasDirection(pPin, *pDir)) {
            m_pins.push_back(pPin);
        } else {
            pPin->Release();
        }
    }
    pEnum->Release();
    return FAILED(hr) ? hr : S_OK;
}

bool CPinList::IsConnected(IPin* pPin) {
    IPin* pPeer = nullptr;
    if (FAILED(pPin->ConnectedTo(&pPeer)) || !pPeer) return false;
    pPeer->Release();
    return true;
}

bool CPinList::HasDirection(IPin* pPin, PIN_DIRECTION dir) {
    PIN_DIRECTION actual;
    return SUCCEEDED(pPin->QueryDirection(&actual)) && actual == dir;
}

IBaseFilter* CPinList::OwnerOf(IPin* pPin) {
    PIN_INFO info = {};
    if (FAILED(pPin->QueryPinInfo(&info))) return nullptr;
    return info.pFilter;
}

std::vector<GUID> CPinList::MediaTypePairs(IPin* pPin, size_t cMax) {
    std::vector<GUID> pairs;
    IEnumMediaTypes* pEnum = nullptr;
    if (FAILED(pPin->EnumMediaTypes(&pEnum)) || !pEnum) return pairs;
    for (int i = 0; i < kMaxMediaTypes && pairs.size() / 2 < cMax; ++i) {
        AM_MEDIA_TYPE* pmt = nullptr;
        ULONG cFetched = 0;
        if (pEnum->Next(1, &pmt, &cFetched) != S_OK || cFetched != 1 || !pmt) break;
        bool seen = false;
        for (size_t j = 0; j < pairs.size(); j += 2) {
            if (pairs[j] == pmt->majortype && pairs[j + 1] == pmt->subtype) seen = true;
        }
        if (!seen) {
            pairs.push_back(pmt->majortype);
            pairs.push_back(pmt->subtype);
        }
        DeleteMediaType(pmt);
    }
    pEnum->Release();
    return pairs;
}
