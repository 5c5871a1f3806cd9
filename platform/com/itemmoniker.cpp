#include "platform/com/itemmoniker.h"

#include <new>
#include <string>

#include "platform/com/cominternal.h"
#include "kernel.h"

namespace vorn::com {

namespace {

// The running object table that a bind context names, or the process's.
IRunningObjectTable* TableOf(IBindCtx* pbc) {
    IRunningObjectTable* rot = nullptr;
    if (pbc && SUCCEEDED(pbc->GetRunningObjectTable(&rot)) && rot) return rot;
    if (SUCCEEDED(GetRunningObjectTable(0, &rot))) return rot;
    return nullptr;
}

}  // namespace

ItemMoniker::ItemMoniker(std::u16string delimiter, std::u16string item)
    : m_delimiter(std::move(delimiter)), m_item(std::move(item)) {}

STDMETHODIMP ItemMoniker::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IMoniker ||
        riid == IID_VornItemMoniker) {
        *ppv = static_cast<IMoniker*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ItemMoniker::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }

STDMETHODIMP_(ULONG) ItemMoniker::Release() {
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return ULONG(refs);
}

STDMETHODIMP ItemMoniker::GetClassID(CLSID* pClassID) {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_ItemMoniker;
    return S_OK;
}

STDMETHODIMP ItemMoniker::IsDirty() { return S_FALSE; }
STDMETHODIMP ItemMoniker::Load(IStream*) { return E_NOTIMPL; }
STDMETHODIMP ItemMoniker::Save(IStream*, BOOL) { return E_NOTIMPL; }
STDMETHODIMP ItemMoniker::GetSizeMax(ULARGE_INTEGER*) { return E_NOTIMPL; }

STDMETHODIMP ItemMoniker::BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) {
    if (!ppvResult) return E_POINTER;
    *ppvResult = nullptr;
    // Item containers (a moniker to the left) are not supported: the item
    // must be registered in the running object table.
    if (pmkToLeft) return E_NOTIMPL;
    IRunningObjectTable* rot = TableOf(pbc);
    if (!rot) return E_UNEXPECTED;
    IUnknown* object = nullptr;
    HRESULT hr = rot->GetObject(this, &object);
    rot->Release();
    if (FAILED(hr)) return MK_E_NOOBJECT;
    hr = object->QueryInterface(riidResult, ppvResult);
    object->Release();
    return hr;
}

STDMETHODIMP ItemMoniker::BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppvObj) {
    if (ppvObj) *ppvObj = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ItemMoniker::Reduce(IBindCtx*, DWORD, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) {
    if (!ppmkReduced) return E_POINTER;
    (void)ppmkToLeft;
    AddRef();
    *ppmkReduced = this;
    return MK_S_REDUCED_TO_SELF;
}

STDMETHODIMP ItemMoniker::ComposeWith(IMoniker*, BOOL, IMoniker** ppmkComposite) {
    if (ppmkComposite) *ppmkComposite = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ItemMoniker::Enum(BOOL, IEnumMoniker** ppenumMoniker) {
    if (!ppenumMoniker) return E_POINTER;
    *ppenumMoniker = nullptr;
    return S_OK;
}

STDMETHODIMP ItemMoniker::IsEqual(IMoniker* pmkOtherMoniker) {
    if (!pmkOtherMoniker) return E_INVALIDARG;
    ItemMoniker* other = nullptr;
    if (FAILED(pmkOtherMoniker->QueryInterface(IID_VornItemMoniker, reinterpret_cast<void**>(&other)))) return S_FALSE;
    const bool equal = FoldCase(other->m_item) == FoldCase(m_item);
    other->Release();
    return equal ? S_OK : S_FALSE;
}

STDMETHODIMP ItemMoniker::Hash(DWORD* pdwHash) {
    if (!pdwHash) return E_POINTER;
    // FNV-1a over the folded item, so equal monikers hash alike.
    uint32_t hash = 2166136261u;
    for (char16_t c : FoldCase(m_item)) {
        hash = (hash ^ (c & 0xFF)) * 16777619u;
        hash = (hash ^ (c >> 8)) * 16777619u;
    }
    *pdwHash = hash;
    return S_OK;
}

STDMETHODIMP ItemMoniker::IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) {
    if (pmkNewlyRunning) return IsEqual(pmkNewlyRunning);
    if (pmkToLeft) return E_NOTIMPL;
    IRunningObjectTable* rot = TableOf(pbc);
    if (!rot) return E_UNEXPECTED;
    HRESULT hr = rot->IsRunning(this);
    rot->Release();
    return hr;
}

STDMETHODIMP ItemMoniker::GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) {
    if (!pFileTime) return E_POINTER;
    if (pmkToLeft) return E_NOTIMPL;
    IRunningObjectTable* rot = TableOf(pbc);
    if (!rot) return E_UNEXPECTED;
    HRESULT hr = rot->GetTimeOfLastChange(this, pFileTime);
    rot->Release();
    return hr;
}

STDMETHODIMP ItemMoniker::Inverse(IMoniker** ppmk) {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ItemMoniker::CommonPrefixWith(IMoniker*, IMoniker** ppmkPrefix) {
    if (ppmkPrefix) *ppmkPrefix = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ItemMoniker::RelativePathTo(IMoniker*, IMoniker** ppmkRelPath) {
    if (ppmkRelPath) *ppmkRelPath = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ItemMoniker::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) {
    if (!ppszDisplayName) return E_POINTER;
    *ppszDisplayName = TaskMemString(m_delimiter + m_item);
    return *ppszDisplayName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP ItemMoniker::ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* pchEaten, IMoniker** ppmkOut) {
    if (pchEaten) *pchEaten = 0;
    if (ppmkOut) *ppmkOut = nullptr;
    return MK_E_SYNTAX;
}

STDMETHODIMP ItemMoniker::IsSystemMoniker(DWORD* pdwMksys) {
    if (!pdwMksys) return E_POINTER;
    *pdwMksys = MKSYS_ITEMMONIKER;
    return S_OK;
}

}  // namespace vorn::com

VORNAPI HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, LPMONIKER* ppmk) {
    if (!ppmk) return E_INVALIDARG;
    *ppmk = nullptr;
    if (!lpszItem) return E_INVALIDARG;
    std::u16string delimiter = lpszDelim ? std::u16string(lpszDelim) : std::u16string();
    auto* moniker = new (std::nothrow) vorn::com::ItemMoniker(std::move(delimiter), std::u16string(lpszItem));
    if (!moniker) return E_OUTOFMEMORY;
    *ppmk = moniker;
    return S_OK;
}

// "@ProgID:rest" names the class whose ProgID it is; that class parses the
// whole name through IParseDisplayName (the device moniker's "@device:"
// names are parsed this way).
static HRESULT ParseProgIdDisplayName(LPBC pbc, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk) {
    const std::u16string name(szUserName);
    const size_t colon = name.find(u':');
    if (colon == std::u16string::npos || colon < 2) return MK_E_SYNTAX;
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(name.substr(1, colon - 1).c_str(), &clsid))) return MK_E_SYNTAX;
    IParseDisplayName* parser = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName,
                                  reinterpret_cast<void**>(&parser));
    if (FAILED(hr)) return hr;
    if (!parser) return E_UNEXPECTED;
    ULONG eaten = 0;
    IMoniker* moniker = nullptr;
    hr = parser->ParseDisplayName(pbc, const_cast<LPOLESTR>(szUserName), &eaten, &moniker);
    parser->Release();
    if (FAILED(hr)) {
        if (moniker) moniker->Release();
        return hr;
    }
    if (!moniker) return MK_E_SYNTAX;
    *pchEaten = eaten;
    *ppmk = moniker;
    return S_OK;
}

VORNAPI HRESULT MkParseDisplayName(LPBC pbc, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk) {
    if (!pbc || !szUserName || !pchEaten || !ppmk) return E_INVALIDARG;
    *pchEaten = 0;
    *ppmk = nullptr;
    if (szUserName[0] == u'@') return ParseProgIdDisplayName(pbc, szUserName, pchEaten, ppmk);
    if (szUserName[0] != u'!' && szUserName[0] != u'/') return MK_E_SYNTAX;
    const OLECHAR delimiter[2] = {szUserName[0], 0};
    HRESULT hr = CreateItemMoniker(delimiter, szUserName + 1, ppmk);
    if (SUCCEEDED(hr)) *pchEaten = ULONG(vorn::com::StringLength(szUserName));
    return hr;
}
