#include "platform/registry/regcore.h"

#include "kernel.h"

namespace vorn::reg {

REGSAM GrantedAccess(REGSAM desired) {
    if (desired & (kMaximumAllowed | kGenericAll)) return KEY_ALL_ACCESS;
    REGSAM granted = desired & KEY_ALL_ACCESS;
    if (desired & kGenericRead) granted |= KEY_READ;
    if (desired & kGenericWrite) granted |= KEY_WRITE;
    if (desired & kGenericExecute) granted |= KEY_EXECUTE;
    return granted;
}

std::optional<KeyId> PredefinedRoot(HKEY hkey) {
    static const struct {
        HKEY hkey;
        KeyId key;
    } kRoots[] = {
        {HKEY_CLASSES_ROOT, kClassesRootKey},
        {HKEY_CURRENT_USER, kCurrentUserKey},
        {HKEY_LOCAL_MACHINE, kLocalMachineKey},
        {HKEY_USERS, kUsersKey},
    };
    for (const auto& root : kRoots) {
        if (hkey == root.hkey) return root.key;
    }
    return std::nullopt;
}

LSTATUS LookupHandle(HKEY hkey, KeyHandle* handle) {
    if (std::optional<KeyId> root = PredefinedRoot(hkey)) {
        *handle = KeyHandle{*root, KEY_ALL_ACCESS, 0};
        return ERROR_SUCCESS;
    }
    if (!hkey) return ERROR_INVALID_HANDLE;
    return HandleTable::Instance().Lookup(hkey, handle);
}

KeyHandle MakeHandle(KeyId key, REGSAM access, uint64_t database) {
    return KeyHandle{key, access, IsHiveRoot(key) ? 0 : database};
}

LSTATUS CreatePath(Session& session, const KeyHandle& parent, const std::vector<Name>& path, KeyId* key,
                   DWORD* disposition) {
    *disposition = REG_OPENED_EXISTING_KEY;
    KeyId at = parent.key;
    for (const Name& part : path) {
        std::optional<KeyId> next = session.FindSubkey(at, part);
        if (!next) {
            if (!(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            next = session.AddSubkey(at, part);
            *disposition = REG_CREATED_NEW_KEY;
        }
        at = *next;
    }
    *key = at;
    return ERROR_SUCCESS;
}

FILETIME FileTimeFrom(int64_t ticks) {
    const auto value = static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

WideArg::WideArg(LPCSTR text) {
    if (text) m_text = Utf8ToUtf16(text);
}

}  // namespace vorn::reg
