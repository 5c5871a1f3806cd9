// GUID text forms, ProgID lookup and random GUIDs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel.h"
#include "objbase.h"
#include "registry.h"

namespace {

// {5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}
constexpr GUID kSample = {0x5E0F0A57, 0x3C1D, 0x4B8E, {0x9A, 0x60, 0x2F, 0x1D, 0x7C, 0x4B, 0x9E, 0x01}};

std::u16string Text(REFGUID guid) {
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(guid, text, 39), 39);
    return text;
}

TEST(GuidText, FormatsUpperCaseWithBraces) {
    EXPECT_EQ(Text(kSample), u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}");
    EXPECT_EQ(Text(IID_IUnknown), u"{00000000-0000-0000-C000-000000000046}");
    OLECHAR small[38];
    EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);

    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}");
    CoTaskMemFree(text);
}

TEST(GuidText, RoundTripsAndAcceptsLowerCase) {
    GUID random{};
    ASSERT_EQ(CoCreateGuid(&random), S_OK);
    const GUID ones = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    for (const GUID& guid : {GUID_NULL, IID_IUnknown, kSample, ones, random}) {
        GUID back{};
        EXPECT_EQ(CLSIDFromString(Text(guid).c_str(), &back), S_OK);
        EXPECT_EQ(back, guid);
        EXPECT_EQ(IIDFromString(Text(guid).c_str(), &back), S_OK);
        EXPECT_EQ(back, guid);
    }
    GUID back{};
    EXPECT_EQ(CLSIDFromString(u"{5e0f0a57-3c1d-4b8e-9a60-2f1d7c4b9e01}", &back), S_OK);
    EXPECT_EQ(back, kSample);
}

TEST(GuidText, RejectsMalformedText) {
    const char16_t* const bad[] = {
        u"",
        u"5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01",     // no braces
        u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01",    // no closing brace
        u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E0}",    // one digit short
        u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E011}",  // one digit long
        u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}x",  // trailing text
        u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9EG1}",   // not hex
        u"{5E0F0A57+3C1D-4B8E-9A60-2F1D7C4B9E01}",   // wrong separator
        u"{5E0F0A573C1D-4B8E-9A60-2F1D7C4B9E01-}",   // separator moved
        u"{ E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}",   // blank
        u"{5E0F0A57-3C1D-4B8E-9A602F1D7C4B9E01}",    // group merged
    };
    for (const char16_t* text : bad) {
        SCOPED_TRACE(vorn::Utf16ToUtf8(text));
        GUID guid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &guid), CO_E_CLASSSTRING);
        EXPECT_EQ(IIDFromString(text, &guid), E_INVALIDARG);
    }
    GUID guid{};
    EXPECT_EQ(CLSIDFromString(nullptr, &guid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}", nullptr), E_INVALIDARG);
}

TEST(GuidText, ProgIdsResolveThroughTheClassesRoot) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Vorn.GuidTest.1\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char value[] = "{5E0F0A57-3C1D-4B8E-9A60-2F1D7C4B9E01}";
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Vorn.GuidTest.Bad\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const char garbage[] = "not a guid";
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(garbage), sizeof(garbage)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    GUID guid{};
    EXPECT_EQ(CLSIDFromString(u"Vorn.GuidTest.1", &guid), S_OK);
    EXPECT_EQ(guid, kSample);
    EXPECT_EQ(CLSIDFromProgID(u"vorn.guidtest.1", &guid), S_OK);
    EXPECT_EQ(CLSIDFromString(u"Vorn.GuidTest.Missing", &guid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"Vorn.GuidTest.Bad", &guid), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(u"Vorn.GuidTest.1", &guid), E_INVALIDARG);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "Vorn.GuidTest.1");
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "Vorn.GuidTest.Bad");
}

TEST(CoCreateGuid, IsRandomVersion4) {
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        GUID guid{};
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] >> 6, 2);
        seen.insert(Text(guid));
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(TaskMemory, AllocatesReallocatesAndFrees) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(CoTaskMemAlloc(~SIZE_T(0)), nullptr);
}

}  // namespace
