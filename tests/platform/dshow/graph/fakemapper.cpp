/*
 * Keeps filter registrations in one process-wide list behind a mutex and serves them through a
 * fake IFilterMapper2, which COM hands out once FakeMapperClass has registered its class factory.
 * RegisterFilter flattens each input pin's media types into (major, subtype) pairs and replaces
 * any entry with the same CLSID. EnumMatchingFilters filters the list under the lock and returns
 * the copies, highest merit first, as an enumerator of monikers. Each moniker holds its own copy
 * of a registration: binding to an object creates the filter by CLSID, and binding to storage
 * gives a property bag that reads back the CLSID string and the friendly name. Every COM object
 * here shares one reference-counting template that deletes itself on the last Release.
 */
#include "tests/platform/dshow/graph/fakemapper.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kernel.h"
#include "ocidl.h"
#include "uuids.h"
#include "annotatedmutex.h"

namespace graphtest {

namespace {

// One RegisterFilter call as the fake keeps it; monikers and the enumerator get copies, so later
// registrations do not change an enumeration already handed out.
struct Registration {
    CLSID clsid;
    std::u16string name;
    DWORD merit;
    std::vector<GUID> inputTypes;  // (major, subtype) pairs
    // Set if any pin is an input, even one with no media types; such a filter then matches only
    // requests that give no input types.
    bool hasInput;
    bool hasOutput;
};

// Guards g_registrations; a leaf, held only while the list is read or
// changed.
vorn::Mutex g_mutex;
std::vector<Registration> g_registrations VORN_GUARDED_BY(g_mutex);

// Gives each fake object AddRef, Release and a QueryInterface helper that answers IUnknown and the
// one interface Itf.
template <class Itf>
class RefCounted : public Itf {
public:
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG c = --m_cRef;
        // The object frees itself when the count drops to zero; the returned value is the count
        // after the decrement.
        if (c == 0) delete this;
        return c;
    }
    virtual ~RefCounted() = default;

protected:
    // Both accepted IIDs yield the same Itf pointer, so IUnknown and Itf share one identity. The
    // out pointer is nulled on refusal.
    HRESULT Answer(REFIID riid, void** ppv) {
        if (riid == IID_IUnknown || riid == vorn::IidOf<Itf>()) {
            *ppv = static_cast<Itf*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    // Starts at 1, which is the reference owned by whoever called new.
    std::atomic<ULONG> m_cRef{1};
};

// A read-only property bag over a copied registration; Write is refused.
class Bag : public RefCounted<IPropertyBag> {
public:
    explicit Bag(const Registration& r) : m_r(r) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv); }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* pVar, IErrorLog*) override {
        std::u16string text;
        // Names are compared without regard to case, so "clsid" reads the same value as "CLSID".
        if (lstrcmpiW(name, u"CLSID") == 0) {
            OLECHAR buf[39];
            // 39 characters fit the braced GUID string plus its terminator.
            StringFromGUID2(m_r.clsid, buf, 39);
            text = buf;
        } else if (lstrcmpiW(name, u"FriendlyName") == 0) {
            text = m_r.name;
        } else {
            // Any other property is refused, and pVar is left untouched.
            return E_INVALIDARG;
        }
        pVar->vt = VT_BSTR;
        // The caller owns the BSTR and must free it, as with any VARIANT that Read fills.
        pVar->bstrVal = SysAllocString(text.c_str());
        return S_OK;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

private:
    Registration m_r;
};

// A moniker for one registration; only binding and IsSystemMoniker do anything, and the rest
// return E_NOTIMPL.
class Moniker : public RefCounted<IMoniker> {
public:
    explicit Moniker(const Registration& r) : m_r(r) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv); }
    STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        // Creates the filter through COM's class registration for the CLSID, so the filter's own
        // class must be registered in the process.
        return CoCreateInstance(m_r.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
    }
    STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        // Only IPropertyBag is offered; the new bag's starting reference goes to the caller.
        if (riid != IID_IPropertyBag) return E_NOINTERFACE;
        *ppv = static_cast<IPropertyBag*>(new Bag(m_r));
        return S_OK;
    }
    STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP IsEqual(IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP Hash(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
    STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP IsSystemMoniker(DWORD* p) override {
        *p = MKSYS_NONE;
        return S_FALSE;
    }

private:
    Registration m_r;
};

// Hands out a moniker per registration in the order it was given, starting from a position that
// Next and Skip advance.
class MonikerList : public RefCounted<IEnumMoniker> {
public:
    explicit MonikerList(std::vector<Registration> list) : m_list(std::move(list)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv); }
    STDMETHODIMP Next(ULONG celt, IMoniker** rgelt, ULONG* pFetched) override {
        ULONG n = 0;
        while (n < celt && m_pos < m_list.size()) rgelt[n++] = new Moniker(m_list[m_pos++]);
        if (pFetched) *pFetched = n;
        // S_FALSE when the list ran out first: asking for 5 with 2 left fills 2, sets *pFetched to
        // 2 and returns S_FALSE.
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        // Clamped, so skipping past the end leaves the position at the end rather than beyond it.
        m_pos = std::min(m_list.size(), m_pos + celt);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMoniker**) override { return E_NOTIMPL; }

private:
    std::vector<Registration> m_list;
    size_t m_pos = 0;
};

