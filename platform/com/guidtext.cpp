// GUID text forms, ProgID lookup and random GUIDs.
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/com/cominternal.h"
#include "kernel.h"
#include "registry.h"

namespace {

constexpr int kGuidChars = 38;
// ProgIDs are at most 39 characters; a longer name cannot be one.
constexpr size_t kMaxProgIdChars = 39;

int HexDigit(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false on any other character.
bool ReadHex(const OLECHAR* text, int pos, int digits, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | uint32_t(d);
    }
    *value = v;
    return true;
}

// Exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" followed by the
// terminator, hex digits in either case.
bool ParseBracedGuid(const OLECHAR* text, GUID* guid) {
    for (int i = 0; i < kGuidChars; ++i)
        if (text[i] == 0) return false;
    if (text[kGuidChars] != 0) return false;
    if (text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' ||
        text[24] != u'-')
        return false;
    uint32_t v = 0;
    GUID g{};
    if (!ReadHex(text, 1, 8, &v)) return false;
    g.Data1 = v;
    if (!ReadHex(text, 10, 4, &v)) return false;
    g.Data2 = uint16_t(v);
    if (!ReadHex(text, 15, 4, &v)) return false;
    g.Data3 = uint16_t(v);
    static constexpr int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePos[i], 2, &v)) return false;
        g.Data4[i] = uint8_t(v);
    }
    *guid = g;
    return true;
}

void FormatGuid(REFGUID g, OLECHAR* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    int pos = 0;
    auto put = [&](uint32_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) out[pos++] = OLECHAR(kHex[(value >> (4 * i)) & 0xF]);
    };
    out[pos++] = u'{';
    put(g.Data1, 8);
    out[pos++] = u'-';
    put(g.Data2, 4);
    out[pos++] = u'-';
    put(g.Data3, 4);
    out[pos++] = u'-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    out[pos++] = u'-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    out[pos++] = u'}';
    out[pos] = 0;
}

}  // namespace

VORNAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < kGuidChars + 1) return 0;
    FormatGuid(rguid, lpsz);
    return kGuidChars + 1;
}

VORNAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (!*lplpsz) return E_OUTOFMEMORY;
    FormatGuid(rclsid, *lplpsz);
    return S_OK;
}

VORNAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

VORNAPI HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz || !ParseBracedGuid(lpsz, lpiid)) return E_INVALIDARG;
    return S_OK;
}

VORNAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    const size_t length = vorn::com::StringLength(lpszProgID);
    if (length == 0 || length > kMaxProgIdChars) return CO_E_CLASSSTRING;
    std::string keyName = vorn::Utf16ToUtf8(std::u16string_view(lpszProgID, length)) + "\\CLSID";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
    OLECHAR text[kGuidChars + 2] = {};
    DWORD type = 0;
    DWORD size = sizeof(text) - sizeof(OLECHAR);
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
    text[size / sizeof(OLECHAR)] = 0;
    return ParseBracedGuid(text, lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

VORNAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) return CO_E_CLASSSTRING;
    if (lpsz[0] == u'{') {
        if (ParseBracedGuid(lpsz, pclsid)) return S_OK;
        *pclsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    HRESULT hr = CLSIDFromProgID(lpsz, pclsid);
    if (FAILED(hr)) *pclsid = GUID_NULL;
    return FAILED(hr) ? CO_E_CLASSSTRING : hr;
}

VORNAPI HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    uint8_t bytes[sizeof(GUID)];
    size_t filled = 0;
    // getrandom returns at most 256 bytes per call without blocking once the
    // pool is initialised; a signal can cut a call short.
    for (int attempt = 0; filled < sizeof(bytes) && attempt < 100; ++attempt) {
        ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (n > 0)
            filled += size_t(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (filled < sizeof(bytes)) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    std::memcpy(pguid, bytes, sizeof(GUID));
    pguid->Data3 = uint16_t((pguid->Data3 & 0x0FFF) | 0x4000);
    pguid->Data4[0] = uint8_t((pguid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}
