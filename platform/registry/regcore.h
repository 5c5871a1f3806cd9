// What the Reg* entry points share: handle resolution (the predefined roots
// and the handle table), access rights, key creation along a path, and the
// guard that keeps C++ exceptions from crossing the C interface.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/handletable.h"
#include "platform/registry/keyname.h"
#include "platform/registry/regdatabase.h"

namespace vorn::reg {

// Standard and generic rights that registry calls take in samDesired.
inline constexpr REGSAM kDeleteRight = 0x00010000;
inline constexpr REGSAM kMaximumAllowed = 0x02000000;
inline constexpr REGSAM kGenericAll = 0x10000000;
inline constexpr REGSAM kGenericExecute = 0x20000000;
inline constexpr REGSAM kGenericWrite = 0x40000000;
inline constexpr REGSAM kGenericRead = 0x80000000;

// The rights a handle opened with samDesired holds: generic rights mapped to
// the key's specific ones, MAXIMUM_ALLOWED to all of them (this registry has
// no security descriptors to refuse anything), the WOW64 view bits dropped.
REGSAM GrantedAccess(REGSAM desired);

// Windows checks a deleted key's own security descriptor, which this registry
// does not keep; the handle the deletion goes through must be writable
// instead, so that a read-only handle refuses deletions as it refuses other
// writes.
inline bool MayDelete(REGSAM access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDeleteRight)) != 0; }

inline bool IsHiveRoot(KeyId key) { return key >= kClassesRootKey && key <= kUsersKey; }

// The root row behind HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE or HKEY_USERS.
std::optional<KeyId> PredefinedRoot(HKEY hkey);

// The key and rights behind an HKEY: a predefined root (all rights), or an
// entry of the handle table; anything else is ERROR_INVALID_HANDLE.
LSTATUS LookupHandle(HKEY hkey, KeyHandle* handle);

// The handle for a key just opened in the database with the given id.
KeyHandle MakeHandle(KeyId key, REGSAM access, uint64_t database);

// Opens or creates every component of path below the handle's key. Creating
// needs KEY_CREATE_SUB_KEY on the handle; *disposition says whether the last
// component was created.
LSTATUS CreatePath(Session& session, const KeyHandle& parent, const std::vector<Name>& path, KeyId* key,
                   DWORD* disposition);

FILETIME FileTimeFrom(int64_t ticks);

// A caller's 8-bit name in the wide form the W calls take, NULL kept NULL.
class WideArg {
public:
    explicit WideArg(LPCSTR text);
    LPCWSTR get() const { return m_text ? m_text->c_str() : nullptr; }

private:
    std::optional<std::u16string> m_text;
};

// Runs the body of an exported call: C++ exceptions (allocation failures,
// mostly) become Win32 errors instead of crossing the C interface.
template <typename Body>
LSTATUS Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace vorn::reg
