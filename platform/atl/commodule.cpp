/*
 * Keeps the library-wide lock count and the current module pointer, both shared by all objects of
 * the component. CComModule serves class factories from its object map, a table that ends at a row
 * with a null CLSID. For registration it runs each class's registry update and registers or
 * unregisters the type library loaded from the module's own file. UpdateRegistryFromTable fills
 * the MODULE, CLSID and LIBID replacements before running a registrar table. Init must come before
 * lookups and registration; after Term no class is found.
 */
#include "platform/atl/commodule.h"

#include "kernel.h"
#include "oleauto.h"

namespace {

// Each component links its own copy of these, so each counts its own
// objects.
LONG g_lockCount = 0;
// Set by the most recently constructed module. A destructor clears it only if it still points to
// that module.
CComModule* g_module = nullptr;

std::string GuidText(REFGUID guid) {
    // StringFromGUID2 writes 38 characters, the braced form, plus a terminator, hence 39.
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return vorn::Utf16ToUtf8(text);
}

}  // namespace

namespace vorn::atl {

// Both calls return the count after the change.
LONG ModuleLock() { return InterlockedIncrement(&g_lockCount); }
LONG ModuleUnlock() { return InterlockedDecrement(&g_lockCount); }
LONG ModuleLockCount() { return __atomic_load_n(&g_lockCount, __ATOMIC_SEQ_CST); }
CComModule* CurrentModule() { return g_module; }

}  // namespace vorn::atl

CComModule::CComModule() { g_module = this; }

CComModule::~CComModule() {
    if (g_module == this) g_module = nullptr;
}

HRESULT CComModule::Init(vorn::atl::ObjectMapEntry* pObjMap, HINSTANCE hInst, const GUID* plibid) {
    m_pObjMap = pObjMap;
    m_hInst = hInst;
    m_plibid = plibid;
    return S_OK;
}

void CComModule::Term() { m_pObjMap = nullptr; }

std::string CComModule::ModulePath() const {
    char path[4096];
    DWORD length = GetModuleFileNameA(m_hInst, path, sizeof(path));
    // A result equal to the buffer size means the path was cut short, so it counts as a failure.
    // Callers treat the empty result as E_FAIL.
    if (length == 0 || length >= sizeof(path)) return std::string();
    return std::string(path, length);
}

HRESULT CComModule::GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The first row with a matching CLSID wins. Its class creator is passed as the factory's
    // creation argument, which CComClassFactory::SetVoid stores.
    for (vorn::atl::ObjectMapEntry* entry = m_pObjMap; entry && entry->pclsid; ++entry) {
        if (*entry->pclsid != rclsid) continue;
        return entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance), riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
    for (vorn::atl::ObjectMapEntry* entry = m_pObjMap; entry && entry->pclsid; ++entry) {
        if (pCLSID && *pCLSID != *entry->pclsid) continue;
        // Registration stops at the first failing class, and the type library is registered only
        // after every class succeeds.
        HRESULT hr = entry->pfnUpdateRegistry(TRUE);
        if (FAILED(hr)) return hr;
    }
    return bRegTypeLib ? RegisterTypeLib() : S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
    HRESULT result = S_OK;
    for (vorn::atl::ObjectMapEntry* entry = m_pObjMap; entry && entry->pclsid; ++entry) {
        if (pCLSID && *pCLSID != *entry->pclsid) continue;
        HRESULT hr = entry->pfnUpdateRegistry(FALSE);
        // Unregistration goes on past failures so that as much as possible is removed, and keeps
        // only the first error.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    if (bUnRegTypeLib) {
        HRESULT hr = UnRegisterTypeLib();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

HRESULT CComModule::LoadModuleTypeLib(std::u16string* pPath, ITypeLib** ppLibrary) const {
    const std::string path = ModulePath();
    if (path.empty()) return E_FAIL;
    *pPath = vorn::Utf8ToUtf16(path);
    return LoadTypeLib(pPath->c_str(), ppLibrary);
}

HRESULT CComModule::RegisterTypeLib() {
    std::u16string widePath;
    ITypeLib* library = nullptr;
    HRESULT hr = LoadModuleTypeLib(&widePath, &library);
    if (FAILED(hr)) return hr;
    hr = ::RegisterTypeLib(library, widePath.c_str(), nullptr);
    library->Release();
    return hr;
}

HRESULT CComModule::UnRegisterTypeLib() {
    std::u16string widePath;
    ITypeLib* library = nullptr;
    HRESULT hr = LoadModuleTypeLib(&widePath, &library);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = library->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        // The GUID, version, locale and system kind are read from the library itself, so they
        // match what RegisterTypeLib recorded.
        hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        library->ReleaseTLibAttr(attr);
    }
    library->Release();
    return hr;
}

HRESULT CComModule::UpdateRegistryFromTable(const vorn::atl::RegistryRow* rows, size_t count, REFCLSID clsid,
                                            BOOL bRegister, const vorn::atl::Registrar::Replacements& extra) {
    vorn::atl::Registrar::Replacements replacements = extra;
    // The module's keys are set after the caller's are copied, so they override any caller entry
    // of the same name. LIBID is added only when Init was given a library identifier.
    replacements["MODULE"] = ModulePath();
    replacements["CLSID"] = GuidText(clsid);
    if (m_plibid) replacements["LIBID"] = GuidText(*m_plibid);
    // An empty module path ends the update before the registrar runs any row.
    if (replacements["MODULE"].empty()) return E_FAIL;
    return vorn::atl::Registrar::Run(rows, count, replacements, bRegister != FALSE);
}
