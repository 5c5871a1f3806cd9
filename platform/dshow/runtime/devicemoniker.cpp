/*
 * Implements the device moniker, which names one registry entry of a filter category by its
 * category GUID and instance key name. A named moniker is made by Create, either directly or
 * through ParseDisplayName after ParseName has split a display name. One made by CreateInstance is
 * unnamed and serves only as the display-name parser, so its binding and naming methods return
 * E_UNEXPECTED. DisplayName builds the text that GetDisplayName, IsEqual and Hash all work from.
 * Binding opens the entry's key afresh each time, so a moniker whose entry was removed fails when
 * it binds rather than when it is created.
 */
#include "platform/dshow/runtime/devicemoniker.h"

#include <cstring>
#include <new>

#include "platform/dshow/runtime/devicepropertybag.h"
#include "platform/dshow/runtime/filtercategory.h"
#include "ocidl.h"
#include "uuids.h"

namespace {

constexpr char16_t kPrefix[] = u"@device:sw:";
// Character count without the terminator, 11 for this prefix.
constexpr size_t kPrefixLength = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
// Length of a braced GUID text such as {00000000-0000-0000-0000-000000000000}.
constexpr size_t kGuidLength = 38;

// Folds ASCII letters only; kPrefix is lower case, so ParseName compares against it through this.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

HRESULT CopyToTaskMemory(const std::u16string& text, LPOLESTR* ppsz) {
    // The byte count includes the terminator, so memcpy also copies the trailing zero from c_str;
    // the caller frees the copy with CoTaskMemFree.
    const size_t cb = (text.size() + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), cb);
    *ppsz = copy;
    return S_OK;
}

}  // namespace

CDeviceMoniker::CDeviceMoniker(LPUNKNOWN pUnk, bool bNamed, REFCLSID category, const std::u16string& instance)
    : CUnknown(NAME("device moniker"), pUnk), m_bNamed(bNamed), m_category(category), m_instance(instance) {}

CUnknown* WINAPI CDeviceMoniker::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CDeviceMoniker(pUnk, false, GUID_NULL, std::u16string());
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

HRESULT CDeviceMoniker::Create(REFCLSID category, const std::u16string& instance, IMoniker** ppMoniker) {
    CheckPointer(ppMoniker, E_POINTER);
    *ppMoniker = nullptr;
    CDeviceMoniker* pMoniker = new (std::nothrow) CDeviceMoniker(nullptr, true, category, instance);
    if (!pMoniker) return E_OUTOFMEMORY;
    // The new object starts with no references; this query gives the caller its one reference.
    return pMoniker->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(ppMoniker));
}

HRESULT CDeviceMoniker::ParseName(const std::u16string& name, CLSID* category, std::u16string* instance) {
    // The shortest acceptable name is the prefix, the GUID, the backslash and one instance
    // character: 11 + 38 + 2 = 51 characters.
    if (name.size() < kPrefixLength + kGuidLength + 2) return MK_E_SYNTAX;
    for (size_t i = 0; i < kPrefixLength; i++) {
        // Only the name is folded, so "@DEVICE:SW:" is accepted, while DisplayName always writes
        // the lower-case prefix.
        if (Lower(name[i]) != kPrefix[i]) return MK_E_SYNTAX;
    }
    if (!ParseGuidText(name.substr(kPrefixLength, kGuidLength), category)) return MK_E_SYNTAX;
    // The character right after the GUID must be the separator; everything after it is the
    // instance.
    if (name[kPrefixLength + kGuidLength] != u'\\') return MK_E_SYNTAX;
    *instance = name.substr(kPrefixLength + kGuidLength + 1);
    if (instance->empty() || instance->find(u'\\') != std::u16string::npos) return MK_E_SYNTAX;
    return S_OK;
}

std::u16string CDeviceMoniker::DisplayName(REFCLSID category, const std::u16string& instance) {
    // Inverse of ParseName for named monikers: for instance "x" the result is the prefix, the
    // braced GUID, a backslash and "x".
    return kPrefix + GuidText(category) + u"\\" + instance;
}

