#include "platform/dshow/graph/sourcechooser.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "kernel.h"
#include "registry.h"
#include "uuids.h"

namespace {

// Check bytes compare short signatures; a larger count is a broken value.
constexpr LONGLONG kMaxCheckBytes = 4096;
// Bounds the walk over a registry that holds more than media components
// ever register.
constexpr DWORD kMaxKeys = 4096;
constexpr DWORD kMaxValues = 256;

class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (m_h) RegCloseKey(m_h);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    bool Open(HKEY parent, const std::u16string& path) {
        return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &m_h) == ERROR_SUCCESS;
    }
    HKEY get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};

bool ReadString(HKEY key, const char16_t* value, std::u16string* pOut) {
    WCHAR buffer[512];
    DWORD cb = sizeof(buffer);
    if (RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ, nullptr, buffer, &cb) != ERROR_SUCCESS) return false;
    buffer[(sizeof(buffer) / sizeof(WCHAR)) - 1] = 0;
    *pOut = buffer;
    return true;
}

bool ReadGuid(HKEY key, const char16_t* value, GUID* pOut) {
    std::u16string text;
    return ReadString(key, value, &text) && SUCCEEDED(CLSIDFromString(text.c_str(), pOut));
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ParseInteger(std::string_view s, LONGLONG* pOut) {
    s = Trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 18) return false;
    LONGLONG value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *pOut = negative ? -value : value;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHex(std::string_view s, size_t cb, std::vector<BYTE>* pOut) {
    s = Trim(s);
    if (s.size() != cb * 2) return false;
    pOut->resize(cb);
    for (size_t i = 0; i < cb; ++i) {
        int hi = HexDigit(s[2 * i]);
        int lo = HexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*pOut)[i] = static_cast<BYTE>(hi * 16 + lo);
    }
    return true;
}

std::vector<std::string_view> SplitFields(std::string_view value) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t comma = value.find(',');
        fields.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return fields;
}

class FileBytes {
public:
    explicit FileBytes(LPCWSTR pszName) {
        m_h = CreateFileW(pszName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size;
        if (m_h != INVALID_HANDLE_VALUE && GetFileSizeEx(m_h, &size)) m_size = size.QuadPart;
    }
    ~FileBytes() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE && m_size >= 0; }
    LONGLONG Size() const { return m_size; }
    bool Read(LONGLONG offset, size_t cb, BYTE* pOut) {
        LARGE_INTEGER pos;
        pos.QuadPart = offset;
        if (!SetFilePointerEx(m_h, pos, nullptr, FILE_BEGIN)) return false;
        DWORD cbRead = 0;
        return ReadFile(m_h, pOut, static_cast<DWORD>(cb), &cbRead, nullptr) && cbRead == cb;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
    LONGLONG m_size = -1;
};

}  // namespace

HRESULT CSourceChooser::Choose(LPCWSTR pszName, Choice* pChoice) {
    if (!pszName || !pChoice) return E_POINTER;
    if (!*pszName) return E_INVALIDARG;
    *pChoice = Choice{CLSID_AsyncReader, false, GUID_NULL, GUID_NULL};
    const std::u16string_view name(pszName);
    if (ByProtocol(name, pChoice) || ByExtension(name, pChoice) || ByCheckBytes(pszName, pChoice)) return S_OK;
    *pChoice = Choice{CLSID_AsyncReader, false, GUID_NULL, GUID_NULL};
    return S_OK;
}

bool CSourceChooser::ByProtocol(std::u16string_view name, Choice* pChoice) {
    size_t colon = name.find(u':');
    // One letter before the colon is a drive, not a protocol.
    if (colon == std::u16string_view::npos || colon < 2 || colon > 32) return false;
    for (size_t i = 0; i < colon; ++i) {
        char16_t c = name[i];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && c >= u'0' && c <= u'9') ||
                  (i > 0 && (c == u'+' || c == u'-' || c == u'.'));
        if (!ok) return false;
    }
    RegKey key;
    if (!key.Open(HKEY_CLASSES_ROOT, std::u16string(name.substr(0, colon)))) return false;
    return ReadGuid(key.get(), u"Source Filter", &pChoice->clsid);
}

