// Values: types and bytes, the A calls' UTF-8 conversion and sizes,
// RegGetValue's restrictions, enumeration order, default values and limits.
#include <cstdlib>
#include <cstring>

#include "tests/platform/registry/registrytest.h"

namespace vorn::test {
namespace {

using ValueTest = RegistryTest;

ByteString Stored(std::u16string_view text) { return BytesOf(text); }

// A literal's bytes with the NULs written into it, without the one the
// compiler adds.
template <size_t N>
constexpr std::string_view Lit(const char (&text)[N]) {
    return std::string_view(text, N - 1);
}

TEST_F(ValueTest, StringsConvertBetweenUtf8AndUtf16WithTheirSizes) {
    const struct {
        const char* what;
        bool wide;              // set through RegSetValueExW
        std::string ansiIn;     // bytes given to RegSetValueExA
        std::u16string wideIn;  // text given to RegSetValueExW
        std::u16string stored;  // what RegQueryValueExW returns
        std::string ansiOut;    // what RegQueryValueExA returns
    } cases[] = {
        {"A counting the NUL", false, {"hello\0", 6}, {}, {u"hello\0", 6}, {"hello\0", 6}},
        {"A without the NUL", false, "hello", {}, u"hello", "hello"},
        {"A two-byte character", false, {"h\xC3\xA9llo\0", 7}, {}, {u"h\u00E9llo\0", 6}, {"h\xC3\xA9llo\0", 7}},
        {"A only the NUL", false, {"\0", 1}, {}, {u"\0", 1}, {"\0", 1}},
        {"A no bytes", false, "", {}, u"", ""},
        {"W grows in UTF-8",
         true,
         {},
         {u"\u20AC\u20AC\0", 3},
         {u"\u20AC\u20AC\0", 3},
         {"\xE2\x82\xAC\xE2\x82\xAC\0", 7}},
        {"W surrogate pair", true, {}, {u"\U0001D11E\0", 3}, {u"\U0001D11E\0", 3}, {"\xF0\x9D\x84\x9E\0", 5}},
        {"W without the NUL", true, {}, u"abc", u"abc", "abc"},
    };
    for (DWORD type : {REG_SZ, REG_EXPAND_SZ}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (type == REG_SZ ? " REG_SZ" : " REG_EXPAND_SZ"));
            if (c.wide) {
                ASSERT_EQ(ERROR_SUCCESS,
                          RegSetValueExW(m_key, u"s", 0, type, reinterpret_cast<const BYTE*>(c.wideIn.data()),
                                         static_cast<DWORD>(c.wideIn.size() * 2)));
            } else {
                ASSERT_EQ(ERROR_SUCCESS,
                          RegSetValueExA(m_key, "s", 0, type, reinterpret_cast<const BYTE*>(c.ansiIn.data()),
                                         static_cast<DWORD>(c.ansiIn.size())));
            }
            const ByteString wide = Stored(c.stored);
            const ByteString ansi = BytesOf(c.ansiOut);
            for (bool ansiCall : {false, true}) {
                SCOPED_TRACE(ansiCall ? "RegQueryValueExA" : "RegQueryValueExW");
                const ByteString& expected = ansiCall ? ansi : wide;
                auto query = [&](BYTE* data, DWORD* size, DWORD* typeOut) {
                    return ansiCall ? RegQueryValueExA(m_key, "s", nullptr, typeOut, data, size)
                                    : RegQueryValueExW(m_key, u"s", nullptr, typeOut, data, size);
                };
                DWORD size = 0, got = 0;
                ASSERT_EQ(ERROR_SUCCESS, query(nullptr, &size, &got));
                EXPECT_EQ(expected.size(), size);
                EXPECT_EQ(type, got);
                BYTE buffer[32];
                std::memset(buffer, 0xAA, sizeof(buffer));
                if (!expected.empty()) {
                    size = static_cast<DWORD>(expected.size() - 1);
                    EXPECT_EQ(ERROR_MORE_DATA, query(buffer, &size, nullptr));
                    EXPECT_EQ(expected.size(), size);
                }
                size = sizeof(buffer);
                ASSERT_EQ(ERROR_SUCCESS, query(buffer, &size, nullptr));
                EXPECT_EQ(expected, ByteString(buffer, size));
            }
        }
    }
}

