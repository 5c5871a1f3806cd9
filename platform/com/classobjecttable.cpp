#include "platform/com/classobjecttable.h"
#include "annotatedmutex.h"

namespace vorn::com {

ClassObjectTable& ClassObjectTable::Instance() {
    static ClassObjectTable* instance = new ClassObjectTable();
    return *instance;
}

HRESULT ClassObjectTable::Register(REFCLSID rclsid, IUnknown* pUnk, DWORD context, DWORD flags, DWORD* cookie) {
    if (!pUnk || !cookie) return E_INVALIDARG;
    *cookie = 0;
    pUnk->AddRef();
    vorn::MutexLock lock(m_lock);
    *cookie = m_nextCookie++;
    m_entries.push_back(Entry{*cookie, rclsid, pUnk, context, flags, false});
    return S_OK;
}

HRESULT ClassObjectTable::Revoke(DWORD cookie) {
    IUnknown* object = nullptr;
    {
        vorn::MutexLock lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->cookie == cookie) {
                object = it->object;
                m_entries.erase(it);
                break;
            }
        }
    }
    if (!object) return E_INVALIDARG;
    object->Release();
    return S_OK;
}

HRESULT ClassObjectTable::Find(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv) {
    IUnknown* object = nullptr;
    {
        vorn::MutexLock lock(m_lock);
        for (Entry& entry : m_entries) {
            if (entry.clsid != rclsid || !(entry.context & context)) continue;
            // A single-use registration serves one request only.
            if (entry.flags == REGCLS_SINGLEUSE && entry.used) continue;
            entry.used = true;
            object = entry.object;
            object->AddRef();
            break;
        }
    }
    if (!object) return S_FALSE;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace vorn::com
