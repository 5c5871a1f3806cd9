// The protocol manager's table in the registry and the URL rules: rows come
// and go by scheme, names that could reach outside the table are refused,
// and a URL resolves to its row or fails with the registry's or the URL
// cracker's error. Creating a protocol through a row needs the registered
// component and is the whole-system tests' subject.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netcon/netconurl.h"
#include "netcon/qvnetprotocolmanager.h"
#include "registry.h"
#include "tests/support/registrytext.h"

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::string ReadClsidValue(const std::string& key) {
    char buffer[128] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "CLSID", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

using vorn::test::GuidText;
using vorn::test::KeyExists;

void CreateKey(const std::string& key, const char* clsid = nullptr) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    if (clsid) RegSetValueExA(hkey, "CLSID", 0, REG_SZ, (const BYTE*)clsid, (DWORD)std::strlen(clsid) + 1);
    RegCloseKey(hkey);
}

// {6A3F0C11-2B44-4C5D-9E6F-7A8B9C0D1E2F}, a class nobody registers.
DEFINE_GUID(CLSID_NotRegistered, 0x6A3F0C11, 0x2B44, 0x4C5D, 0x9E, 0x6F, 0x7A, 0x8B, 0x9C, 0x0D, 0x1E, 0x2F);

// A manager made in this program, its table holding the row "keep" that no
// call of a test may touch unless it names it.
class ProtocolTable : public testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    static void TearDownTestSuite() { CoUninitialize(); }
    void SetUp() override {
        m_table = CQVNetProtocolManager::ProtocolTableKey();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, m_table.c_str());
        CreateKey(m_table);
        CreateKey(m_table + "\\keep", "{00000000-0000-0000-0000-000000000001}");
        CComObject<CQVNetProtocolManager>* manager = nullptr;
        ASSERT_EQ(CComObject<CQVNetProtocolManager>::CreateInstance(&manager), S_OK);
        m_manager = manager;
    }
    void TearDown() override {
        m_manager.Release();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, m_table.c_str());
    }
    HRESULT Register(const char16_t* name, REFCLSID clsid) {
        std::u16string text = name;
        return m_manager->RegisterProtocol(text.data(), clsid);
    }
    HRESULT Unregister(const char16_t* name) {
        std::u16string text = name;
        return m_manager->UnregisterProtocol(text.data());
    }

    std::string m_table;
    CComPtr<IQVNetProtocolManager> m_manager;
};

TEST_F(ProtocolTable, RowsComeAndGoByScheme) {
    ASSERT_EQ(Register(u"qvtest", CLSID_QVTcpipProtocol), S_OK);
    EXPECT_EQ(ReadClsidValue(m_table + "\\qvtest"), GuidText(CLSID_QVTcpipProtocol));

    // Registering again replaces the row whole.
    CreateKey(m_table + "\\qvtest\\stale");
    ASSERT_EQ(Register(u"qvtest", CLSID_NotRegistered), S_OK);
    EXPECT_EQ(ReadClsidValue(m_table + "\\qvtest"), GuidText(CLSID_NotRegistered));
    EXPECT_FALSE(KeyExists(m_table + "\\qvtest\\stale"));

    EXPECT_EQ(Unregister(u"qvtest"), S_OK);
    EXPECT_FALSE(KeyExists(m_table + "\\qvtest"));
    EXPECT_EQ(Unregister(u"qvtest"), kNotFound);
    EXPECT_TRUE(KeyExists(m_table + "\\keep"));
}

TEST_F(ProtocolTable, NamesThatAreNoRowAreRefused) {
    EXPECT_EQ(m_manager->RegisterProtocol(nullptr, CLSID_QVTcpipProtocol), E_POINTER);
    EXPECT_EQ(m_manager->UnregisterProtocol(nullptr), E_POINTER);
    const char16_t* names[] = {u"", u"\\", u"keep\\sub", u"..\\..\\escape", u"\\keep"};
    for (const char16_t* name : names) {
        SCOPED_TRACE(vorn::Utf16ToUtf8(name));
        EXPECT_EQ(Register(name, CLSID_QVTcpipProtocol), E_INVALIDARG);
        EXPECT_EQ(Unregister(name), E_INVALIDARG);
        // The table and its row are untouched, and nothing was written
        // beside or below them.
        EXPECT_EQ(ReadClsidValue(m_table + "\\keep"), "{00000000-0000-0000-0000-000000000001}");
        EXPECT_FALSE(KeyExists(m_table + "\\keep\\sub"));
        EXPECT_FALSE(KeyExists("escape"));
    }
}

TEST_F(ProtocolTable, WithoutATableRowsCannotBeWritten) {
    RegDeleteTreeA(HKEY_CLASSES_ROOT, m_table.c_str());
    EXPECT_EQ(Register(u"qvtest", CLSID_QVTcpipProtocol), kNotFound);
    EXPECT_EQ(Unregister(u"qvtest"), kNotFound);
}

TEST_F(ProtocolTable, UrlsResolveThroughTheirRow) {
    CreateKey(m_table + "\\badclsid", "not a class identifier");
    ASSERT_EQ(Register(u"unregistered", CLSID_NotRegistered), S_OK);
    const std::u16string longHost = u"qvtcpip://" + std::u16string(300, u'1') + u":5000";
    const struct {
        const char* name;
        const char16_t* url;
        HRESULT hr;
    } cases[] = {
        {"scheme without a row", u"nosuch://127.0.0.1:5000", kNotFound},
        {"row without a usable class", u"badclsid://127.0.0.1:5000", CO_E_CLASSSTRING},
        {"class not registered", u"unregistered://127.0.0.1:5000", REGDB_E_CLASSNOTREG},
        {"host too long", longHost.c_str(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {"no URL", nullptr, E_INVALIDARG},
        {"no scheme", u"127.0.0.1:5000", HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string url = c.url ? c.url : u"";
        CComPtr<IQVNetConnectionPoint> point;
        HRESULT hr = m_manager->CreateConnectionPoint(c.url ? url.data() : nullptr, &point);
        EXPECT_EQ(hr, c.hr);
        EXPECT_FALSE(point);
        CComPtr<IQVNetConnection> connection;
        EXPECT_EQ(m_manager->Connect(c.url ? url.data() : nullptr, &connection, 1000), hr);
        EXPECT_FALSE(connection);
    }
}

TEST(NetConUrl, CracksHostAndPort) {
    const std::u16string longHost = u"qvtcpip://" + std::u16string(256, u'1');
    const std::u16string longestHost = u"qvtcpip://" + std::u16string(255, u'1');
    const struct {
        const char16_t* url;
        HRESULT hr;
        const char* scheme;
        const char* host;
        unsigned port;
    } cases[] = {
        {u"qvtcpip://127.0.0.1:5000", S_OK, "qvtcpip", "127.0.0.1", 5000},
        {u"qvtcpip://127.0.0.1", S_OK, "qvtcpip", "127.0.0.1", 0},
        {u"qvtcpip://:5000", S_OK, "qvtcpip", "", 5000},
        {u"qvtcpip://", S_OK, "qvtcpip", "", 0},
        {u"qvtcpip://user:secret@10.1.2.3:99/path?x=1", S_OK, "qvtcpip", "10.1.2.3", 99},
        {u"qvtcpip://host.example:27015", S_OK, "qvtcpip", "host.example", 27015},
        {longestHost.c_str(), S_OK, "qvtcpip", nullptr, 0},
        {longHost.c_str(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), nullptr, nullptr, 0},
        {u"qvtcpip://127.0.0.1:99999", HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL), nullptr, nullptr, 0},
        {u"qvtcpipqvtcpipqvtcpipqvtcpipqvtcpip://127.0.0.1", HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), nullptr,
         nullptr, 0},
        {nullptr, E_INVALIDARG, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url ? vorn::Utf16ToUtf8(c.url) : "NULL");
        NetConUrlParts parts;
        EXPECT_EQ(CrackNetConUrl(c.url, &parts), c.hr);
        if (c.hr != S_OK) continue;
        EXPECT_STREQ(parts.szScheme, c.scheme);
        if (c.host) {
            EXPECT_STREQ(parts.szHost, c.host);
        }
        EXPECT_EQ(parts.nPort, c.port);
    }
}

}  // namespace
