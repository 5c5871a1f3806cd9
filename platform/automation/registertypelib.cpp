// The registry side of type libraries, in the layout Windows uses:
//
//   HKCR\TypeLib\{libid}\<major>.<minor>            = help string (or name)
//   HKCR\TypeLib\{libid}\<major>.<minor>\<lcid>\win32 = path of the component
//   HKCR\TypeLib\{libid}\<major>.<minor>\FLAGS      = library flags, decimal
//   HKCR\TypeLib\{libid}\<major>.<minor>\HELPDIR    = help directory
//   HKCR\Interface\{iid}                            = interface name
//   HKCR\Interface\{iid}\ProxyStubClsid(32)         = the automation marshaler
//   HKCR\Interface\{iid}\TypeLib                    = {libid}, Version = "<major>.<minor>"
//
// Version and locale numbers are written in hexadecimal, as Windows does.
#include <string>
#include <vector>

#include "platform/automation/typelibrary.h"
#include "objbase.h"
#include "registry.h"

namespace {

// The class that marshals automation-compatible interfaces through their
// type library.
constexpr char16_t kAutomationProxyStub[] = u"{00020424-0000-0000-C000-000000000046}";

// Owns one registry handle and closes it when the Key goes out of scope. Copying is deleted so
// that two Keys never close the same handle. Put hands the handle's address to an opening call,
// which fills it in, and Get lends the handle out without giving up ownership.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (m_h) RegCloseKey(m_h);
    }
    HKEY* Put() { return &m_h; }
    HKEY Get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};

std::u16string GuidText(REFGUID guid) {
    // The buffer starts zeroed, so if StringFromGUID2 fails the result is an empty string. The
    // braced text is 38 characters plus a terminator, which fits in 40.
    OLECHAR buf[40] = {};
    StringFromGUID2(guid, buf, 40);
    return buf;
}

// Builds lowercase hex, most significant digit first, by inserting each low nibble at the front.
// The do-while makes 0 give "0". For example, 0x409 gives "409", and a version of 1 and 10 gives
// "1" and "a", so the key is "1.a".
std::u16string Hex(unsigned value) {
    std::u16string s;
    do {
        s.insert(s.begin(), u"0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value);
    return s;
}

// Base-10 counterpart of Hex, used for the FLAGS value. For example, 12 gives "12" and 0 gives
// "0".
std::u16string Decimal(unsigned value) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value);
    return s;
}

// Any syskind that is not listed here, SYS_WIN32 included, is filed under "win32".
const char16_t* SysKindKey(SYSKIND kind) {
    switch (kind) {
        case SYS_WIN16:
            return u"win16";
        case SYS_WIN64:
            return u"win64";
        case SYS_MAC:
            return u"mac";
        default:
            return u"win32";
    }
}

