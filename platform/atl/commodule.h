// The module object of a component built on the framework: its object map
// (the creatable classes), the lock count behind DllCanUnloadNow, and the
// class-object lookup and server registration behind DllGetClassObject,
// DllRegisterServer and DllUnregisterServer.
//
// The framework is linked statically into each component, so each
// component has its own module and its own lock count.
#pragma once

#include <iterator>
#include <string>

#include "platform/atl/creator.h"
#include "objbase.h"
#include "oleauto.h"
#include "platform/atl/registrar.h"

namespace vorn::atl {

struct ObjectMapEntry {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    CreatorFunc* pfnGetClassObject;
    CreatorFunc* pfnCreateInstance;
    LPCSTR(WINAPI* pfnGetObjectDescription)();
};

// The lock count of this library: every live object and every LockServer
// lock holds one.
LONG ModuleLock();
LONG ModuleUnlock();
LONG ModuleLockCount();

}  // namespace vorn::atl

class CComModule;

namespace vorn::atl {
// The module of this library; NULL before one is constructed.
CComModule* CurrentModule();
}  // namespace vorn::atl

class CComModule {
public:
    // Becomes this library's module (one per library).
    CComModule();
    ~CComModule();
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    // pObjMap ends with an empty row (END_OBJECT_MAP); plibid names the
    // type library inside the module, if it has one.
    HRESULT Init(vorn::atl::ObjectMapEntry* pObjMap, HINSTANCE hInst, const GUID* plibid = nullptr);
    void Term();

    LONG Lock() { return vorn::atl::ModuleLock(); }
    LONG Unlock() { return vorn::atl::ModuleUnlock(); }
    LONG GetLockCount() { return vorn::atl::ModuleLockCount(); }
    HINSTANCE GetModuleInstance() const { return m_hInst; }

    // A new class factory for a class of the object map;
    // CLASS_E_CLASSNOTAVAILABLE for any other class.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

    // Runs the registration of every class of the map (or only pCLSID's),
    // then registers the type library when asked; the first failure ends it.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr);
    // Unregisters every class (or only pCLSID's), then the type library when
    // asked; every step runs, and the first failure is returned.
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr);

    HRESULT RegisterTypeLib();
    HRESULT UnRegisterTypeLib();

    // Runs a registrar table for one class with the module's replacements
    // (MODULE, CLSID, LIBID) and the caller's.
    HRESULT UpdateRegistryFromTable(const vorn::atl::RegistryRow* rows, size_t count, REFCLSID clsid, BOOL bRegister,
                                    const vorn::atl::Registrar::Replacements& extra = {});

    // The module's full path (GetModuleFileName); empty on failure.
    std::string ModulePath() const;

private:
    // Loads the type library in the module's file, *pPath that file.
    HRESULT LoadModuleTypeLib(std::u16string* pPath, ITypeLib** ppLibrary) const;

    vorn::atl::ObjectMapEntry* m_pObjMap = nullptr;
    HINSTANCE m_hInst = nullptr;
    const GUID* m_plibid = nullptr;
};

#define BEGIN_OBJECT_MAP(x) static vorn::atl::ObjectMapEntry x[] = {
#define OBJECT_ENTRY(clsid, class)                                                       \
    {&(clsid), class ::UpdateRegistry, class ::ClassFactoryCreatorClass::CreateInstance, \
     class ::CreatorClass::CreateInstance, class ::GetObjectDescription},
#define END_OBJECT_MAP()                            \
    { nullptr, nullptr, nullptr, nullptr, nullptr } \
    }                                               \
    ;

// A class's UpdateRegistry from a registrar table (an array of
// vorn::atl::RegistryRow).
#define DECLARE_REGISTRY_TABLE(rows)                                                                \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                          \
        CComModule* module = vorn::atl::CurrentModule();                                            \
        if (!module) return E_UNEXPECTED;                                                           \
        return module->UpdateRegistryFromTable(rows, std::size(rows), GetObjectCLSID(), bRegister); \
    }

#define DECLARE_NO_REGISTRY() \
    static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }
