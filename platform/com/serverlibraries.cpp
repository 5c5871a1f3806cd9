/*
 * Loads in-process server libraries on demand and keeps one record per path in a map guarded by
 * m_lock. GetClassObject loads a missing library with the lock released, looks up its entry
 * points, then pins the record while the library's DllGetClassObject runs unlocked. FreeUnused
 * erases unpinned records whose DllCanUnloadNow returns S_OK and unloads those libraries only
 * after the lock is dropped.
 */
#include "platform/com/serverlibraries.h"

#include <dlfcn.h>

#include <vector>

#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::com {

ServerLibraries& ServerLibraries::Instance() {
    static ServerLibraries* instance = new ServerLibraries();
    return *instance;
}

std::string ServerLibraries::ResolvePath(const std::string& registered) {
    if (registered.size() >= 2 && registered[1] == ':') return vorn::HostPath(registered);
    if (registered.find('/') != std::string::npos) return registered;
    Dl_info info{};
    // A bare name is placed in the directory of the shared object holding this function: with that
    // object at /opt/x/libp.so, foo.dll becomes /opt/x/foo.dll. If that object or a slash in its
    // path cannot be found, the name is returned unchanged.
    if (dladdr(reinterpret_cast<const void*>(&ServerLibraries::ResolvePath), &info) == 0 || !info.dli_fname)
        return registered;
    std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) return registered;
    return self.substr(0, slash + 1) + registered;
}

HRESULT ServerLibraries::GetClassObject(const std::string& path, REFCLSID rclsid, REFIID riid, void** ppv) {
    vorn::MutexLock lock(m_lock);
    auto it = m_libraries.find(path);
    if (it == m_libraries.end()) {
        // The library's constructors (its DllMain) run inside LoadLibrary and
        // may call COM themselves, so the table is not locked meanwhile.
        lock.Unlock();
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) return CO_E_DLLNOTFOUND;
        auto getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        if (!getClassObject) {
            FreeLibrary(module);
            return CO_E_ERRORINDLL;
        }
        auto canUnloadNow =
            reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        lock.Lock();
        // Looked up again after relocking, since another thread may have inserted the same path
        // while the lock was released.
        it = m_libraries.find(path);
        if (it == m_libraries.end()) {
            it = m_libraries.emplace(path, Library{module, getClassObject, canUnloadNow, 0}).first;
        } else {
            // Another thread loaded it meanwhile; dlopen counted our load.
            FreeLibrary(module);
        }
    }
    Library& library = it->second;
    // The pin keeps FreeUnused from erasing this entry while the lock is released, so the iterator
    // stays valid for the decrement below.
    ++library.pins;
    LPFNGETCLASSOBJECT getClassObject = library.getClassObject;
    lock.Unlock();

    // Called unlocked, so the library's class factory may itself call COM.
    HRESULT hr = getClassObject(rclsid, riid, ppv);

    lock.Lock();
    --it->second.pins;
    return hr;
}

void ServerLibraries::FreeUnused() {
    std::vector<HMODULE> unload;
    {
        vorn::MutexLock lock(m_lock);
        for (auto it = m_libraries.begin(); it != m_libraries.end();) {
            Library& library = it->second;
            // Pinned libraries are skipped, and a library without DllCanUnloadNow is never
            // unloaded; DllCanUnloadNow runs under the lock.
            if (library.pins == 0 && library.canUnloadNow && library.canUnloadNow() == S_OK) {
                unload.push_back(library.module);
                it = m_libraries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A thread that loads the same library again before this point only adds
    // to dlopen's count, so the library stays for it.
    for (HMODULE module : unload) FreeLibrary(module);
}

}  // namespace vorn::com
