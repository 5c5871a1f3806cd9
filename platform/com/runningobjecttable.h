// The running object table of this process: objects registered under a
// moniker, found again by an equal moniker. One table per process, shared
// by all threads; it is not visible to other processes.
#pragma once

#include <string>
#include <vector>

#include "objbase.h"
#include "annotatedmutex.h"

namespace vorn::com {

class RunningObjectTable final : public IRunningObjectTable {
public:
    // Lives until the process ends: registrations last until revoked.
    static RunningObjectTable& Instance();

    // IUnknown. The table is never deleted, so the counts are nominal.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IRunningObjectTable. Register keeps a reference on the object and the
    // moniker until Revoke, whether or not the registration is "strong":
    // the flag only matters for out-of-process servers.
    STDMETHODIMP Register(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) override;
    STDMETHODIMP Revoke(DWORD dwRegister) override;
    STDMETHODIMP IsRunning(IMoniker* pmkObjectName) override;
    STDMETHODIMP GetObject(IMoniker* pmkObjectName, IUnknown** ppunkObject) override;
    STDMETHODIMP NoteChangeTime(DWORD dwRegister, FILETIME* pfiletime) override;
    STDMETHODIMP GetTimeOfLastChange(IMoniker* pmkObjectName, FILETIME* pfiletime) override;
    STDMETHODIMP EnumRunning(IEnumMoniker** ppenumMoniker) override;

private:
    RunningObjectTable() = default;

    struct Entry {
        DWORD cookie;
        IUnknown* object;
        IMoniker* moniker;
        // What equal monikers share (see KeyOf); compared under the lock so
        // that no moniker code runs while it is held.
        std::u16string key;
        FILETIME changed;
        bool changeNoted;
    };

    static HRESULT KeyOf(IMoniker* moniker, std::u16string* key);

    // Guards m_entries and m_nextCookie. A leaf lock: objects and monikers
    // are AddRef'ed under it but released, compared and called outside it.
    vorn::Mutex m_lock;
    std::vector<Entry> m_entries VORN_GUARDED_BY(m_lock);
    DWORD m_nextCookie VORN_GUARDED_BY(m_lock) = 1;
};

}  // namespace vorn::com
