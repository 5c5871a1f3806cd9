// The framework's test server: its classes, object map and entry points.
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "tests/platform/atl/atltestserver.h"
#include "typelib.h"

CComModule g_atlModule;

class CAtlTestObject : public IAtlTest,
                       public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CAtlTestObject, &CLSID_VornAtlTestObject> {
public:
    static constexpr vorn::atl::RegistryRow kRegistry[] = {
        {"Vorn.AtlTest.1", nullptr, "AtlTest Class", 0},
        {"Vorn.AtlTest.1\\CLSID", nullptr, "%CLSID%", 0},
        {"Vorn.AtlTest", nullptr, "AtlTest Class", 0},
        {"Vorn.AtlTest\\CLSID", nullptr, "%CLSID%", 0},
        {"Vorn.AtlTest\\CurVer", nullptr, "Vorn.AtlTest.1", 0},
        {"CLSID\\%CLSID%", nullptr, "AtlTest Class", 0},
        {"CLSID\\%CLSID%\\ProgID", nullptr, "Vorn.AtlTest.1", 0},
        {"CLSID\\%CLSID%\\VersionIndependentProgID", nullptr, "Vorn.AtlTest", 0},
        {"CLSID\\%CLSID%\\InprocServer32", nullptr, "%MODULE%", 0},
        {"CLSID\\%CLSID%\\InprocServer32", "ThreadingModel", "Free", 0},
    };
    DECLARE_REGISTRY_TABLE(kRegistry)
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CAtlTestObject)
    COM_INTERFACE_ENTRY(IAtlTest)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
    END_COM_MAP()

    HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler.p); }
    void FinalRelease() { m_pUnkMarshaler.Release(); }

    STDMETHOD(SetValue)(LONG value) override {
        m_value = value;
        return S_OK;
    }
    STDMETHOD(GetValue)(LONG* value) override {
        if (!value) return E_POINTER;
        *value = m_value;
        return S_OK;
    }
    STDMETHOD(GetModuleLocks)(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_atlModule.GetLockCount();
        return S_OK;
    }

private:
    CComPtr<IUnknown> m_pUnkMarshaler;
    LONG m_value = 0;
};

class CAtlTestKeeper : public IAtlTest,
                       public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CAtlTestKeeper, &CLSID_VornAtlTestKeeper> {
public:
    // The class key outlives unregistration; its Tables key goes only when
    // nothing was added below it.
    static constexpr vorn::atl::RegistryRow kRegistry[] = {
        {"CLSID\\%CLSID%", nullptr, "AtlKeeper Class", vorn::atl::kRegNoRemove},
        {"CLSID\\%CLSID%\\InprocServer32", nullptr, "%MODULE%", 0},
        {"CLSID\\%CLSID%\\InprocServer32", "ThreadingModel", "Free", 0},
        {"CLSID\\%CLSID%\\Tables", nullptr, "", 0},
    };
    DECLARE_REGISTRY_TABLE(kRegistry)
    DECLARE_NOT_AGGREGATABLE(CAtlTestKeeper)

    BEGIN_COM_MAP(CAtlTestKeeper)
    COM_INTERFACE_ENTRY(IAtlTest)
    END_COM_MAP()

    STDMETHOD(SetValue)(LONG) override { return E_NOTIMPL; }
    STDMETHOD(GetValue)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetModuleLocks)(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_atlModule.GetLockCount();
        return S_OK;
    }
};

namespace {

namespace tl = vorn::typelib;

constexpr tl::MemberDesc kAtlTestMembers[] = {
    tl::Method<&IAtlTest::SetValue>(1, u"SetValue", {u"value"}),
    tl::Method<&IAtlTest::GetValue>(2, u"GetValue", {u"value"}),
    tl::Method<&IAtlTest::GetModuleLocks>(3, u"GetModuleLocks", {u"count"}),
};
constexpr tl::InterfaceDesc kAtlTest =
    tl::Interface<IAtlTest, IUnknown>(u"IAtlTest", kAtlTestMembers, tl::kOleAutomation);
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kAtlTest)};
constexpr tl::LibraryDesc kLibrary = tl::Library(LIBID_VornAtlTestLib, 1, 0, u"VornAtlTestLib", kTypes);

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_VornAtlTestObject, CAtlTestObject)
OBJECT_ENTRY(CLSID_VornAtlTestKeeper, CAtlTestKeeper)
END_OBJECT_MAP()

namespace {

// Process attach and detach: defined after g_atlModule, so it is constructed
// after it and destroyed before it.
struct ModuleAttachment {
    ModuleAttachment() {
        g_atlModule.Init(ObjectMap, VornModuleFromAddress(reinterpret_cast<const void*>(&ObjectMap)),
                         &LIBID_VornAtlTestLib);
    }
    ~ModuleAttachment() { g_atlModule.Term(); }
} g_attachment;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_atlModule.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return g_atlModule.GetLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer(void) { return g_atlModule.RegisterServer(TRUE); }

STDAPI DllUnregisterServer(void) { return g_atlModule.UnregisterServer(TRUE); }
