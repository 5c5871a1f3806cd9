// The value calls: set, query, get (with RegGetValue's restrictions), delete,
// enumerate. Values are stored as the W calls see them; the A calls convert
// names and string data between UTF-8 and UTF-16 and report sizes of the
// converted form.
#include <cstring>

#include "kernel.h"
#include "registry.h"
#include "platform/registry/regcore.h"

using namespace vorn::reg;

namespace {

// Null data is allowed only with a zero size, which gives an empty value. The size limit is
// applied to the caller's raw bytes, before any UTF-8 conversion.
LSTATUS CheckData(const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_NOACCESS;
    if (size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Rights come from the handle's access mask, checked before the write session opens. Inside the
// session, session.Check(handle) must pass before PutValue stores the value under the converted
// name.
LSTATUS SetValue(HKEY hkey, LPCWSTR valueName, DWORD type, const Bytes& data) {
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::u16string_view name = WideView(valueName);
    // Converted string data can outgrow the limit checked on the caller's bytes.
    if (name.size() > kMaxValueNameChars || data.size() > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    // The stored name is built once, outside the write lambda, so the session only stores it.
    const Name stored = MakeName(name);
    return RegDatabase::Instance().Write([&](Session& session) {
        if (LSTATUS status = session.Check(handle)) return status;
        session.PutValue(handle.key, stored, type, data);
        return ERROR_SUCCESS;
    });
}

// RegSetValue: the default value of a subkey, which is created if missing.
LSTATUS SetDefaultValue(HKEY hkey, LPCWSTR subKey, const Bytes& data) {
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    std::vector<Name> path;
    if (LSTATUS status = SplitPath(WideView(subKey), &path)) return status;
    // Only a write to the handle's own key needs KEY_SET_VALUE here. When a subkey is named,
    // CreatePath decides inside the session.
    if (path.empty() && !(handle.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (data.size() > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    return RegDatabase::Instance().Write([&](Session& session) {
        if (LSTATUS status = session.Check(handle)) return status;
        // The disposition is filled by CreatePath but not read afterwards.
        KeyId key = 0;
        DWORD disposition = 0;
        if (LSTATUS status = CreatePath(session, handle, path, &key, &disposition)) return status;
        // An empty Name is the key's default value. Its type is always REG_SZ, whatever the stored
        // bytes are.
        session.PutValue(key, Name{}, REG_SZ, data);
        return ERROR_SUCCESS;
    });
}

// Reads a value of the key at path below the handle's key (an empty path: that
// key itself).
LSTATUS ReadValue(const KeyHandle& handle, const std::vector<Name>& path, LPCWSTR valueName, ValueRow* row) {
    const Name name = MakeName(WideView(valueName));
    return RegDatabase::Instance().Read([&](Session& session) {
        KeyId key = 0;
        if (LSTATUS status = session.Check(handle)) return status;
        // The handle is checked before the walk, so a handle that fails the check reports that
        // status rather than a missing subkey.
        if (LSTATUS status = session.Walk(handle.key, path, &key)) return status;
        std::optional<ValueRow> found = session.GetValue(key, name);
        // A missing value leaves *row untouched and reports ERROR_FILE_NOT_FOUND.
        if (!found) return ERROR_FILE_NOT_FOUND;
        *row = std::move(*found);
        return ERROR_SUCCESS;
    });
}

// Only string types are rewritten for ANSI callers. DWORD and binary data pass through byte for
// byte.
void ToCallerForm(bool ansi, DWORD type, Bytes* data) {
    if (ansi && IsStringType(type)) *data = AnsiFromStored(*data);
}

LSTATUS QueryValue(bool ansi, HKEY hkey, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size) {
    // This parameter check runs before the handle lookup, so it takes precedence over an invalid
    // handle.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    ValueRow row;
    if (LSTATUS status = ReadValue(handle, {}, valueName, &row)) return status;
    ToCallerForm(ansi, row.type, &row.data);
    // The type is written before CopyData, so the caller gets it even when CopyData returns an
    // error.
    if (type) *type = row.type;
    return CopyData(row.data, data, size);
}

LSTATUS GetValueUnzeroed(bool ansi, HKEY hkey, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                         LPDWORD size) {
    // At least one RRF_RT_ bit is required. For example, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ
    // without RRF_NOEXPAND is rejected below, while RRF_RT_ANY alone passes.
    const DWORD restriction = flags & RRF_RT_ANY;
    if (!restriction || (data && !size)) return ERROR_INVALID_PARAMETER;
    // Asking for REG_EXPAND_SZ only makes sense when it is not expanded
    // (expansion reports REG_SZ); RRF_RT_ANY is the exception.
    if (restriction != RRF_RT_ANY && (restriction & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    std::vector<Name> path;
    if (LSTATUS status = SplitPath(WideView(subKey), &path)) return status;
    // A subkey is opened for the query with the rights it needs.
    if (path.empty() && !(handle.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    ValueRow row;
    if (LSTATUS status = ReadValue(handle, path, valueName, &row)) return status;
    // The flag shaping runs on the stored UTF-16 form and may change the reported type, so the
    // ANSI conversion after it sees the final type.
    if (LSTATUS status = ShapeForGetValue(flags, &row.type, &row.data)) return status;
    ToCallerForm(ansi, row.type, &row.data);
    if (type) *type = row.type;
    return CopyData(row.data, static_cast<LPBYTE>(data), size);
}

LSTATUS GetValue(bool ansi, HKEY hkey, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                 LPDWORD size) {
    // The capacity is read before the call because the call may overwrite *size. For example, a
    // 64-byte buffer with RRF_ZEROONFAILURE is cleared in full on any failure. A null buffer gives
    // a capacity of 0, so nothing is cleared.
    const DWORD capacity = data && size ? *size : 0;
    LSTATUS status = GetValueUnzeroed(ansi, hkey, subKey, valueName, flags, type, data, size);
    if (status != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && capacity) std::memset(data, 0, capacity);
    return status;
}

LSTATUS DeleteValue(HKEY hkey, LPCWSTR valueName) {
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const Name name = MakeName(WideView(valueName));
    return RegDatabase::Instance().Write([&](Session& session) {
        if (LSTATUS status = session.Check(handle)) return status;
        // When session.DeleteValue reports no such value, the status is ERROR_FILE_NOT_FOUND.
        return session.DeleteValue(handle.key, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Char is one byte for the A entry point and two for the W one. Stored names are UTF-8, so only
// the wide form converts the name.
template <typename Char>
LSTATUS EnumValue(HKEY hkey, DWORD index, Char* name, LPDWORD nameCount, LPDWORD type, LPBYTE data, LPDWORD size) {
    // A name buffer and its count are required. All parameter checks run before the handle is
    // looked up.
    if (!name || !nameCount || (data && !size)) return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    ValueRow row;
    LSTATUS status = RegDatabase::Instance().Read([&](Session& session) {
        if (LSTATUS checked = session.Check(handle)) return checked;
        // An index past the last value gives ERROR_NO_MORE_ITEMS.
        std::optional<ValueRow> found = session.ValueAt(handle.key, index);
        if (!found) return ERROR_NO_MORE_ITEMS;
        row = std::move(*found);
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    constexpr bool ansi = sizeof(Char) == 1;
    if constexpr (ansi) {
        // A failed name copy returns before the type or data are written.
        status = CopyName(row.name, name, nameCount);
    } else {
        status = CopyName(vorn::Utf8ToUtf16(row.name), name, nameCount);
    }
    if (status != ERROR_SUCCESS) return status;
    ToCallerForm(ansi, row.type, &row.data);
    if (type) *type = row.type;
    return CopyData(row.data, data, size);
}

}  // namespace

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return Guarded([&] {
        if (LSTATUS status = CheckData(lpData, cbData)) return status;
        // The caller's bytes are copied into a Bytes buffer before any lookup. The reserved
        // parameter is ignored.
        return SetValue(hKey, lpValueName, dwType, Bytes(lpData, lpData + cbData));
    });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return Guarded([&] {
        if (LSTATUS status = CheckData(lpData, cbData)) return status;
        // Only string types are converted from UTF-8. The CheckData limit was applied to the
        // unconverted size.
        Bytes data = IsStringType(dwType) ? StoredFromAnsi(lpData, cbData) : Bytes(lpData, lpData + cbData);
        // The WideArg temporary lives until the end of the full expression, so its pointer stays
        // valid for the whole SetValue call.
        return SetValue(hKey, WideArg(lpValueName).get(), dwType, data);
    });
}

// RegSetValue takes REG_SZ only and ignores cbData: the string's own length,
// with its NUL, is stored.
LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) {
    return Guarded([&] {
        if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
        return SetDefaultValue(
            hKey, lpSubKey,
            StoredFromText(std::u16string_view(lpData, std::char_traits<char16_t>::length(lpData) + 1)));
    });
}

LSTATUS RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
    return Guarded([&] {
        if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
        // The text is converted without its terminator, then one UTF-16 NUL is appended, matching
        // the stored form the W call produces.
        std::u16string text = vorn::Utf8ToUtf16(lpData);
        text.push_back(u'\0');
        return SetDefaultValue(hKey, WideArg(lpSubKey).get(), StoredFromText(text));
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&] { return QueryValue(false, hKey, lpValueName, lpType, lpData, lpcbData); });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // Only the value name is widened here. The ANSI handling of string data happens in QueryValue
    // through the true flag.
    return Guarded([&] { return QueryValue(true, hKey, WideArg(lpValueName).get(), lpType, lpData, lpcbData); });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    return Guarded([&] { return GetValue(false, hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData); });
}

LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    return Guarded([&] {
        // Both names are widened. Each temporary lasts until GetValue returns.
        return GetValue(true, hkey, WideArg(lpSubKey).get(), WideArg(lpValue).get(), dwFlags, pdwType, pvData, pcbData);
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guarded([&] { return DeleteValue(hKey, lpValueName); });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return Guarded([&] { return DeleteValue(hKey, WideArg(lpValueName).get()); });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&] { return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData); });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
    // This is the same template as the W call, instantiated for char, so names come back as stored
    // UTF-8.
    return Guarded([&] { return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData); });
}