STDMETHODIMP CDeviceMoniker::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IParseDisplayName) return GetInterface(static_cast<IParseDisplayName*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CDeviceMoniker::GetClassID(CLSID* pClassID) {
    CheckPointer(pClassID, E_POINTER);
    *pClassID = CLSID_CDeviceMoniker;
    return S_OK;
}

STDMETHODIMP CDeviceMoniker::IsDirty() { return S_FALSE; }

STDMETHODIMP CDeviceMoniker::Load(IStream*) { return E_NOTIMPL; }

STDMETHODIMP CDeviceMoniker::Save(IStream*, BOOL) { return E_NOTIMPL; }

STDMETHODIMP CDeviceMoniker::GetSizeMax(ULARGE_INTEGER*) { return E_NOTIMPL; }

STDMETHODIMP CDeviceMoniker::BindToObject(IBindCtx*, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) {
    CheckPointer(ppvResult, E_POINTER);
    *ppvResult = nullptr;
    // A device moniker is never composed, so a moniker to its left is refused.
    if (pmkToLeft) return E_INVALIDARG;
    if (!m_bNamed) return E_UNEXPECTED;

    CRegKey entry;
    LSTATUS status = entry.Open(HKEY_CLASSES_ROOT, filtercategory::EntryPath(m_category, m_instance));
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    std::u16string clsidText;
    status = entry.QueryString(filtercategory::kClsid, &clsidText);
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    CLSID clsid;
    if (!ParseGuidText(clsidText, &clsid)) return REGDB_E_INVALIDVALUE;
    // The entry key is released before the object is created; the property bag below opens its own
    // key for every read.
    entry.Close();

    IUnknown* pObject = nullptr;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&pObject));
    if (FAILED(hr)) return hr;
    // Objects that keep their settings in the entry (wrappers of codecs and
    // devices) read them from its property bag before anyone uses them.
    IPersistPropertyBag* pPersist = nullptr;
    // Objects without IPersistPropertyBag are returned as created. For the others, a failure to
    // create or load the bag fails the whole bind and the object is released.
    if (SUCCEEDED(pObject->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&pPersist)))) {
        IPropertyBag* pBag = nullptr;
        hr = CDevicePropertyBag::Create(m_category, m_instance, &pBag);
        if (SUCCEEDED(hr)) {
            hr = pPersist->Load(pBag, nullptr);
            pBag->Release();
        }
        pPersist->Release();
    }
    if (SUCCEEDED(hr)) hr = pObject->QueryInterface(riidResult, ppvResult);
    pObject->Release();
    return hr;
}

STDMETHODIMP CDeviceMoniker::BindToStorage(IBindCtx*, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) {
    CheckPointer(ppvObj, E_POINTER);
    *ppvObj = nullptr;
    if (pmkToLeft) return E_INVALIDARG;
    if (!m_bNamed) return E_UNEXPECTED;
    if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
    CRegKey entry;
    // The key is opened only to confirm that the entry exists now; the bag itself reopens it at
    // each Read or Write.
    LSTATUS status = entry.Open(HKEY_CLASSES_ROOT, filtercategory::EntryPath(m_category, m_instance));
    if (status != ERROR_SUCCESS) return HResultFromStatus(status);
    IPropertyBag* pBag = nullptr;
    HRESULT hr = CDevicePropertyBag::Create(m_category, m_instance, &pBag);
    if (FAILED(hr)) return hr;
    *ppvObj = pBag;
    return S_OK;
}