TEST_F(ValueTest, MultiStringsRoundTrip) {
    const std::string ansi("one\0two\0\xC3\xA4\0\0", 12);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key, "multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ansi.data()),
                                            static_cast<DWORD>(ansi.size())));
    RawValue wide = ReadW(m_key, u"multi");
    ASSERT_EQ(ERROR_SUCCESS, wide.status);
    EXPECT_EQ(DWORD{REG_MULTI_SZ}, wide.type);
    EXPECT_EQ(Stored(std::u16string_view(u"one\0two\0\u00E4\0\0", 11)), wide.data);
    RawValue back = ReadA(m_key, "multi");
    EXPECT_EQ(BytesOf(ansi), back.data);

    const std::u16string text(u"x\0\U0001F600\0\0", 6);
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(m_key, u"multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.data()), 12));
    EXPECT_EQ(BytesOf(std::string_view("x\0\xF0\x9F\x98\x80\0\0", 8)), ReadA(m_key, "multi").data);
}

TEST_F(ValueTest, NonStringTypesKeepTheirBytesInBothForms) {
    const struct {
        const char* name;
        DWORD type;
        ByteString bytes;
    } cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"qword", REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"binary", REG_BINARY, {0x00, 0x01, 0x00, 0xFF, 0x00}},
        {"binary-looking-like-utf8", REG_BINARY, {'h', 0xC3, 0xA9}},
        {"none", REG_NONE, {}},
        {"unknown type", 0x1234, {1, 2, 3}},
    };
    bool wide = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wide = !wide;
        const BYTE* data = c.bytes.empty() ? nullptr : c.bytes.data();
        const auto size = static_cast<DWORD>(c.bytes.size());
        if (wide) {
            std::u16string name(c.name, c.name + std::strlen(c.name));
            ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_key, name.c_str(), 0, c.type, data, size));
        } else {
            ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key, c.name, 0, c.type, data, size));
        }
        RawValue a = ReadA(m_key, c.name);
        ASSERT_EQ(ERROR_SUCCESS, a.status);
        EXPECT_EQ(c.type, a.type);
        EXPECT_EQ(c.bytes, a.data);
    }
    const DWORD number = 0x12345678;
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "native", number));
    DWORD back = 0, size = sizeof(back), type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_key, u"NATIVE", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size));
    EXPECT_EQ(number, back);
    EXPECT_EQ(DWORD{REG_DWORD}, type);
}

