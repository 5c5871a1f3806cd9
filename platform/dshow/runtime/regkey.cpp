#include "platform/dshow/runtime/regkey.h"

#include <cstring>

#include "objbase.h"

namespace {

// A value can change between the size query and the read (another process
// registering); a few retries settle it without looping forever.
constexpr int kReadAttempts = 4;
// Longer than any key or value name the registry accepts.
constexpr size_t kMaxNameChars = 32768;

}  // namespace

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept {
    if (this != &other) {
        Close();
        m_hKey = other.m_hKey;
        other.m_hKey = nullptr;
    }
    return *this;
}

LSTATUS CRegKey::Open(HKEY hParent, const std::u16string& path, REGSAM access) {
    Close();
    return RegOpenKeyExW(hParent, path.c_str(), 0, access, &m_hKey);
}

LSTATUS CRegKey::Create(HKEY hParent, const std::u16string& path) {
    Close();
    return RegCreateKeyExW(hParent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &m_hKey,
                           nullptr);
}

void CRegKey::Close() {
    if (m_hKey) RegCloseKey(m_hKey);
    m_hKey = nullptr;
}

LSTATUS CRegKey::QueryRaw(LPCWSTR name, DWORD* type, std::vector<BYTE>* data) const {
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        DWORD cb = 0;
        LSTATUS status = RegQueryValueExW(m_hKey, name, nullptr, type, nullptr, &cb);
        if (status != ERROR_SUCCESS) return status;
        data->resize(cb);
        status = RegQueryValueExW(m_hKey, name, nullptr, type, cb ? data->data() : nullptr, &cb);
        if (status == ERROR_MORE_DATA) continue;
        if (status == ERROR_SUCCESS) data->resize(cb);
        return status;
    }
    return ERROR_MORE_DATA;
}

LSTATUS CRegKey::QueryString(LPCWSTR name, std::u16string* value) const {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    LSTATUS status = QueryRaw(name, &type, &data);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
    value->assign(data.size() / sizeof(WCHAR), u'\0');
    if (!value->empty()) std::memcpy(value->data(), data.data(), value->size() * sizeof(WCHAR));
    while (!value->empty() && value->back() == u'\0') value->pop_back();
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryBinary(LPCWSTR name, std::vector<BYTE>* value) const {
    DWORD type = REG_NONE;
    LSTATUS status = QueryRaw(name, &type, value);
    if (status != ERROR_SUCCESS) return status;
    return type == REG_BINARY ? ERROR_SUCCESS : ERROR_UNSUPPORTED_TYPE;
}

LSTATUS CRegKey::QueryDword(LPCWSTR name, DWORD* value) const {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    LSTATUS status = QueryRaw(name, &type, &data);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_UNSUPPORTED_TYPE;
    std::memcpy(value, data.data(), sizeof(DWORD));
    return ERROR_SUCCESS;
}

LSTATUS CRegKey::QueryType(LPCWSTR name, DWORD* type) const {
    return RegQueryValueExW(m_hKey, name, nullptr, type, nullptr, nullptr);
}

LSTATUS CRegKey::SetString(LPCWSTR name, const std::u16string& value) {
    const DWORD cb = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
    return RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), cb);
}

LSTATUS CRegKey::SetBinary(LPCWSTR name, const BYTE* data, size_t cb) {
    if (cb > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(m_hKey, name, 0, REG_BINARY, data, static_cast<DWORD>(cb));
}

LSTATUS CRegKey::SetDword(LPCWSTR name, DWORD value) {
    return RegSetValueExW(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LSTATUS CRegKey::EnumNames(bool bValues, std::vector<std::u16string>* names) const {
    names->clear();
    DWORD maxSubkey = 0, maxValueName = 0;
    LSTATUS status = RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, nullptr, bValues ? nullptr : &maxSubkey,
                                      nullptr, nullptr, bValues ? &maxValueName : nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    std::vector<WCHAR> buffer((bValues ? maxValueName : maxSubkey) + 1);
    for (DWORD index = 0;; index++) {
        DWORD cch = static_cast<DWORD>(buffer.size());
        status = bValues ? RegEnumValueW(m_hKey, index, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr)
                         : RegEnumKeyExW(m_hKey, index, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status == ERROR_MORE_DATA && buffer.size() < kMaxNameChars) {
            // A longer name appeared since the size query: grow and retry it.
            buffer.resize(buffer.size() * 2);
            index--;
            continue;
        }
        if (status != ERROR_SUCCESS) return status;
        names->emplace_back(buffer.data(), cch);
    }
}

LSTATUS CRegKey::EnumSubkeys(std::vector<std::u16string>* names) const { return EnumNames(false, names); }

LSTATUS CRegKey::EnumValueNames(std::vector<std::u16string>* names) const { return EnumNames(true, names); }

std::u16string GuidText(REFGUID guid) {
    WCHAR text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

bool ParseGuidText(const std::u16string& text, GUID* guid) {
    return !text.empty() && SUCCEEDED(IIDFromString(text.c_str(), guid));
}

std::u16string ClassKeyPath(REFCLSID clsid) { return u"CLSID\\" + GuidText(clsid); }