// GUID_NULL on either side is a wildcard, so a registered GUID_NULL subtype accepts any requested
// subtype, and a requested GUID_NULL accepts any registered one.
bool TypeMatches(const GUID& want, const GUID& have) { return want == GUID_NULL || have == GUID_NULL || want == have; }

class Mapper : public RefCounted<IFilterMapper2> {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv); }
    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return S_OK; }
    // Removes every entry with this CLSID; removing an unknown CLSID still succeeds.
    STDMETHODIMP UnregisterFilter(const CLSID*, LPCOLESTR, REFCLSID clsid) override {
        vorn::MutexLock lock(g_mutex);
        g_registrations.erase(std::remove_if(g_registrations.begin(), g_registrations.end(),
                                             [&](const Registration& r) { return r.clsid == clsid; }),
                              g_registrations.end());
        return S_OK;
    }
    STDMETHODIMP RegisterFilter(REFCLSID clsid, LPCWSTR name, IMoniker**, const CLSID*, LPCOLESTR,
                                const REGFILTER2* prf2) override {
        // Only the version-1 structure layout, with rgPins, is read.
        if (!prf2 || prf2->dwVersion != 1) return E_INVALIDARG;
        // A null name is kept as an empty string.
        Registration r{clsid, name ? name : u"", prf2->dwMerit, {}, false, false};
        for (ULONG i = 0; i < prf2->cPins; ++i) {
            const REGFILTERPINS& pin = prf2->rgPins[i];
            // Output pins only mark the filter as having an output; their types are not kept.
            if (pin.bOutput) {
                r.hasOutput = true;
                continue;
            }
            r.hasInput = true;
            for (UINT t = 0; t < pin.nMediaTypes; ++t) {
                // Stored as major then subtype, so the list always holds an even number of GUIDs.
                r.inputTypes.push_back(*pin.lpMediaType[t].clsMajorType);
                r.inputTypes.push_back(*pin.lpMediaType[t].clsMinorType);
            }
        }
        vorn::MutexLock lock(g_mutex);
        // Registering the same CLSID again replaces the entry in place, keeping its position in
        // the list.
        for (Registration& existing : g_registrations) {
            if (existing.clsid == clsid) {
                existing = r;
                return S_OK;
            }
        }
        g_registrations.push_back(r);
        return S_OK;
    }
    // pInputTypes holds cInputTypes (major, subtype) pairs, so it has 2 × cInputTypes GUIDs. A
    // registration passes if any requested pair matches any registered pair.
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL, DWORD dwMerit, BOOL bInputNeeded,
                                     DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM*, const CLSID*,
                                     BOOL, BOOL bOutputNeeded, DWORD, const GUID*, const REGPINMEDIUM*,
                                     const CLSID*) override {
        std::vector<Registration> matches;
        {
            vorn::MutexLock lock(g_mutex);
            for (const Registration& r : g_registrations) {
                // A minimum of MERIT_DO_NOT_USE + 1 excludes do-not-use filters, because their
                // merit is below it.
                if (r.merit < dwMerit) continue;
                if (bOutputNeeded && !r.hasOutput) continue;
                if (bInputNeeded && !r.hasInput) continue;
                // With no types requested, any filter passes the type test.
                bool typeOk = cInputTypes == 0;
                for (DWORD i = 0; i < cInputTypes && !typeOk; ++i) {
                    // Walks pairs; a request for (A, GUID_NULL) matches a registered (A, X) for
                    // any X.
                    for (size_t j = 0; j + 1 < r.inputTypes.size(); j += 2) {
                        if (TypeMatches(pInputTypes[2 * i], r.inputTypes[j]) &&
                            TypeMatches(pInputTypes[2 * i + 1], r.inputTypes[j + 1]))
                            typeOk = true;
                    }
                }
                if (typeOk) matches.push_back(r);
            }
        }
        // A stable sort keeps registration order among filters with equal merit.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const Registration& a, const Registration& b) { return a.merit > b.merit; });
        *ppEnum = new MonikerList(std::move(matches));
        return S_OK;
    }
};

class MapperFactory : public RefCounted<IClassFactory> {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv); }
    // The mapper starts with count 1. QueryInterface adds the caller's reference, and Release
    // drops the creation reference, so a refused IID deletes the mapper.
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (pOuter) return CLASS_E_NOAGGREGATION;
        Mapper* pMapper = new Mapper;
        HRESULT hr = pMapper->QueryInterface(riid, ppv);
        pMapper->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// COM keeps its own reference to the factory while it is registered, so releasing the creation
// reference here leaves the factory alive until it is revoked.
FakeMapperClass::FakeMapperClass() {
    MapperFactory* pFactory = new MapperFactory;
    CoRegisterClassObject(CLSID_FilterMapper2, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
    pFactory->Release();
}

FakeMapperClass::~FakeMapperClass() {
    // Revokes only when registration produced a cookie.
    if (m_cookie) CoRevokeClassObject(m_cookie);
    vorn::MutexLock lock(g_mutex);
    // The registration list is global, so it is emptied here; otherwise the next fake mapper would
    // start with this one's filters.
    g_registrations.clear();
}

}  // namespace graphtest