TEST_F(ValueTest, GetValueAppliesTypeRestrictionsTerminatorsAndExpansion) {
    setenv("VORN_REGISTRY_TEST_DIR", "/opt/vorn", 1);
    unsetenv("VORN_REGISTRY_TEST_UNSET");
    auto setA = [&](const char* name, DWORD type, std::string_view bytes) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                                static_cast<DWORD>(bytes.size())));
    };
    setA("dword", REG_DWORD, Lit("\x05\0\0\0"));
    setA("qword", REG_QWORD, Lit("\x01\0\0\0\0\0\0\0"));
    setA("bin3", REG_BINARY, "abc");
    setA("bin4", REG_BINARY, "abcd");
    setA("bin8", REG_BINARY, "abcdefgh");
    setA("sz", REG_SZ, Lit("text\0"));
    setA("expand", REG_EXPAND_SZ, Lit("%VORN_REGISTRY_TEST_DIR%\\sub\0"));
    setA("expand-unknown", REG_EXPAND_SZ, Lit("%VORN_REGISTRY_TEST_UNSET%/x\0"));
    setA("multi-unterminated", REG_MULTI_SZ, Lit("a\0b\0"));
    setA("none", REG_NONE, "");
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(m_key, u"sz-unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6));

    const struct {
        const char* name;
        DWORD flags;
        LSTATUS status;
        DWORD type;
        std::string_view data;
    } cases[] = {
        {"dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD, Lit("\x05\0\0\0")},
        {"dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, Lit("\x05\0\0\0")},
        {"dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {"dword", RRF_RT_QWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {"qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, Lit("\x01\0\0\0\0\0\0\0")},
        {"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, "abcd"},
        {"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
        {"bin8", RRF_RT_QWORD, ERROR_SUCCESS, REG_BINARY, "abcdefgh"},
        {"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, "abc"},
        {"sz", RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, Lit("text\0")},
        {"sz-unterminated", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, Lit("abc\0")},
        {"expand", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, Lit("/opt/vorn\\sub\0")},
        {"expand", RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, Lit("/opt/vorn\\sub\0")},
        {"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
         Lit("%VORN_REGISTRY_TEST_DIR%\\sub\0")},
        {"expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, {}},
        {"expand", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {"expand-unknown", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, Lit("%VORN_REGISTRY_TEST_UNSET%/x\0")},
        {"multi-unterminated", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ, Lit("a\0b\0\0")},
        {"none", RRF_RT_REG_NONE, ERROR_SUCCESS, REG_NONE, {}},
        {"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, {}},
        {"sz", 0, ERROR_INVALID_PARAMETER, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        DWORD type = 0, size = 0;
        EXPECT_EQ(c.status, RegGetValueA(m_key, nullptr, c.name, c.flags, &type, nullptr, &size));
        if (c.status != ERROR_SUCCESS) continue;
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.data.size(), size);
        char buffer[64];
        if (size > 0) {
            size -= 1;
            EXPECT_EQ(ERROR_MORE_DATA, RegGetValueA(m_key, nullptr, c.name, c.flags, nullptr, buffer, &size));
            EXPECT_EQ(c.data.size(), size);
        }
        size = sizeof(buffer);
        ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(m_key, nullptr, c.name, c.flags, &type, buffer, &size));
        EXPECT_EQ(c.data, std::string_view(buffer, size));
    }

    // The W form reports UTF-16 sizes, expansion included.
    char16_t wide[32];
    DWORD size = sizeof(wide), type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(m_key, nullptr, u"expand", RRF_RT_REG_SZ, &type, wide, &size));
    EXPECT_EQ(std::u16string_view(u"/opt/vorn\\sub\0", 14), std::u16string_view(wide, size / 2));
}

TEST_F(ValueTest, GetValueReadsThroughASubkeyAndZeroesOnFailure) {
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "Sub\\Key", &sub));
    ASSERT_EQ(ERROR_SUCCESS, SetStringA(sub, "name", "inside"));
    RegCloseKey(sub);

    char buffer[16];
    DWORD size = sizeof(buffer);
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(m_key, "sub\\KEY", "NAME", RRF_RT_REG_SZ, nullptr, buffer, &size));
    EXPECT_STREQ("inside", buffer);
    size = sizeof(buffer);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueA(m_key, "sub\\missing", "name", RRF_RT_ANY, nullptr, buffer, &size));

    std::memset(buffer, 0x55, sizeof(buffer));
    size = 3;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegGetValueA(m_key, "sub\\key", "name", RRF_RT_ANY | RRF_ZEROONFAILURE, nullptr, buffer, &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(0, buffer[0]);
    EXPECT_EQ(0, buffer[2]);
    EXPECT_EQ(0x55, buffer[3]) << "only the buffer's given size is zeroed";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegGetValueA(m_key, "sub\\key", "name", RRF_RT_ANY, nullptr, buffer, nullptr));
}

TEST_F(ValueTest, ValuesEnumerateInCreationOrderAndOverwriteKeepsThePlace) {
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "zulu", 1));
    ASSERT_EQ(ERROR_SUCCESS, SetStringA(m_key, "Alpha", "first"));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "mike", 3));
    EXPECT_EQ((std::vector<std::string>{"zulu", "Alpha", "mike"}), ValueNames(m_key));

    // Overwriting under another spelling and another type keeps place and spelling.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "ALPHA", 2));
    EXPECT_EQ((std::vector<std::string>{"zulu", "Alpha", "mike"}), ValueNames(m_key));
    RawValue alpha = ReadA(m_key, "alpha");
    EXPECT_EQ(DWORD{REG_DWORD}, alpha.type);
    EXPECT_EQ(4u, alpha.data.size());

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(m_key, "ZULU"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(m_key, "zulu"));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "Zulu", 4));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"d"), 4));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "mike", "Zulu", ""}), ValueNames(m_key));
}

