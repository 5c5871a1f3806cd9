// COM initialisation, class lookup through the registry, creation from
// another process, library unloading, aggregation, registered class objects
// and the free-threaded marshaler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/childprocess.h"
#include "kernel.h"
#include "objbase.h"
#include "registry.h"
#include "tests/platform/com/testserver.h"
#include "tests/support/outerunknown.h"
#include "tests/support/registrytext.h"

namespace {

using vorn::test::RunChild;

using vorn::test::GuidText;

// Writes HKCR\CLSID\{clsid}, with InprocServer32 = server unless NULL.
void WriteClass(REFCLSID clsid, const char* server) {
    const std::string key = "CLSID\\" + GuidText(clsid);
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(hkey);
    if (!server) return;
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str(), REG_SZ, server,
                           DWORD(std::strlen(server) + 1)),
              ERROR_SUCCESS);
}

std::string ReadString(const std::string& key, const char* value) {
    char buffer[1024] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

bool IsLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

vorn::test::ChildResult Regsvr(bool unregister) {
    if (unregister) return RunChild({VORN_REGSVR, "-u", VORN_TEST_SERVER});
    return RunChild({VORN_REGSVR, VORN_TEST_SERVER});
}

// Keeps COM initialised on the test's thread.
class ComScope {
public:
    ComScope() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~ComScope() { CoUninitialize(); }
};

TEST(CoInitialize, CountsPerThreadAndKeepsTheFirstModel) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Fully uninitialised: a new model may be chosen.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    }).join();
}

TEST(CoCreateInstance, NeedsComUnlessTheProcessHasAMultithreadedApartment) {
    const CLSID unknownClass = {0x5E0F0A57, 0x3C1D, 0x4B8E, {0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, 0xF0}};
    auto tryCreate = [&] {
        HRESULT hr = E_FAIL;
        std::thread([&] {
            IUnknown* object = nullptr;
            hr = CoCreateInstance(unknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
        }).join();
        return hr;
    };
    EXPECT_EQ(tryCreate(), CO_E_NOTINITIALIZED);
    {
        // The implicit MTA: another thread's initialisation lets an
        // uninitialised thread in.
        ComScope com;
        EXPECT_EQ(tryCreate(), REGDB_E_CLASSNOTREG);
    }
    {
        // A single-threaded apartment does not.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(tryCreate(), CO_E_NOTINITIALIZED);
        CoUninitialize();
    }
}

TEST(CoCreateInstance, CreatesARegisteredServerFromAnotherProcess) {
    auto registered = Regsvr(false);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const std::string key = "CLSID\\" + GuidText(CLSID_VornTestObject);
    EXPECT_EQ(ReadString(key, nullptr), "VORN Test Object");
    char absolute[PATH_MAX];
    ASSERT_NE(realpath(VORN_TEST_SERVER, absolute), nullptr);
    EXPECT_EQ(ReadString(key + "\\InprocServer32", nullptr), absolute);
    EXPECT_EQ(ReadString(key + "\\InprocServer32", "ThreadingModel"), "Both");

    auto created = RunChild({VORN_CREATE_HELPER});
    EXPECT_EQ(created.exitCode, 0) << created.errors;
    EXPECT_EQ(created.output, "0x00000000\n");

    auto unregistered = Regsvr(true);
    ASSERT_EQ(unregistered.exitCode, 0) << unregistered.errors;
    EXPECT_EQ(ReadString(key, nullptr), "<missing>");
    created = RunChild({VORN_CREATE_HELPER});
    EXPECT_EQ(created.exitCode, 1);
    EXPECT_EQ(created.output, "0x80040154\n");
}

class LoadedServer : public testing::Test {
protected:
    void SetUp() override {
        auto registered = Regsvr(false);
        ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    }
    void TearDown() override { Regsvr(true); }
};

TEST_F(LoadedServer, StaysLoadedWhileObjectsOrFactoriesLive) {
    ComScope com;
    ITestValue* value = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_VornTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                               reinterpret_cast<void**>(&value)),
              S_OK);
    LONG live = 0;
    EXPECT_EQ(value->GetLiveObjects(&live), S_OK);
    EXPECT_EQ(live, 1);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(VORN_TEST_SERVER));
    value->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(VORN_TEST_SERVER));

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_VornTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(VORN_TEST_SERVER));
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(VORN_TEST_SERVER));
}