bool CSourceChooser::ByExtension(std::u16string_view name, Choice* pChoice) {
    size_t slash = name.find_last_of(u"/\\");
    std::u16string_view last = slash == std::u16string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == last.size()) return false;
    RegKey key;
    if (!key.Open(HKEY_CLASSES_ROOT, u"Media Type\\Extensions\\" + std::u16string(last.substr(dot)))) return false;
    if (!ReadGuid(key.get(), u"Source Filter", &pChoice->clsid)) return false;
    pChoice->bHasType = ReadGuid(key.get(), u"Media Type", &pChoice->majortype);
    if (pChoice->bHasType && !ReadGuid(key.get(), u"Subtype", &pChoice->subtype)) pChoice->subtype = GUID_NULL;
    return true;
}

bool CSourceChooser::ByCheckBytes(LPCWSTR pszName, Choice* pChoice) {
    FileBytes file(pszName);
    if (!file.IsOpen()) return false;
    auto read = [&file](LONGLONG offset, size_t cb, BYTE* pOut) { return file.Read(offset, cb, pOut); };

    RegKey mediaTypes;
    if (!mediaTypes.Open(HKEY_CLASSES_ROOT, u"Media Type")) return false;
    WCHAR majorName[256];
    for (DWORD iMajor = 0; iMajor < kMaxKeys; ++iMajor) {
        DWORD cch = 256;
        if (RegEnumKeyExW(mediaTypes.get(), iMajor, majorName, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        GUID major;
        if (FAILED(CLSIDFromString(majorName, &major))) continue;
        RegKey majorKey;
        if (!majorKey.Open(mediaTypes.get(), majorName)) continue;
        WCHAR subName[256];
        for (DWORD iSub = 0; iSub < kMaxKeys; ++iSub) {
            cch = 256;
            if (RegEnumKeyExW(majorKey.get(), iSub, subName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            GUID subtype;
            RegKey subKey;
            if (FAILED(CLSIDFromString(subName, &subtype)) || !subKey.Open(majorKey.get(), subName)) continue;
            GUID source;
            if (!ReadGuid(subKey.get(), u"Source Filter", &source)) continue;
            for (DWORD iValue = 0; iValue < kMaxValues; ++iValue) {
                char valueName[256];
                DWORD cchName = sizeof(valueName);
                char data[1024];
                DWORD cbData = sizeof(data) - 1;
                DWORD type = 0;
                LSTATUS status = RegEnumValueA(subKey.get(), iValue, valueName, &cchName, nullptr, &type,
                                               reinterpret_cast<BYTE*>(data), &cbData);
                if (status == ERROR_MORE_DATA) continue;
                if (status != ERROR_SUCCESS) break;
                if (type != REG_SZ || lstrcmpiA(valueName, "Source Filter") == 0) continue;
                data[cbData < sizeof(data) ? cbData : sizeof(data) - 1] = 0;
                if (MatchCheckBytes(std::string_view(data), file.Size(), read)) {
                    *pChoice = Choice{source, true, major, subtype};
                    return true;
                }
            }
        }
    }
    return false;
}

bool CSourceChooser::MatchCheckBytes(std::string_view value, LONGLONG fileSize, const ByteReader& read) {
    while (!value.empty() && value.back() == 0) value.remove_suffix(1);
    std::vector<std::string_view> fields = SplitFields(value);
    if (fields.size() % 4 != 0) return false;
    std::vector<BYTE> mask, expected, bytes;
    for (size_t i = 0; i < fields.size(); i += 4) {
        LONGLONG offset = 0, cb = 0;
        if (!ParseInteger(fields[i], &offset) || !ParseInteger(fields[i + 1], &cb)) return false;
        if (cb <= 0 || cb > kMaxCheckBytes) return false;
        if (!ParseHex(fields[i + 3], static_cast<size_t>(cb), &expected)) return false;
        if (Trim(fields[i + 2]).empty()) {
            mask.assign(static_cast<size_t>(cb), 0xFF);
        } else if (!ParseHex(fields[i + 2], static_cast<size_t>(cb), &mask)) {
            return false;
        }
        if (offset < 0) offset += fileSize;
        if (offset < 0 || offset > fileSize - cb) return false;
        bytes.resize(static_cast<size_t>(cb));
        if (!read(offset, bytes.size(), bytes.data())) return false;
        for (size_t j = 0; j < bytes.size(); ++j) {
            if ((bytes[j] & mask[j]) != expected[j]) return false;
        }
    }
    return !fields.empty();
}
