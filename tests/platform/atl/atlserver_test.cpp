// A component built on the framework, registered with vorn-regsvr: its
// registrar tables, creation by CLSID and ProgID, IMarshal through the
// free-threaded marshaler, aggregation and DllCanUnloadNow.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>

#include "tests/platform/atl/atltestserver.h"
#include "tests/support/childprocess.h"
#include "kernel.h"
#include "registry.h"
#include "tests/support/outerunknown.h"

namespace {

using vorn::test::RunChild;

std::string ClassKey(REFCLSID clsid) {
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    return "CLSID\\" + vorn::Utf16ToUtf8(text);
}

std::string ReadString(const std::string& key, const char* value) {
    char buffer[1024] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

bool KeyExists(const std::string& key) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

std::string LibraryKey() {
    OLECHAR text[39];
    StringFromGUID2(LIBID_VornAtlTestLib, text, 39);
    return "TypeLib\\" + vorn::Utf16ToUtf8(text);
}

bool IsLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

class AtlServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        auto result = RunChild({VORN_REGSVR, VORN_ATL_TEST_SERVER});
        ASSERT_EQ(result.exitCode, 0) << result.errors;
    }
    void TearDown() override {
        RunChild({VORN_REGSVR, "-u", VORN_ATL_TEST_SERVER});
        CoUninitialize();
    }
};

TEST_F(AtlServer, RegistrarWritesProgIdsAndTheClassKey) {
    const std::string key = ClassKey(CLSID_VornAtlTestObject);
    OLECHAR clsidText[39];
    StringFromGUID2(CLSID_VornAtlTestObject, clsidText, 39);
    const std::string clsid = vorn::Utf16ToUtf8(clsidText);
    char module[PATH_MAX];
    ASSERT_NE(realpath(VORN_ATL_TEST_SERVER, module), nullptr);

    EXPECT_EQ(ReadString("Vorn.AtlTest.1", nullptr), "AtlTest Class");
    EXPECT_EQ(ReadString("Vorn.AtlTest.1\\CLSID", nullptr), clsid);
    EXPECT_EQ(ReadString("Vorn.AtlTest", nullptr), "AtlTest Class");
    EXPECT_EQ(ReadString("Vorn.AtlTest\\CLSID", nullptr), clsid);
    EXPECT_EQ(ReadString("Vorn.AtlTest\\CurVer", nullptr), "Vorn.AtlTest.1");
    EXPECT_EQ(ReadString(key, nullptr), "AtlTest Class");
    EXPECT_EQ(ReadString(key + "\\ProgID", nullptr), "Vorn.AtlTest.1");
    EXPECT_EQ(ReadString(key + "\\VersionIndependentProgID", nullptr), "Vorn.AtlTest");
    EXPECT_EQ(ReadString(key + "\\InprocServer32", nullptr), module);
    EXPECT_EQ(ReadString(key + "\\InprocServer32", "ThreadingModel"), "Free");

    CLSID fromProgId{};
    EXPECT_EQ(CLSIDFromProgID(u"Vorn.AtlTest", &fromProgId), S_OK);
    EXPECT_EQ(fromProgId, CLSID_VornAtlTestObject);

    // The module registered the type library inside it as well. (Loading it
    // here would keep the server loaded for good: type libraries stay.)
    EXPECT_TRUE(KeyExists(LibraryKey()));
}

TEST_F(AtlServer, UnregistrationKeepsNoRemoveKeysAndKeysOthersFilled) {
    const std::string object = ClassKey(CLSID_VornAtlTestObject);
    const std::string keeper = ClassKey(CLSID_VornAtlTestKeeper);
    HKEY row = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (keeper + "\\Tables\\row").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &row, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(row);

    auto result = RunChild({VORN_REGSVR, "-u", VORN_ATL_TEST_SERVER});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_FALSE(KeyExists(LibraryKey()));
    EXPECT_FALSE(KeyExists(object));
    EXPECT_FALSE(KeyExists("Vorn.AtlTest"));
    EXPECT_FALSE(KeyExists("Vorn.AtlTest.1"));
    EXPECT_EQ(ReadString(keeper, nullptr), "AtlKeeper Class");
    EXPECT_FALSE(KeyExists(keeper + "\\InprocServer32"));
    EXPECT_TRUE(KeyExists(keeper + "\\Tables\\row"));

    // Registering again leaves the rows others added.
    result = RunChild({VORN_REGSVR, VORN_ATL_TEST_SERVER});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(KeyExists(keeper + "\\Tables\\row"));
    RegDeleteTreeA(HKEY_CLASSES_ROOT, keeper.c_str());
}

TEST_F(AtlServer, ObjectsAnswerIMarshalAndKeepTheServerLoaded) {
    IAtlTest* test = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_VornAtlTestObject, nullptr, CLSCTX_ALL, IID_IAtlTest, reinterpret_cast<void**>(&test)),
        S_OK);
    LONG locks = 0;
    EXPECT_EQ(test->GetModuleLocks(&locks), S_OK);
    EXPECT_EQ(locks, 1);
    IMarshal* marshal = nullptr;
    ASSERT_EQ(test->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    test->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    marshal->Release();

    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(VORN_ATL_TEST_SERVER));
    test->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(VORN_ATL_TEST_SERVER));
}

TEST_F(AtlServer, AggregationFollowsEachClassDeclaration) {
    vorn::test::OuterUnknown outer;
    ASSERT_EQ(CoCreateInstance(CLSID_VornAtlTestObject, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IMarshal* marshal = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    IUnknown* identity = nullptr;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    marshal->Release();
    EXPECT_EQ(outer.refs, 1);
    outer.inner->Release();

    IUnknown* keeper = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_VornAtlTestKeeper, &outer, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&keeper)),
        CLASS_E_NOAGGREGATION);
    ASSERT_EQ(
        CoCreateInstance(CLSID_VornAtlTestKeeper, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&keeper)),
        S_OK);
    keeper->Release();
}

TEST_F(AtlServer, UnknownClassesAreNotAvailable) {
    HMODULE module = LoadLibraryA(VORN_ATL_TEST_SERVER);
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(getClassObject, nullptr);
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject(IID_IAtlTest, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    // Only the Dll* entry points leave the library.
    EXPECT_EQ(GetProcAddress(module, "_ZN10CComModule4TermEv"), nullptr);
    FreeLibrary(module);
}

}  // namespace