STDMETHODIMP CDeviceMoniker::Reduce(IBindCtx*, DWORD, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) {
    // Out pointers are nulled before E_NOTIMPL so callers do not see stale values.
    if (ppmkToLeft) *ppmkToLeft = nullptr;
    if (ppmkReduced) *ppmkReduced = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::ComposeWith(IMoniker*, BOOL, IMoniker** ppmkComposite) {
    if (ppmkComposite) *ppmkComposite = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::Enum(BOOL, IEnumMoniker** ppenumMoniker) {
    CheckPointer(ppenumMoniker, E_POINTER);
    // A simple moniker has no parts to enumerate.
    *ppenumMoniker = nullptr;
    return S_OK;
}

STDMETHODIMP CDeviceMoniker::IsEqual(IMoniker* pmkOtherMoniker) {
    // An unnamed moniker equals nothing, not even another unnamed one.
    if (!pmkOtherMoniker || !m_bNamed) return S_FALSE;
    CLSID otherClass;
    // Only another device moniker can be equal; its display name is fetched and compared without
    // case against this one's.
    if (FAILED(pmkOtherMoniker->GetClassID(&otherClass)) || otherClass != CLSID_CDeviceMoniker) return S_FALSE;
    LPOLESTR otherName = nullptr;
    if (FAILED(pmkOtherMoniker->GetDisplayName(nullptr, nullptr, &otherName)) || !otherName) return S_FALSE;
    const bool equal = lstrcmpiW(otherName, DisplayName(m_category, m_instance).c_str()) == 0;
    CoTaskMemFree(otherName);
    return equal ? S_OK : S_FALSE;
}

STDMETHODIMP CDeviceMoniker::Hash(DWORD* pdwHash) {
    CheckPointer(pdwHash, E_POINTER);
    // FNV-1a over the lower-cased name, so that equal monikers hash alike.
    DWORD hash = 2166136261u;
    for (char16_t c : DisplayName(m_category, m_instance)) {
        // Folding each character keeps the hash in step with IsEqual for names that differ only in
        // ASCII case.
        hash = (hash ^ Lower(c)) * 16777619u;
    }
    *pdwHash = hash;
    return S_OK;
}

STDMETHODIMP CDeviceMoniker::IsRunning(IBindCtx*, IMoniker*, IMoniker*) { return S_FALSE; }

STDMETHODIMP CDeviceMoniker::GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) { return E_NOTIMPL; }

STDMETHODIMP CDeviceMoniker::Inverse(IMoniker** ppmk) {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::CommonPrefixWith(IMoniker*, IMoniker** ppmkPrefix) {
    if (ppmkPrefix) *ppmkPrefix = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::RelativePathTo(IMoniker*, IMoniker** ppmkRelPath) {
    if (ppmkRelPath) *ppmkRelPath = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) {
    CheckPointer(ppszDisplayName, E_POINTER);
    *ppszDisplayName = nullptr;
    if (!m_bNamed) return E_UNEXPECTED;
    return CopyToTaskMemory(DisplayName(m_category, m_instance), ppszDisplayName);
}

STDMETHODIMP CDeviceMoniker::ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* pchEaten, IMoniker** ppmkOut) {
    if (pchEaten) *pchEaten = 0;
    if (ppmkOut) *ppmkOut = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CDeviceMoniker::IsSystemMoniker(DWORD* pdwMksys) {
    CheckPointer(pdwMksys, E_POINTER);
    *pdwMksys = MKSYS_NONE;
    // S_FALSE with MKSYS_NONE says this is not one of the system's own moniker classes.
    return S_FALSE;
}

STDMETHODIMP CDeviceMoniker::ParseDisplayName(IBindCtx*, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) {
    CheckPointer(pszDisplayName, E_POINTER);
    CheckPointer(pchEaten, E_POINTER);
    CheckPointer(ppmkOut, E_POINTER);
    *pchEaten = 0;
    *ppmkOut = nullptr;
    const std::u16string name(pszDisplayName);
    CLSID category;
    std::u16string instance;
    HRESULT hr = ParseName(name, &category, &instance);
    if (FAILED(hr)) return hr;
    hr = Create(category, instance, ppmkOut);
    // Success consumes the whole display name; on failure *pchEaten stays 0 and *ppmkOut stays
    // null.
    if (SUCCEEDED(hr)) *pchEaten = ULONG(name.size());
    return hr;
}
