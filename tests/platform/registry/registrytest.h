// Shared by the registry tests: a fresh key per test below
// HKEY_CURRENT_USER\Software\VornTests, removed afterwards, and small readers
// that turn enumerations and values into plain C++ values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows.h"

namespace vorn::test {

using ByteString = std::basic_string<BYTE>;

inline ByteString BytesOf(const void* data, size_t size) { return ByteString(static_cast<const BYTE*>(data), size); }
inline ByteString BytesOf(std::string_view text) { return BytesOf(text.data(), text.size()); }
inline ByteString BytesOf(std::u16string_view text) { return BytesOf(text.data(), text.size() * 2); }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = std::string("Software\\VornTests\\") + info->test_suite_name() + "." + info->name();
        RegDeleteTreeA(HKEY_CURRENT_USER, m_path.c_str());
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &m_key, nullptr));
    }
    void TearDown() override {
        RegCloseKey(m_key);
        RegDeleteTreeA(HKEY_CURRENT_USER, m_path.c_str());
    }

    HKEY m_key = nullptr;
    std::string m_path;
};

inline std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0; i < 100000; ++i) {
        char name[256];
        DWORD size = sizeof(name);
        LSTATUS status = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(ERROR_SUCCESS, status) << "subkey " << i;
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

inline std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0; i < 100000; ++i) {
        char name[16384];
        DWORD size = sizeof(name);
        LSTATUS status = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(ERROR_SUCCESS, status) << "value " << i;
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// A value's type and bytes as one form of the query call reports them (W:
// as stored; A: strings in UTF-8), with the status of the query.
struct RawValue {
    LSTATUS status = ERROR_SUCCESS;
    DWORD type = 0;
    ByteString data;
};

inline RawValue ReadW(HKEY key, const char16_t* name) {
    RawValue value;
    DWORD size = 0;
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status != ERROR_SUCCESS) return value;
    value.data.resize(size);
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    value.data.resize(size);
    return value;
}

inline RawValue ReadA(HKEY key, const char* name) {
    RawValue value;
    DWORD size = 0;
    value.status = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status != ERROR_SUCCESS) return value;
    value.data.resize(size);
    value.status = RegQueryValueExA(key, name, nullptr, &value.type, value.data.data(), &size);
    value.data.resize(size);
    return value;
}

inline LSTATUS SetStringA(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

inline LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace vorn::test
