#include "platform/com/runningobjecttable.h"

#include <new>

#include "platform/com/cominternal.h"
#include "platform/com/itemmoniker.h"
#include "platform/com/monikerenum.h"
#include "annotatedmutex.h"

namespace vorn::com {

RunningObjectTable& RunningObjectTable::Instance() {
    static RunningObjectTable* instance = new RunningObjectTable();
    return *instance;
}

STDMETHODIMP RunningObjectTable::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRunningObjectTable) {
        *ppv = static_cast<IRunningObjectTable*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) RunningObjectTable::AddRef() { return 2; }
STDMETHODIMP_(ULONG) RunningObjectTable::Release() { return 1; }

// Item monikers compare by their item without case, as ItemMoniker::IsEqual
// does; other monikers by their display name without case.
HRESULT RunningObjectTable::KeyOf(IMoniker* moniker, std::u16string* key) {
    ItemMoniker* item = nullptr;
    if (SUCCEEDED(moniker->QueryInterface(IID_VornItemMoniker, reinterpret_cast<void**>(&item)))) {
        *key = u"I" + FoldCase(item->Item());
        item->Release();
        return S_OK;
    }
    IBindCtx* bc = nullptr;
    HRESULT hr = CreateBindCtx(0, &bc);
    if (FAILED(hr)) return hr;
    LPOLESTR name = nullptr;
    hr = moniker->GetDisplayName(bc, nullptr, &name);
    bc->Release();
    if (FAILED(hr)) return hr;
    *key = u"D" + FoldCase(name ? std::u16string_view(name) : std::u16string_view());
    CoTaskMemFree(name);
    return S_OK;
}

STDMETHODIMP RunningObjectTable::Register(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName,
                                          DWORD* pdwRegister) {
    if (pdwRegister) *pdwRegister = 0;
    if (!punkObject || !pmkObjectName || !pdwRegister) return E_INVALIDARG;
    if (grfFlags & ~DWORD(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT)) return E_INVALIDARG;
    std::u16string key;
    HRESULT hr = KeyOf(pmkObjectName, &key);
    if (FAILED(hr)) return hr;
    punkObject->AddRef();
    pmkObjectName->AddRef();
    vorn::MutexLock lock(m_lock);
    hr = S_OK;
    for (const Entry& entry : m_entries)
        if (entry.key == key) hr = MK_S_MONIKERALREADYREGISTERED;
    *pdwRegister = m_nextCookie++;
    if (m_nextCookie == 0) m_nextCookie = 1;
    m_entries.push_back(Entry{*pdwRegister, punkObject, pmkObjectName, std::move(key), FILETIME{}, false});
    return hr;
}

STDMETHODIMP RunningObjectTable::Revoke(DWORD dwRegister) {
    IUnknown* object = nullptr;
    IMoniker* moniker = nullptr;
    {
        vorn::MutexLock lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = it->object;
                moniker = it->moniker;
                m_entries.erase(it);
                break;
            }
        }
    }
    if (!object) return E_INVALIDARG;
    // The last reference to the object may go here, and its destructor may
    // call the table again.
    object->Release();
    moniker->Release();
    return S_OK;
}

STDMETHODIMP RunningObjectTable::IsRunning(IMoniker* pmkObjectName) {
    if (!pmkObjectName) return E_INVALIDARG;
    std::u16string key;
    HRESULT hr = KeyOf(pmkObjectName, &key);
    if (FAILED(hr)) return hr;
    vorn::MutexLock lock(m_lock);
    for (const Entry& entry : m_entries)
        if (entry.key == key) return S_OK;
    return S_FALSE;
}

STDMETHODIMP RunningObjectTable::GetObject(IMoniker* pmkObjectName, IUnknown** ppunkObject) {
    if (!ppunkObject) return E_POINTER;
    *ppunkObject = nullptr;
    if (!pmkObjectName) return E_INVALIDARG;
    std::u16string key;
    HRESULT hr = KeyOf(pmkObjectName, &key);
    if (FAILED(hr)) return hr;
    vorn::MutexLock lock(m_lock);
    for (const Entry& entry : m_entries) {
        if (entry.key == key) {
            entry.object->AddRef();
            *ppunkObject = entry.object;
            return S_OK;
        }
    }
    return MK_E_UNAVAILABLE;
}

STDMETHODIMP RunningObjectTable::NoteChangeTime(DWORD dwRegister, FILETIME* pfiletime) {
    if (!pfiletime) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    for (Entry& entry : m_entries) {
        if (entry.cookie == dwRegister) {
            entry.changed = *pfiletime;
            entry.changeNoted = true;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

STDMETHODIMP RunningObjectTable::GetTimeOfLastChange(IMoniker* pmkObjectName, FILETIME* pfiletime) {
    if (!pmkObjectName || !pfiletime) return E_INVALIDARG;
    std::u16string key;
    HRESULT hr = KeyOf(pmkObjectName, &key);
    if (FAILED(hr)) return hr;
    vorn::MutexLock lock(m_lock);
    for (const Entry& entry : m_entries) {
        if (entry.key == key && entry.changeNoted) {
            *pfiletime = entry.changed;
            return S_OK;
        }
    }
    return MK_E_UNAVAILABLE;
}

STDMETHODIMP RunningObjectTable::EnumRunning(IEnumMoniker** ppenumMoniker) {
    if (!ppenumMoniker) return E_INVALIDARG;
    *ppenumMoniker = nullptr;
    std::vector<IMoniker*> monikers;
    {
        vorn::MutexLock lock(m_lock);
        monikers.reserve(m_entries.size());
        for (const Entry& entry : m_entries) {
            entry.moniker->AddRef();
            monikers.push_back(entry.moniker);
        }
    }
    auto* enumerator = new (std::nothrow) MonikerEnum(std::move(monikers));
    if (!enumerator) return E_OUTOFMEMORY;
    *ppenumMoniker = enumerator;
    return S_OK;
}

}  // namespace vorn::com

VORNAPI HRESULT GetRunningObjectTable(DWORD /*reserved*/, LPRUNNINGOBJECTTABLE* pprot) {
    if (!pprot) return E_INVALIDARG;
    *pprot = &vorn::com::RunningObjectTable::Instance();
    return S_OK;
}