TEST_F(ValueTest, EnumValueReportsNamesTypesAndSizes) {
    const char16_t text[] = u"\u00E9t\u00E9";  // 8 bytes stored, 6 in UTF-8
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_key, u"summer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 8));

    char name[8];
    BYTE data[16];
    DWORD nameSize = 6, dataSize = sizeof(data), type = 0;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(m_key, 0, name, &nameSize, nullptr, &type, data, &dataSize));
    nameSize = 7;
    dataSize = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(m_key, 0, name, &nameSize, nullptr, &type, data, &dataSize));
    EXPECT_EQ(6u, dataSize);
    nameSize = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(m_key, 0, name, &nameSize, nullptr, &type, nullptr, &dataSize));
    EXPECT_EQ(6u, nameSize);
    EXPECT_EQ(6u, dataSize);
    EXPECT_EQ(DWORD{REG_SZ}, type);
    nameSize = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(m_key, 0, name, &nameSize, nullptr, &type, data, &dataSize));
    EXPECT_STREQ("summer", name);
    EXPECT_EQ(BytesOf(std::string_view("\xC3\xA9t\xC3\xA9\0", 6)), ByteString(data, dataSize));

    char16_t wideName[8];
    nameSize = 8;
    dataSize = sizeof(data);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(m_key, 0, wideName, &nameSize, nullptr, &type, data, &dataSize));
    EXPECT_EQ(u"summer", std::u16string_view(wideName, nameSize));
    EXPECT_EQ(8u, dataSize);

    nameSize = sizeof(name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(m_key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegEnumValueA(m_key, 0, name, &nameSize, nullptr, nullptr, data, nullptr));
}

TEST_F(ValueTest, SetValueWritesTheDefaultValueOfASubkey) {
    // cbData is ignored: the string's own length counts.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueA(m_key, "Sub\\Deeper", REG_SZ, "text", 1));
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_key, "sub\\deeper", 0, KEY_READ, &sub));
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        RawValue value = ReadA(sub, name);
        ASSERT_EQ(ERROR_SUCCESS, value.status);
        EXPECT_EQ(DWORD{REG_SZ}, value.type);
        EXPECT_EQ(BytesOf(std::string_view("text\0", 5)), value.data);
    }
    EXPECT_EQ(Stored(std::u16string_view(u"text\0", 5)), ReadW(sub, nullptr).data);
    RegCloseKey(sub);

    ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(m_key, nullptr, REG_SZ, u"own", 0));
    EXPECT_EQ(Stored(std::u16string_view(u"own\0", 4)), ReadW(m_key, u"").data);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueA(m_key, "x", REG_DWORD, "text", 5));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueA(m_key, "x", REG_SZ, nullptr, 0));

    HKEY empty = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "empty", &empty));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadA(empty, nullptr).status);
    RegCloseKey(empty);
}

TEST_F(ValueTest, QueryArgumentsAndMissingValues) {
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "here", 1));
    BYTE data[4];
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(m_key, "here", nullptr, nullptr, data, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_key, "here", nullptr, nullptr, nullptr, nullptr));
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_key, u"HERE", nullptr, &type, nullptr, nullptr));
    EXPECT_EQ(DWORD{REG_DWORD}, type);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(m_key, "gone", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(m_key, nullptr, nullptr, nullptr, nullptr, nullptr));

    // A value name is not a path.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "not\\a\\path", 2));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_key, "NOT\\A\\PATH", nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(SubkeyNames(m_key).empty());
}

TEST_F(ValueTest, OversizedInputIsRefused) {
    const std::string longest(16383, 'v');
    EXPECT_EQ(ERROR_SUCCESS, SetDword(m_key, longest.c_str(), 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SetDword(m_key, (longest + "v").c_str(), 1));
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExA(m_key, "null", 0, REG_BINARY, nullptr, 4));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key, "empty", 0, REG_BINARY, nullptr, 0));

    std::vector<BYTE> big(16u * 1024 * 1024 + 1, 'x');
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegSetValueExW(m_key, u"big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())));
    // Nine MiB of UTF-8 text become eighteen MiB of UTF-16.
    big.resize(9u * 1024 * 1024);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegSetValueExA(m_key, "big", 0, REG_SZ, big.data(), static_cast<DWORD>(big.size())));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadA(m_key, "big").status);

    // A megabyte is an ordinary value.
    big.resize(1024 * 1024);
    big[12345] = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key, "mb", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())));
    RawValue back = ReadW(m_key, u"mb");
    EXPECT_EQ(ByteString(big.begin(), big.end()), back.data);
}

}  // namespace
}  // namespace vorn::test
