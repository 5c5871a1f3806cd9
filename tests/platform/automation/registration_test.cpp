// RegisterTypeLib, UnRegisterTypeLib and LoadRegTypeLib against the registry
// of the test prefix.
#include <gtest/gtest.h>

#include <string>

#include "kernel.h"
#include "objbase.h"
#include "registry.h"
#include "tests/platform/automation/scriptclient.h"
#include "tests/platform/automation/vtcomponent.h"

namespace {

const char16_t kProxyStub[] = u"{00020424-0000-0000-C000-000000000046}";

std::u16string Wide(const std::string& s) { return vorn::Utf8ToUtf16(s); }

std::u16string GuidText(REFGUID g) {
    OLECHAR buf[40] = {};
    StringFromGUID2(g, buf, 40);
    return buf;
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The REG_SZ value (the default one for a null name), or "<missing>".
std::u16string Value(const std::u16string& path, const char16_t* name = nullptr) {
    char16_t buf[1024];
    DWORD cb = sizeof buf;
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &cb) != ERROR_SUCCESS) {
        return u"<missing>";
    }
    return buf;
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = Wide(vt::ComponentPath());
        ASSERT_EQ(LoadTypeLib(m_path.c_str(), &m_lib), S_OK);
        m_libKey = u"TypeLib\\" + GuidText(LIBID_VtLib);
        m_versionKey = m_libKey + u"\\1.2";
    }
    void TearDown() override {
        UnRegisterTypeLib(LIBID_VtLib, 1, 2, 0, SYS_WIN32);
        if (m_lib) m_lib->Release();
    }

    std::u16string m_path;
    ITypeLib* m_lib = nullptr;
    std::u16string m_libKey;
    std::u16string m_versionKey;
};

TEST_F(RegistrationTest, WritesTheTypeLibAndInterfaceKeys) {
    ASSERT_EQ(RegisterTypeLib(m_lib, m_path.c_str(), u"/opt/help"), S_OK);
    EXPECT_EQ(Value(m_versionKey), u"Automation test library");
    EXPECT_EQ(Value(m_versionKey + u"\\0\\win32"), m_path);
    EXPECT_EQ(Value(m_versionKey + u"\\FLAGS"), u"0");
    EXPECT_EQ(Value(m_versionKey + u"\\HELPDIR"), u"/opt/help");

    // Dispatch interfaces and oleautomation ones, not plain vtable ones.
    struct Case {
        GUID iid;
        const char16_t* name;
    };
    const Case registered[] = {{IID_IVtBase, u"IVtBase"}, {IID_IVtDerived, u"IVtDerived"}, {IID_IVtAuto, u"IVtAuto"}};
    for (const Case& c : registered) {
        const std::u16string key = u"Interface\\" + GuidText(c.iid);
        SCOPED_TRACE(vorn::Utf16ToUtf8(key));
        EXPECT_EQ(Value(key), c.name);
        EXPECT_EQ(Value(key + u"\\ProxyStubClsid32"), kProxyStub);
        EXPECT_EQ(Value(key + u"\\ProxyStubClsid"), kProxyStub);
        EXPECT_EQ(Value(key + u"\\TypeLib"), GuidText(LIBID_VtLib));
        EXPECT_EQ(Value(key + u"\\TypeLib", u"Version"), u"1.2");
    }
    EXPECT_FALSE(KeyExists(u"Interface\\" + GuidText(IID_IVtPlain)));
    EXPECT_FALSE(KeyExists(u"Interface\\" + GuidText(CLSID_VtObject)));

    // Without a help directory, the component's own directory.
    ASSERT_EQ(RegisterTypeLib(m_lib, m_path.c_str(), nullptr), S_OK);
    EXPECT_EQ(Value(m_versionKey + u"\\HELPDIR"), m_path.substr(0, m_path.rfind(u'/') + 1));

    EXPECT_EQ(RegisterTypeLib(nullptr, m_path.c_str(), nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterTypeLib(m_lib, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(RegistrationTest, LoadRegTypeLibFindsACompatibleVersion) {
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(0x1);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VtLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(lib, nullptr);
    ASSERT_EQ(RegisterTypeLib(m_lib, m_path.c_str(), nullptr), S_OK);

    struct Case {
        WORD major;
        WORD minor;
        LCID lcid;
        HRESULT hr;
    };
    const Case cases[] = {
        {1, 0, 0, S_OK},      // an older minor version asked for: the newer one serves
        {1, 2, 0x409, S_OK},  // a locale of its own falls back to the neutral one
        {1, 3, 0, TYPE_E_LIBNOTREGISTERED},
        {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major * 100 + c.minor);
        lib = nullptr;
        EXPECT_EQ(LoadRegTypeLib(LIBID_VtLib, c.major, c.minor, c.lcid, &lib), c.hr);
        EXPECT_EQ(lib, c.hr == S_OK ? m_lib : nullptr);
        if (lib) lib->Release();
    }
}

TEST_F(RegistrationTest, UnregisterRemovesOnlyWhatBelongsToTheVersion) {
    ASSERT_EQ(RegisterTypeLib(m_lib, m_path.c_str(), nullptr), S_OK);
    // Another version of the same library and an interface of another one.
    const std::u16string other = m_libKey + u"\\2.0\\0\\win32";
    const std::u16string foreign = u"Interface\\{6A0C3B10-0000-4000-8000-000000000001}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, other.c_str(), &key), ERROR_SUCCESS);
    RegCloseKey(key);
    const char16_t otherLib[] = u"{00000000-0000-0000-0000-000000000001}";
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, (foreign + u"\\TypeLib").c_str(), &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(otherLib), sizeof otherLib),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_EQ(UnRegisterTypeLib(LIBID_VtLib, 1, 2, 0, SYS_WIN32), S_OK);
    EXPECT_FALSE(KeyExists(m_versionKey));
    EXPECT_TRUE(KeyExists(other));
    for (const GUID& iid : {IID_IVtBase, IID_IVtDerived, IID_IVtAuto}) {
        EXPECT_FALSE(KeyExists(u"Interface\\" + GuidText(iid)));
    }
    EXPECT_TRUE(KeyExists(foreign));
    EXPECT_EQ(UnRegisterTypeLib(LIBID_VtLib, 1, 2, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);

    // With the last version gone, the library's key goes too.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, (m_libKey + u"\\2.0").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegisterTypeLib(m_lib, m_path.c_str(), nullptr), S_OK);
    ASSERT_EQ(UnRegisterTypeLib(LIBID_VtLib, 1, 2, 0, SYS_WIN32), S_OK);
    EXPECT_FALSE(KeyExists(m_libKey));
    RegDeleteTreeW(HKEY_CLASSES_ROOT, foreign.c_str());
}

TEST_F(RegistrationTest, LoadTypeLibExRegistersOnRequest) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(m_path.c_str(), REGKIND_NONE, &lib), S_OK);
    lib->Release();
    EXPECT_FALSE(KeyExists(m_versionKey));
    ASSERT_EQ(LoadTypeLibEx(m_path.c_str(), REGKIND_REGISTER, &lib), S_OK);
    EXPECT_EQ(lib, m_lib);
    lib->Release();
    EXPECT_EQ(Value(m_versionKey + u"\\0\\win32"), m_path);
}

}  // namespace