// Sets the default value (name null) or a named value of the subkey,
// creating the subkey.
bool SetText(HKEY parent, const std::u16string& subkey, const char16_t* name, const std::u16string& text) {
    Key key;
    if (RegCreateKeyExW(parent, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.Put(),
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The byte count includes the terminating null, as REG_SZ data expects. For example, "abc" is
    // 4 units, which is 8 bytes.
    const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) ==
           ERROR_SUCCESS;
}

// The REG_SZ value of subkey (its default value when name is null); empty
// when it is missing or unreasonably long.
std::u16string GetText(HKEY parent, const char16_t* subkey, const char16_t* name) {
    // Caps the buffer at 64 KiB, so a huge or corrupt value yields an empty string instead of a
    // large allocation.
    constexpr DWORD kMaxBytes = 64 * 1024;
    DWORD cb = 0;
    // The first call passes no buffer and only asks for the size in bytes, terminator included.
    if (RegGetValueW(parent, subkey, name, RRF_RT_REG_SZ, nullptr, nullptr, &cb) != ERROR_SUCCESS || cb == 0 ||
        cb > kMaxBytes) {
        return {};
    }
    std::u16string text(cb / sizeof(char16_t), u'\0');
    // If the value grew between the two calls, this call fails and the result is empty.
    if (RegGetValueW(parent, subkey, name, RRF_RT_REG_SZ, nullptr, text.data(), &cb) != ERROR_SUCCESS) return {};
    // Cuts the text at its first null, so the terminator counted in cb is not kept as a character.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

std::vector<std::u16string> Subkeys(HKEY key) {
    std::vector<std::u16string> names;
    // Enumeration by index stops at the first failure. That happens at the end of the list, but
    // also at any name of 256 or more units, which does not fit the buffer. cch is the buffer size
    // on input and the name length, without the null, on output.
    for (DWORD i = 0;; ++i) {
        char16_t buf[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(buf, cch);
    }
    return names;
}

bool SameText(const std::u16string& a, const std::u16string& b) {
    // The length check comes first, so that SameName only decides between names of equal length.
    return a.size() == b.size() && vorn::typelib::detail::SameName(a.c_str(), b.c_str());
}

std::u16string DirectoryOf(const OLECHAR* path) {
    std::u16string p(path);
    const size_t slash = p.find_last_of(u"/\\");
    // Keeps the trailing separator. For example, "/opt/x/lib.so" gives "/opt/x/", and a bare file
    // name gives an empty directory.
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

// Writes the keys of one interface when automation can marshal it: a
// dispatch interface, or a vtable one marked oleautomation or dual.
HRESULT RegisterInterface(ITypeInfo* info, const std::u16string& libid, const std::u16string& version) {
    TYPEATTR* attr = nullptr;
    if (HRESULT hr = info->GetTypeAttr(&attr); FAILED(hr)) return hr;
    const bool marshalled =
        attr->typekind == TKIND_DISPATCH ||
        (attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL)));
    // The key text is built before ReleaseTypeAttr, because attr is freed there. Enums, coclasses
    // and plain vtable interfaces return S_OK without writing anything.
    const std::u16string key = u"Interface\\" + GuidText(attr->guid);
    info->ReleaseTypeAttr(attr);
    if (!marshalled) return S_OK;

    BSTR name = nullptr;
    // MEMBERID_NIL asks for the type's own name, not a member's.
    if (HRESULT hr = info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr); FAILED(hr)) return hr;
    const std::u16string itfName = name ? name : u"";
    SysFreeString(name);
    // The chain stops at the first failed write, and keys already written stay in place.
    const bool ok = SetText(HKEY_CLASSES_ROOT, key, nullptr, itfName) &&
                    SetText(HKEY_CLASSES_ROOT, key + u"\\ProxyStubClsid", nullptr, kAutomationProxyStub) &&
                    SetText(HKEY_CLASSES_ROOT, key + u"\\ProxyStubClsid32", nullptr, kAutomationProxyStub) &&
                    SetText(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr, libid) &&
                    SetText(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u"Version", version);
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes what is left of a key once nothing below it names a library any
// more: only the subkeys in `leftovers` may remain.
void DeleteIfUnused(HKEY parent, const std::u16string& subkey, std::initializer_list<const char16_t*> leftovers) {
    Key key;
    // A key that cannot be opened, including one already gone, is left as it is.
    if (RegOpenKeyExW(parent, subkey.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return;
    for (const std::u16string& name : Subkeys(key.Get())) {
        bool expected = false;
        for (const char16_t* l : leftovers) expected |= SameText(name, l);
        // Any subkey not in leftovers keeps the whole key. With an empty list, the key is only
        // deleted when it has no subkeys at all. Values are not inspected, so a key holding only
        // values is deleted.
        if (!expected) return;
    }
    RegDeleteTreeW(parent, subkey.c_str());
}

}  // namespace

VORNAPI HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    if (HRESULT hr = ptlib->GetLibAttr(&attr); FAILED(hr)) return hr;
    const std::u16string libid = GuidText(attr->guid);
    // For example, version 1.10 becomes "1.a".
    const std::u16string version = Hex(attr->wMajorVerNum) + u"." + Hex(attr->wMinorVerNum);
    // For example, lcid 0x409 with SYS_WIN32 gives "409\win32".
    const std::u16string platformKey = Hex(attr->lcid) + u"\\" + SysKindKey(attr->syskind);
    // The flags are copied out because attr is released on the next line.
    const WORD flags = attr->wLibFlags;
    ptlib->ReleaseTLibAttr(attr);

    BSTR name = nullptr;
    BSTR doc = nullptr;
    // Index -1 asks for the library's own name and doc string. The doc string is preferred as the
    // title, and the name is used when there is no doc string.
    if (HRESULT hr = ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr); FAILED(hr)) return hr;
    const std::u16string title = doc ? doc : name ? name : u"";
    SysFreeString(name);
    SysFreeString(doc);

    const std::u16string versionKey = u"TypeLib\\" + libid + u"\\" + version;
    // Without an explicit help directory, the directory of the component's path is used.
    const std::u16string helpDir = szHelpDir ? std::u16string(szHelpDir) : DirectoryOf(szFullPath);
    const bool ok = SetText(HKEY_CLASSES_ROOT, versionKey, nullptr, title) &&
                    SetText(HKEY_CLASSES_ROOT, versionKey + u"\\" + platformKey, nullptr, szFullPath) &&
                    SetText(HKEY_CLASSES_ROOT, versionKey + u"\\FLAGS", nullptr, Decimal(flags)) &&
                    SetText(HKEY_CLASSES_ROOT, versionKey + u"\\HELPDIR", nullptr, helpDir);
    // A failed write leaves the keys written before it in place.
    if (!ok) return TYPE_E_REGISTRYACCESS;

    const UINT count = ptlib->GetTypeInfoCount();
    // Stops at the first failing type. Interfaces registered before it stay registered.
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (HRESULT hr = ptlib->GetTypeInfo(i, &info); FAILED(hr)) return hr;
        HRESULT hr = RegisterInterface(info, libid, version);
        info->Release();
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

VORNAPI HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    const std::u16string libid = GuidText(libID);
    const std::u16string version = Hex(wVerMajor) + u"." + Hex(wVerMinor);
    const std::u16string libKey = u"TypeLib\\" + libid;
    const std::u16string versionKey = libKey + u"\\" + version;
    {
        Key key;
        // Only checks that this version is registered. The handle is closed at the end of the
        // block.
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, versionKey.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
            return TYPE_E_REGISTRYACCESS;
        }
    }

    // The interfaces are found by what their keys say, so that they go even
    // when the component itself is gone.
    {
        Key interfaces;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface", 0, KEY_READ, interfaces.Put()) == ERROR_SUCCESS) {
            // Subkeys returns a copy of the names before any deletion, so deleting matching
            // interfaces does not shift the enumeration. An interface is removed only when both
            // its TypeLib default value and its Version match.
            for (const std::u16string& iid : Subkeys(interfaces.Get())) {
                const std::u16string typeLib = iid + u"\\TypeLib";
                if (SameText(GetText(interfaces.Get(), typeLib.c_str(), nullptr), libid) &&
                    SameText(GetText(interfaces.Get(), typeLib.c_str(), u"Version"), version)) {
                    RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"Interface\\" + iid).c_str());
                }
            }
        }
    }

    const std::u16string lcidKey = versionKey + u"\\" + Hex(lcid);
    // Removes only this platform's path. The pruning below then climbs upward: the locale key goes
    // if no other platform is left under it, the version key goes if only FLAGS and HELPDIR
    // remain, and the library key goes if no version remains. Failures here are not reported, and
    // the call still returns S_OK.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (lcidKey + u"\\" + SysKindKey(syskind)).c_str());
    DeleteIfUnused(HKEY_CLASSES_ROOT, lcidKey, {});
    DeleteIfUnused(HKEY_CLASSES_ROOT, versionKey, {u"FLAGS", u"HELPDIR"});
    DeleteIfUnused(HKEY_CLASSES_ROOT, libKey, {});
    return S_OK;
}

