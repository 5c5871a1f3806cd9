// The key calls: open, create, close, delete, enumerate subkeys, query a
// key's counts. The A forms convert names from UTF-8 and call the W forms,
// except where they hand names back.
#include "kernel.h"
#include "registry.h"
#include "platform/registry/regcore.h"

using namespace vorn::reg;

namespace {

LSTATUS OpenKey(HKEY hkey, LPCWSTR subKey, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyHandle parent;
    if (LSTATUS status = LookupHandle(hkey, &parent)) return status;
    std::vector<Name> path;
    if (LSTATUS status = SplitPath(WideView(subKey), &path)) return status;
    KeyHandle opened;
    LSTATUS status = RegDatabase::Instance().Read([&](Session& session) {
        KeyId key = 0;
        LSTATUS found = session.Check(parent);
        if (found == ERROR_SUCCESS) found = session.Walk(parent.key, path, &key);
        opened = MakeHandle(key, GrantedAccess(desired), session.DatabaseId());
        return found;
    });
    if (status == ERROR_SUCCESS) *result = HandleTable::Instance().Add(opened);
    return status;
}

LSTATUS CreateKey(HKEY hkey, LPCWSTR subKey, REGSAM desired, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyHandle parent;
    if (LSTATUS status = LookupHandle(hkey, &parent)) return status;
    std::vector<Name> path;
    if (LSTATUS status = SplitPath(WideView(subKey), &path)) return status;
    KeyHandle created;
    DWORD how = 0;
    LSTATUS status = RegDatabase::Instance().Write([&](Session& session) {
        KeyId key = 0;
        LSTATUS made = session.Check(parent);
        if (made == ERROR_SUCCESS) made = CreatePath(session, parent, path, &key, &how);
        created = MakeHandle(key, GrantedAccess(desired), session.DatabaseId());
        return made;
    });
    if (status != ERROR_SUCCESS) return status;
    *result = HandleTable::Instance().Add(created);
    if (disposition) *disposition = how;
    return ERROR_SUCCESS;
}

// RegOpenKey and RegCreateKey hand back hKey itself for an empty subkey, as
// Windows documents; the Ex forms open a new handle.
LSTATUS SameKey(HKEY hkey, PHKEY result) {
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    *result = hkey;
    return ERROR_SUCCESS;
}

// Finds subKey below hkey, which must be open with delete access, in a
// write session and hands the key found to remove(session, target).
template <class Remove>
LSTATUS DeleteBelow(HKEY hkey, LPCWSTR subKey, Remove remove) {
    KeyHandle parent;
    if (LSTATUS status = LookupHandle(hkey, &parent)) return status;
    if (!MayDelete(parent.access)) return ERROR_ACCESS_DENIED;
    std::vector<Name> path;
    if (LSTATUS status = SplitPath(WideView(subKey), &path)) return status;
    return RegDatabase::Instance().Write([&](Session& session) {
        KeyId target = 0;
        if (LSTATUS status = session.Check(parent)) return status;
        if (LSTATUS status = session.Walk(parent.key, path, &target)) return status;
        return remove(session, target);
    });
}

LSTATUS DeleteKey(HKEY hkey, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    return DeleteBelow(hkey, subKey, [](Session& session, KeyId target) {
        // Windows refuses to delete a key that still has subkeys; callers
        // that want the subtree gone use RegDeleteTree.
        if (IsHiveRoot(target) || session.HasSubkeys(target)) return LSTATUS{ERROR_ACCESS_DENIED};
        session.DeleteLeaf(target);
        return LSTATUS{ERROR_SUCCESS};
    });
}

LSTATUS DeleteTree(HKEY hkey, LPCWSTR subKey) {
    const bool withKey = subKey != nullptr;
    return DeleteBelow(hkey, subKey, [withKey](Session& session, KeyId target) {
        if (withKey && IsHiveRoot(target)) return LSTATUS{ERROR_ACCESS_DENIED};
        session.DeleteContents(target);
        if (withKey) session.DeleteLeaf(target);
        return LSTATUS{ERROR_SUCCESS};
    });
}

LSTATUS SubkeyAt(HKEY hkey, DWORD index, SubkeyRow* row) {
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    return RegDatabase::Instance().Read([&](Session& session) {
        if (LSTATUS status = session.Check(handle)) return status;
        std::optional<SubkeyRow> found = session.SubkeyAt(handle.key, index);
        if (!found) return LSTATUS{ERROR_NO_MORE_ITEMS};
        *row = std::move(*found);
        return LSTATUS{ERROR_SUCCESS};
    });
}

// Keys have no class in this registry: an empty one is reported.
template <typename Char>
LSTATUS NoClass(Char* name, LPDWORD count) {
    if (name && !count) return ERROR_INVALID_PARAMETER;
    if (name && *count) name[0] = 0;
    if (count) *count = 0;
    return ERROR_SUCCESS;
}

template <typename Char>
LSTATUS EnumKey(HKEY hkey, DWORD index, Char* name, LPDWORD count, Char* className, LPDWORD classCount,
                PFILETIME written) {
    if (!name || !count || (className && !classCount)) return ERROR_INVALID_PARAMETER;
    SubkeyRow row;
    if (LSTATUS status = SubkeyAt(hkey, index, &row)) return status;
    LSTATUS status;
    if constexpr (sizeof(Char) == 1) {
        status = CopyName(row.name, name, count);
    } else {
        status = CopyName(vorn::Utf8ToUtf16(row.name), name, count);
    }
    if (status != ERROR_SUCCESS) return status;
    NoClass(className, classCount);
    if (written) *written = FileTimeFrom(row.written);
    return ERROR_SUCCESS;
}

template <typename Char>
LSTATUS QueryInfo(HKEY hkey, Char* className, LPDWORD classCount, LPDWORD subkeys, LPDWORD maxSubkeyLen,
                  LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                  LPDWORD securityDescriptor, PFILETIME written) {
    if (className && !classCount) return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    if (LSTATUS status = LookupHandle(hkey, &handle)) return status;
    if (!(handle.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    KeyStats stats;
    LSTATUS status = RegDatabase::Instance().Read([&](Session& session) {
        if (LSTATUS checked = session.Check(handle)) return checked;
        stats = session.Stats(handle.key, sizeof(Char) == 1);
        return LSTATUS{ERROR_SUCCESS};
    });
    if (status != ERROR_SUCCESS) return status;
    NoClass(className, classCount);
    if (subkeys) *subkeys = stats.subkeys;
    if (maxSubkeyLen) *maxSubkeyLen = stats.maxSubkeyLen;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = stats.values;
    if (maxValueNameLen) *maxValueNameLen = stats.maxValueNameLen;
    if (maxValueLen) *maxValueLen = stats.maxValueLen;
    if (securityDescriptor) *securityDescriptor = 0;
    if (written) *written = FileTimeFrom(stats.written);
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return Guarded([&] { return OpenKey(hKey, lpSubKey, samDesired, phkResult); });
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    return Guarded([&] { return RegOpenKeyExW(hKey, WideArg(lpSubKey).get(), ulOptions, samDesired, phkResult); });
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return Guarded([&] {
        if (!phkResult) return LSTATUS{ERROR_INVALID_PARAMETER};
        if (!lpSubKey || !*lpSubKey) return SameKey(hKey, phkResult);
        return OpenKey(hKey, lpSubKey, kMaximumAllowed, phkResult);
    });
}

LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return Guarded([&] { return RegOpenKeyW(hKey, WideArg(lpSubKey).get(), phkResult); });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    // REG_OPTION_VOLATILE is accepted and the key kept like any other: there
    // is no system start at which this registry would drop volatile keys.
    return Guarded([&] { return CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition); });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return Guarded([&] {
        return RegCreateKeyExW(hKey, WideArg(lpSubKey).get(), Reserved, nullptr, dwOptions, samDesired,
                               lpSecurityAttributes, phkResult, lpdwDisposition);
    });
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return Guarded([&] {
        if (!phkResult) return LSTATUS{ERROR_INVALID_PARAMETER};
        if (!lpSubKey || !*lpSubKey) return SameKey(hKey, phkResult);
        return CreateKey(hKey, lpSubKey, kMaximumAllowed, phkResult, nullptr);
    });
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return Guarded([&] { return RegCreateKeyW(hKey, WideArg(lpSubKey).get(), phkResult); });
}

LSTATUS RegCloseKey(HKEY hKey) {
    return Guarded([&] {
        if (PredefinedRoot(hKey)) return LSTATUS{ERROR_SUCCESS};
        if (!hKey) return LSTATUS{ERROR_INVALID_HANDLE};
        return HandleTable::Instance().Close(hKey);
    });
}

LSTATUS RegFlushKey(HKEY hKey) {
    return Guarded([&] {
        KeyHandle handle;
        if (LSTATUS status = LookupHandle(hKey, &handle)) return status;
        return RegDatabase::Instance().Flush();
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&] { return DeleteKey(hKey, lpSubKey); });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&] { return DeleteKey(hKey, WideArg(lpSubKey).get()); });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&] { return DeleteTree(hKey, lpSubKey); });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&] { return DeleteTree(hKey, WideArg(lpSubKey).get()); });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return Guarded([&] { return EnumKey(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime); });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return Guarded([&] { return EnumKey(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime); });
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    return Guarded([&] { return EnumKey<WCHAR>(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr); });
}

LSTATUS RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    return Guarded([&] { return EnumKey<CHAR>(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr); });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    return Guarded([&] {
        return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                         lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
    });
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    return Guarded([&] {
        return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                         lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
    });
}
