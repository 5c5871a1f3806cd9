// CRegKey: an open registry key that closes itself, with the typed value
// reads and writes that the runtime objects need. Key and value names are
// UTF-16, as the W calls take them. Every call returns the registry's Win32
// status; HResultFromStatus turns it into an HRESULT.
#pragma once

#include <string>
#include <vector>

#include "registry.h"
#include "winerror.h"

class CRegKey {
public:
    CRegKey() = default;
    ~CRegKey() { Close(); }
    CRegKey(CRegKey&& other) noexcept : m_hKey(other.m_hKey) { other.m_hKey = nullptr; }
    CRegKey& operator=(CRegKey&& other) noexcept;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    LSTATUS Open(HKEY hParent, const std::u16string& path, REGSAM access = KEY_READ);
    // Opens the key with all access, creating it and its missing parents.
    LSTATUS Create(HKEY hParent, const std::u16string& path);
    void Close();
    bool IsOpen() const { return m_hKey != nullptr; }
    HKEY Get() const { return m_hKey; }

    // REG_SZ (or REG_EXPAND_SZ, unexpanded) without its terminator;
    // ERROR_UNSUPPORTED_TYPE for a value of another type. A NULL name reads
    // the default value.
    LSTATUS QueryString(LPCWSTR name, std::u16string* value) const;
    // REG_BINARY only.
    LSTATUS QueryBinary(LPCWSTR name, std::vector<BYTE>* value) const;
    // REG_DWORD only.
    LSTATUS QueryDword(LPCWSTR name, DWORD* value) const;
    // The type of a value, without reading it.
    LSTATUS QueryType(LPCWSTR name, DWORD* type) const;

    LSTATUS SetString(LPCWSTR name, const std::u16string& value);
    LSTATUS SetBinary(LPCWSTR name, const BYTE* data, size_t cb);
    LSTATUS SetDword(LPCWSTR name, DWORD value);

    // Names of the subkeys and of the values, in the registry's order.
    LSTATUS EnumSubkeys(std::vector<std::u16string>* names) const;
    LSTATUS EnumValueNames(std::vector<std::u16string>* names) const;

private:
    LSTATUS QueryRaw(LPCWSTR name, DWORD* type, std::vector<BYTE>* data) const;
    // The names of the values (bValues) or of the subkeys.
    LSTATUS EnumNames(bool bValues, std::vector<std::u16string>* names) const;

    HKEY m_hKey = nullptr;
};

inline HRESULT HResultFromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(status));
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as StringFromGUID2 writes it.
std::u16string GuidText(REFGUID guid);
// Parses a braced GUID; false for anything else.
bool ParseGuidText(const std::u16string& text, GUID* guid);
// "CLSID\{clsid}", the class key of a COM class below HKEY_CLASSES_ROOT.
std::u16string ClassKeyPath(REFCLSID clsid);