TEST_F(LoadedServer, LastUninitialisationUnloadsIdleServers) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_VornTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
    EXPECT_TRUE(IsLoaded(VORN_TEST_SERVER));
    CoUninitialize();
    EXPECT_FALSE(IsLoaded(VORN_TEST_SERVER));
}

TEST_F(LoadedServer, PassesTheOuterUnknownToTheServer) {
    ComScope com;
    vorn::test::OuterUnknown outer;
    ITestValue* value = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_VornTestObject, &outer, CLSCTX_INPROC_SERVER, IID_ITestValue,
                               reinterpret_cast<void**>(&value)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_VornTestObject, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    EXPECT_EQ(outer.refs, 1);
    ASSERT_EQ(outer.QueryInterface(IID_ITestValue, reinterpret_cast<void**>(&value)), S_OK);
    // The inner object's interfaces count on, and answer for, the outer.
    EXPECT_EQ(outer.refs, 2);
    IUnknown* identity = nullptr;
    ASSERT_EQ(value->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    value->Release();
    EXPECT_EQ(outer.refs, 1);
    outer.inner->Release();
}

TEST(CoCreateInstance, ReportsWhyAClassCannotBeCreated) {
    ComScope com;
    auto clsid = [](BYTE last) {
        return CLSID{0x5E0F0A57, 0x3C1D, 0x4B8E, {0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, last}};
    };
    WriteClass(clsid(0x10), "/nonexistent/vorn/missing.so");
    // A bare name is looked up beside the platform library, which has no
    // DllGetClassObject.
    WriteClass(clsid(0x11), "libvornplatform.so");
    WriteClass(clsid(0x12), nullptr);
    WriteClass(clsid(0x13), "");
    struct Case {
        CLSID clsid;
        DWORD context;
        HRESULT hr;
    } cases[] = {
        {clsid(0x10), CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND}, {clsid(0x11), CLSCTX_ALL, CO_E_ERRORINDLL},
        {clsid(0x12), CLSCTX_ALL, REGDB_E_CLASSNOTREG},        {clsid(0x13), CLSCTX_ALL, REGDB_E_CLASSNOTREG},
        {clsid(0x14), CLSCTX_ALL, REGDB_E_CLASSNOTREG},        {clsid(0x10), CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GuidText(c.clsid));
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, reinterpret_cast<void**>(&object)), c.hr);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(CoCreateInstance(clsid(0x10), nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    for (BYTE last = 0x10; last <= 0x13; ++last)
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidText(clsid(last))).c_str());
}

// A class factory of the test itself, for CoRegisterClassObject.
class LocalFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        ++created;
        return QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    std::atomic<LONG> refs{1};
    int created = 0;
};

TEST(CoRegisterClassObject, ServesTheClassUntilRevoked) {
    ComScope com;
    const CLSID local = {0x5E0F0A57, 0x3C1D, 0x4B8E, {0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, 0x20}};
    LocalFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(local, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(local, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    object->Release();
    EXPECT_EQ(factory.created, 1);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(local, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
}

TEST(FreeThreadedMarshaler, AnswersIMarshalForItsOuterObject) {
    vorn::test::OuterUnknown outer;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&outer, &outer.inner), S_OK);
    EXPECT_EQ(outer.refs, 1);
    IMarshal* marshal = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    EXPECT_EQ(outer.refs, 2);
    IUnknown* identity = nullptr;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    CLSID unmarshaler{};
    DWORD size = 1;
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, &outer, MSHCTX_INPROC, nullptr, 0, &unmarshaler), E_NOTIMPL);
    EXPECT_EQ(marshal->GetMarshalSizeMax(IID_IUnknown, &outer, MSHCTX_INPROC, nullptr, 0, &size), E_NOTIMPL);
    EXPECT_EQ(marshal->MarshalInterface(nullptr, IID_IUnknown, &outer, MSHCTX_INPROC, nullptr, 0), E_NOTIMPL);
    marshal->Release();
    EXPECT_EQ(outer.refs, 1);
    IUnknown* notThere = nullptr;
    EXPECT_EQ(outer.inner->QueryInterface(IID_IStream, reinterpret_cast<void**>(&notThere)), E_NOINTERFACE);
    outer.inner->Release();
    EXPECT_EQ(CoCreateFreeThreadedMarshaler(&outer, nullptr), E_INVALIDARG);
}

}  // namespace
