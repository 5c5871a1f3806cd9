// CFilterDispatchImpl over a component's own type library, the filter
// components' DllMain, and type-library registration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/filtercommon/dispatch/dispatchcomponent.h"
#include "objbase.h"
#include "windows.h"
#include "filtercommon/typelibreg.h"

namespace {

// A handle that names no loaded module: any type-library load through it
// fails in GetModuleFileNameA.
const HMODULE kNoModule = (HMODULE)(uintptr_t)0x10;
const HRESULT kNoModuleError = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

bool KeyExists(const std::u16string& path) {
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
    RegCloseKey(hKey);
    return true;
}

std::u16string DefaultValue(const std::u16string& path) {
    char16_t value[1024];
    DWORD cb = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), NULL, RRF_RT_REG_SZ, NULL, value, &cb) != ERROR_SUCCESS) {
        return u"<missing>";
    }
    return value;
}

std::u16string ModulePath(HMODULE hModule) {
    WCHAR path[1024];
    DWORD cch = GetModuleFileNameW(hModule, path, 1024);
    return std::u16string(path, cch);
}

std::string ReadTraceFile() {
    std::ifstream in(vorn::HostPath("c:\\VORNTrace.txt"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class Fn>
Fn Find(HMODULE hModule, const char* name) {
    return (Fn)(void*)GetProcAddress(hModule, name);
}

// The current reference count of a type library (its type information
// shares it).
ULONG References(ITypeLib* pLib) {
    pLib->AddRef();
    return pLib->Release();
}

// The component with the type library stays loaded for the whole program:
// LoadTypeLib keeps every library it opened.
class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_hModule = LoadLibraryA(FC_DISPATCH_COMPONENT_PATH); }

    void SetUp() override {
        ASSERT_NE(s_hModule, nullptr);
        m_pfnSetModuleHandle = Find<PFN_FC_SET_MODULE_HANDLE>(s_hModule, FC_SET_MODULE_HANDLE);
        m_pfnCachedTypeInfo = Find<PFN_FC_CACHED_TYPE_INFO>(s_hModule, FC_CACHED_TYPE_INFO);
        auto pfnModuleHandle = Find<PFN_FC_MODULE_HANDLE>(s_hModule, FC_MODULE_HANDLE);
        ASSERT_TRUE(m_pfnSetModuleHandle && m_pfnCachedTypeInfo && pfnModuleHandle);
        m_hRecorded = pfnModuleHandle();
    }
    void TearDown() override { m_pfnSetModuleHandle(m_hRecorded); }

    // A new object through the base classes' class factory.
    IFcDispatchTest* Create() {
        auto pfnGetClassObject = Find<LPFNGETCLASSOBJECT>(s_hModule, "DllGetClassObject");
        IClassFactory* pFactory = nullptr;
        IFcDispatchTest* pObject = nullptr;
        if (pfnGetClassObject == nullptr ||
            FAILED(pfnGetClassObject(CLSID_FcDispatchObject, IID_IClassFactory, (void**)&pFactory))) {
            ADD_FAILURE() << "no class factory";
            return nullptr;
        }
        HRESULT hr = pFactory->CreateInstance(nullptr, IID_IFcDispatchTest, (void**)&pObject);
        pFactory->Release();
        EXPECT_EQ(hr, S_OK);
        return pObject;
    }

    // From here on every load of the type library fails.
    void BreakTypeLibraryLoads() { m_pfnSetModuleHandle(kNoModule); }

    static HMODULE s_hModule;
    PFN_FC_SET_MODULE_HANDLE m_pfnSetModuleHandle = nullptr;
    PFN_FC_CACHED_TYPE_INFO m_pfnCachedTypeInfo = nullptr;
    HMODULE m_hRecorded = NULL;
};

HMODULE DispatchTest::s_hModule = NULL;

TEST_F(DispatchTest, DllMainRecordsTheComponentsOwnModuleHandle) {
    EXPECT_EQ(m_hRecorded, s_hModule);
    auto pfnAttachCount = Find<PFN_FC_ATTACH_COUNT>(s_hModule, FC_ATTACH_COUNT);
    ASSERT_NE(pfnAttachCount, nullptr);
    EXPECT_EQ(pfnAttachCount(), 1);
}

TEST_F(DispatchTest, TypeInfoCountAndIndexes) {
    IFcDispatchTest* pObject = Create();
    ASSERT_NE(pObject, nullptr);
    UINT count = 0;
    EXPECT_EQ(pObject->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pObject->GetTypeInfoCount(nullptr), E_POINTER);

    ITypeInfo* pInfo = (ITypeInfo*)(uintptr_t)0x1;
    EXPECT_EQ(pObject->GetTypeInfo(1, 0, &pInfo), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(pInfo, nullptr);
    EXPECT_EQ(pObject->GetTypeInfo(0, 0, nullptr), E_POINTER);
    EXPECT_EQ(m_pfnCachedTypeInfo(pObject), nullptr);

    ASSERT_EQ(pObject->GetTypeInfo(0, 0, &pInfo), S_OK);
    ASSERT_NE(pInfo, nullptr);
    TYPEATTR* pAttr = nullptr;
    ASSERT_EQ(pInfo->GetTypeAttr(&pAttr), S_OK);
    EXPECT_TRUE(IsEqualIID(pAttr->guid, IID_IFcDispatchTest));
    pInfo->ReleaseTypeAttr(pAttr);
    EXPECT_EQ(m_pfnCachedTypeInfo(pObject), pInfo);
    pInfo->Release();
    pObject->Release();
}

// An interface identifier other than IID_NULL is refused before anything is
// loaded: with loads broken, the answer is still DISP_E_UNKNOWNINTERFACE.
TEST_F(DispatchTest, InvokeRefusesAnInterfaceIdWithoutLoading) {
    IFcDispatchTest* pObject = Create();
    ASSERT_NE(pObject, nullptr);
    BreakTypeLibraryLoads();
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(pObject->Invoke(DISPID_FC_VALUE, IID_IFcDispatchTest, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                              nullptr),
              DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(m_pfnCachedTypeInfo(pObject), nullptr);
    // IID_NULL does load, and the load's failure (the module's file name
    // cannot be had) comes back unchanged.
    EXPECT_EQ(pObject->Invoke(DISPID_FC_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              kNoModuleError);
    ITypeInfo* pInfo = nullptr;
    EXPECT_EQ(pObject->GetTypeInfo(0, 0, &pInfo), kNoModuleError);
    EXPECT_EQ(pInfo, nullptr);
    pObject->Release();
}

TEST_F(DispatchTest, GetIDsOfNamesGivesTheLibrarysDispidsAndLoadsOnce) {
    IFcDispatchTest* pObject = Create();
    ASSERT_NE(pObject, nullptr);
    OLECHAR value[] = u"Value";
    OLECHAR add[] = u"add";
    LPOLESTR names[] = {value};
    DISPID dispid = DISPID_UNKNOWN;
    ASSERT_EQ(pObject->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid), S_OK);
    EXPECT_EQ(dispid, DISPID_FC_VALUE);

    // A second call must not load again: loads fail from here on.
    BreakTypeLibraryLoads();
    names[0] = add;
    ASSERT_EQ(pObject->GetIDsOfNames(IID_IFcDispatchTest, names, 1, 0x409, &dispid), S_OK);
    EXPECT_EQ(dispid, DISPID_FC_ADD);
    pObject->Release();
}

TEST_F(DispatchTest, InvokeCallsTheMembersThroughTheTypeInformation) {
    IFcDispatchTest* pObject = Create();
    ASSERT_NE(pObject, nullptr);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = 41;
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS put = {&arg, &putId, 1, 1};
    ASSERT_EQ(pObject->Invoke(DISPID_FC_VALUE, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
              S_OK);
    LONG value = 0;
    EXPECT_EQ(pObject->get_Value(&value), S_OK);
    EXPECT_EQ(value, 41);

    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;  // the last argument comes first
    args[0].lVal = 2;
    args[1].vt = VT_I4;
    args[1].lVal = 40;
    DISPPARAMS call = {args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(pObject->Invoke(DISPID_FC_ADD, IID_NULL, 0, DISPATCH_METHOD, &call, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    pObject->Release();
}

// Several threads make the first IDispatch call of one object at once: the
// cache keeps exactly one reference, which goes with the object. A lost race
// that kept its own reference, or gave up the winner's, shows in the count.
TEST_F(DispatchTest, ConcurrentFirstCallsKeepExactlyOneReference) {
    std::u16string path = ModulePath(s_hModule);
    ITypeLib* pLib = nullptr;
    ASSERT_EQ(LoadTypeLib(path.c_str(), &pLib), S_OK);
    const ULONG base = References(pLib);

    constexpr int kThreads = 8;
    for (int round = 0; round < 25; ++round) {
        IFcDispatchTest* pObject = Create();
        ASSERT_NE(pObject, nullptr);
        std::atomic<int> waiting{kThreads};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                OLECHAR value[] = u"Value";
                LPOLESTR names[] = {value};
                DISPID dispid = DISPID_UNKNOWN;
                --waiting;
                while (waiting.load() > 0) {
                }
                if (pObject->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid) != S_OK || dispid != DISPID_FC_VALUE) {
                    ++failures;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(References(pLib), base + 1) << "round " << round;
        pObject->Release();
        EXPECT_EQ(References(pLib), base) << "round " << round;
    }
    pLib->Release();
}

TEST_F(DispatchTest, RegistrationWritesTheTypeLibKeysAndUnregistrationRemovesThem) {
    auto pfnRegister = Find<HRESULT (*)()>(s_hModule, "DllRegisterServer");
    auto pfnUnregister = Find<HRESULT (*)()>(s_hModule, "DllUnregisterServer");
    ASSERT_TRUE(pfnRegister && pfnUnregister);
    const std::u16string libKey = u"TypeLib\\" + GuidText(LIBID_FcDispatchLib);
    const std::u16string interfaceKey = u"Interface\\" + GuidText(IID_IFcDispatchTest);

    ASSERT_EQ(pfnRegister(), S_OK);
    EXPECT_EQ(DefaultValue(libKey + u"\\1.0\\0\\win32"), ModulePath(s_hModule));
    EXPECT_EQ(DefaultValue(libKey + u"\\1.0"), u"FcDispatchLib");
    EXPECT_EQ(DefaultValue(interfaceKey), u"IFcDispatchTest");
    EXPECT_EQ(DefaultValue(interfaceKey + u"\\TypeLib"), GuidText(LIBID_FcDispatchLib));

    ASSERT_EQ(pfnUnregister(), S_OK);
    EXPECT_FALSE(KeyExists(libKey));
    EXPECT_FALSE(KeyExists(interfaceKey));
}

TEST(TypeLibraryRegistration, AModuleWhoseNameCannotBeHadFailsWithTheModuleError) {
    EXPECT_EQ(V_RegisterModuleTypeLibrary(kNoModule), kNoModuleError);
    EXPECT_EQ(V_UnregisterTypeLibrary(nullptr), E_POINTER);
}

int g_cDetached;
void CountDetach() { ++g_cDetached; }

// The component without a type library: its DllMain runs at load and unload,
// and its DllRegisterServer fails with what LoadTypeLib says of its file,
// after the trace line.
TEST(FilterComponentWithoutTypeLibrary, AttachesDetachesAndFailsRegistrationWithLoadTypeLibsError) {
    std::remove(vorn::HostPath("c:\\VORNTrace.txt").c_str());
    HMODULE hModule = LoadLibraryA(FC_DISPATCH_NOTYPELIB_PATH);
    ASSERT_NE(hModule, nullptr);
    auto pfnModuleHandle = Find<PFN_FC_MODULE_HANDLE>(hModule, FC_MODULE_HANDLE);
    auto pfnAttachCount = Find<PFN_FC_ATTACH_COUNT>(hModule, FC_ATTACH_COUNT);
    auto pfnOnDetach = Find<PFN_FC_ON_DETACH>(hModule, FC_ON_DETACH);
    auto pfnRegister = Find<HRESULT (*)()>(hModule, "DllRegisterServer");
    ASSERT_TRUE(pfnModuleHandle && pfnAttachCount && pfnOnDetach && pfnRegister);
    EXPECT_EQ(pfnModuleHandle(), hModule);
    EXPECT_EQ(pfnAttachCount(), 1);

    ITypeLib* pLib = nullptr;
    const HRESULT hrLoad = LoadTypeLib(ModulePath(hModule).c_str(), &pLib);
    ASSERT_TRUE(FAILED(hrLoad));
    EXPECT_EQ(pfnRegister(), hrLoad);

    g_cDetached = 0;
    pfnOnDetach(CountDetach);
    FreeLibrary(hModule);
    EXPECT_EQ(g_cDetached, 1);
    void* hStill = dlopen(FC_DISPATCH_NOTYPELIB_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(hStill, nullptr);
    if (hStill != nullptr) dlclose(hStill);

    char line[80];
    std::snprintf(line, sizeof(line), "\r\nV_RegisterTypeLibrary: LoadTypeLib failed 0x%08x", (unsigned)hrLoad);
    EXPECT_NE(ReadTraceFile().find(line), std::string::npos) << ReadTraceFile();
    std::remove(vorn::HostPath("c:\\VORNTrace.txt").c_str());
}

}  // namespace
