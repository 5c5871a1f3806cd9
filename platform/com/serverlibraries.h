// The in-process server libraries this process has loaded for COM: each is
// loaded once (RTLD_LOCAL, through LoadLibrary) the first time one of its
// classes is asked for, and unloaded only when its DllCanUnloadNow says so.
#pragma once

#include <map>
#include <string>

#include "objbase.h"
#include "annotatedmutex.h"

namespace vorn::com {

class ServerLibraries {
public:
    // The process's one table. It is never destroyed, so that objects
    // released during exit still find it.
    static ServerLibraries& Instance();

    // The host path of the library that an InprocServer32 value names: an
    // absolute path as it is, a Windows path below the prefix's drive, a bare
    // file name beside the platform library.
    static std::string ResolvePath(const std::string& registered);

    // Calls the DllGetClassObject of the library at `path`, loading it first
    // if needed. CO_E_DLLNOTFOUND when it cannot be loaded, CO_E_ERRORINDLL
    // when it has no DllGetClassObject.
    HRESULT GetClassObject(const std::string& path, REFCLSID rclsid, REFIID riid, void** ppv);

    // Unloads each library that is not inside a DllGetClassObject call and
    // whose DllCanUnloadNow returns S_OK.
    void FreeUnused();

private:
    ServerLibraries() = default;

    struct Library {
        HMODULE module = nullptr;
        LPFNGETCLASSOBJECT getClassObject = nullptr;
        LPFNCANUNLOADNOW canUnloadNow = nullptr;
        // Calls of getClassObject in progress; a pinned library stays loaded.
        unsigned pins = 0;
    };

    // Guards m_libraries. A leaf lock: no library code runs under it except
    // DllCanUnloadNow, and libraries are loaded and unloaded outside it.
    vorn::Mutex m_lock;
    std::map<std::string, Library> m_libraries VORN_GUARDED_BY(m_lock);
};

}  // namespace vorn::com
