#include "platform/dshow/graph/filtercandidates.h"

#include "platform/atl/comptr.h"
#include "ocidl.h"
#include "uuids.h"

namespace {

// Bounds what a broken mapper enumeration can make the graph try.
constexpr size_t kMaxCandidates = 256;

std::u16string ReadString(IPropertyBag* pBag, LPCOLESTR pszName) {
    VARIANT var;
    VariantInit(&var);
    var.vt = VT_BSTR;
    std::u16string value;
    if (SUCCEEDED(pBag->Read(pszName, &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal) value = var.bstrVal;
    VariantClear(&var);
    return value;
}

}  // namespace

CFilterCandidates::~CFilterCandidates() { Clear(); }

void CFilterCandidates::Clear() {
    for (Candidate& c : m_candidates) c.pMoniker->Release();
    m_candidates.clear();
}

HRESULT CFilterCandidates::Find(const std::vector<GUID>& typePairs, bool bOutputNeeded) {
    Clear();
    CComPtr<IFilterMapper2> pMapper;
    HRESULT hr = pMapper.CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) return hr;

    const GUID anyType[2] = {GUID_NULL, GUID_NULL};
    const GUID* pTypes = typePairs.empty() ? anyType : typePairs.data();
    const DWORD cTypes = typePairs.empty() ? 1 : static_cast<DWORD>(typePairs.size() / 2);

    CComPtr<IEnumMoniker> pEnum;
    hr = pMapper->EnumMatchingFilters(&pEnum, 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE, cTypes, pTypes, nullptr, nullptr,
                                      FALSE, bOutputNeeded ? TRUE : FALSE, 0, nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if (!pEnum) return S_OK;

    while (m_candidates.size() < kMaxCandidates) {
        IMoniker* pMoniker = nullptr;
        ULONG cFetched = 0;
        if (pEnum->Next(1, &pMoniker, &cFetched) != S_OK || cFetched != 1 || !pMoniker) break;
        Candidate c{GUID_NULL, u"", pMoniker};
        CComPtr<IPropertyBag> pBag;
        if (SUCCEEDED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag))) &&
            pBag) {
            std::u16string clsid = ReadString(pBag, u"CLSID");
            if (!clsid.empty()) CLSIDFromString(clsid.c_str(), &c.clsid);
            c.name = ReadString(pBag, u"FriendlyName");
        }
        m_candidates.push_back(std::move(c));
    }
    return S_OK;
}

HRESULT CFilterCandidates::Create(size_t i, IBaseFilter** ppFilter) const {
    if (!ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    if (i >= m_candidates.size()) return E_INVALIDARG;
    const Candidate& c = m_candidates[i];
    HRESULT hr = c.pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
    if (SUCCEEDED(hr) && *ppFilter) return S_OK;
    if (c.clsid == GUID_NULL) return FAILED(hr) ? hr : E_UNEXPECTED;
    return CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(ppFilter));
}