namespace {

// "<major>.<minor>" in hexadecimal; false for anything else.
bool ParseVersion(const std::u16string& text, unsigned* major, unsigned* minor) {
    // Each part takes at most four hex digits, so it fits a WORD. There must be exactly one dot,
    // with digits on both sides. For example, "1.a" gives 1 and 10, while "1.", ".1", "1.0.0" and
    // "12345.0" are all rejected. A second dot falls through to the final else.
    unsigned* parts[2] = {major, minor};
    size_t part = 0;
    size_t digits = 0;
    *major = *minor = 0;
    for (char16_t c : text) {
        unsigned d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            d = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else if (c == u'.' && part == 0 && digits) {
            part = 1;
            digits = 0;
            continue;
        } else {
            return false;
        }
        if (++digits > 4) return false;
        *parts[part] = *parts[part] * 16 + d;
    }
    return part == 1 && digits > 0;
}

}  // namespace

VORNAPI HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    Key lib;
    const std::u16string libid = GuidText(rguid);
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"TypeLib\\" + libid).c_str(), 0, KEY_READ, lib.Put()) != ERROR_SUCCESS) {
        return TYPE_E_LIBNOTREGISTERED;
    }
    // The same major version with the highest minor one that is not older
    // than the one asked for.
    std::u16string best;
    unsigned bestMinor = 0;
    for (const std::u16string& name : Subkeys(lib.Get())) {
        unsigned major;
        unsigned minor;
        // Keeps the highest minor version at or above the one asked for, within the same major
        // version. For example, asking for 1.2 with 1.0, 1.3, 1.a and 2.0 registered picks "1.a".
        if (ParseVersion(name, &major, &minor) && major == wVerMajor && minor >= wVerMinor &&
            (best.empty() || minor > bestMinor)) {
            best = name;
            bestMinor = minor;
        }
    }
    if (best.empty()) return TYPE_E_LIBNOTREGISTERED;

    std::u16string path;
    // Tries the exact locale, then the locale masked to its low ten bits, then "0". For example,
    // 0x409 tries "409", then "9", then "0". Within each locale, win32 is tried before win64, and
    // the first non-empty path wins.
    for (const std::u16string& locale : {Hex(lcid), Hex(lcid & 0x3FF), std::u16string(u"0")}) {
        for (const char16_t* sys : {u"win32", u"win64"}) {
            const std::u16string key = best + u"\\" + locale + u"\\" + sys;
            path = GetText(lib.Get(), key.c_str(), nullptr);
            if (!path.empty()) break;
        }
        if (!path.empty()) break;
    }
    if (path.empty()) return TYPE_E_LIBNOTREGISTERED;

    ITypeLib* found = nullptr;
    if (HRESULT hr = LoadTypeLib(path.c_str(), &found); FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    // The component at that path must itself declare the requested libid. Otherwise the loaded
    // library is released and the call reports the library as not registered. attr stays null if
    // GetLibAttr fails, hence the check before releasing it.
    bool same = SUCCEEDED(found->GetLibAttr(&attr)) && IsEqualGUID(attr->guid, rguid);
    if (attr) found->ReleaseTLibAttr(attr);
    if (!same) {
        found->Release();
        return TYPE_E_LIBNOTREGISTERED;
    }
    *pptlib = found;
    return S_OK;
}
