// Class objects that this process registered with CoRegisterClassObject.
// CoGetClassObject asks them before the registry, as Windows does for
// classes whose server is running.
#pragma once

#include <vector>

#include "objbase.h"
#include "annotatedmutex.h"

namespace vorn::com {

class ClassObjectTable {
public:
    static ClassObjectTable& Instance();

    // Keeps a reference on pUnk until Revoke.
    HRESULT Register(REFCLSID rclsid, IUnknown* pUnk, DWORD context, DWORD flags, DWORD* cookie);
    HRESULT Revoke(DWORD cookie);
    // S_OK and *ppv from the registered object's QueryInterface; S_FALSE when
    // no registration matches the class and context.
    HRESULT Find(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv);

private:
    ClassObjectTable() = default;

    struct Entry {
        DWORD cookie;
        CLSID clsid;
        IUnknown* object;
        DWORD context;
        DWORD flags;
        bool used;
    };

    // Guards m_entries and m_nextCookie. A leaf lock: class objects are
    // AddRef'ed under it, but queried and released outside it.
    vorn::Mutex m_lock;
    std::vector<Entry> m_entries VORN_GUARDED_BY(m_lock);
    DWORD m_nextCookie VORN_GUARDED_BY(m_lock) = 1;
};

}  // namespace vorn::com
