#include "platform/atl/registrar.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kernel.h"
#include "registry.h"

namespace vorn::atl {

namespace {

struct ExpandedRow {
    std::string key;
    bool hasValueName;
    std::string valueName;
    bool hasValue;
    std::string value;
    DWORD flags;
};

size_t Depth(const std::string& key) { return size_t(std::count(key.begin(), key.end(), '\\')); }

bool ParseDword(const std::string& text, DWORD* value) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno || *end || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *value = DWORD(v);
    return true;
}

HRESULT Write(const std::vector<ExpandedRow>& rows) {
    for (const ExpandedRow& row : rows) {
        if (row.flags & kRegForceRemove) {
            LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, row.key.c_str());
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(status);
        }
    }
    for (const ExpandedRow& row : rows) {
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, row.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
        if (row.hasValue) {
            const char* name = row.hasValueName ? row.valueName.c_str() : nullptr;
            if (row.flags & kRegDword) {
                DWORD number = 0;
                ParseDword(row.value, &number);
                status =
                    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
            } else {
                status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(row.value.c_str()),
                                        DWORD(row.value.size() + 1));
            }
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

HRESULT Remove(const std::vector<ExpandedRow>& rows) {
    // One entry per key, NoRemove if any of its rows says so, kept in table
    // order so that ties in depth go last-first.
    std::vector<std::pair<std::string, bool>> keys;
    for (const ExpandedRow& row : rows) {
        auto it = std::find_if(keys.begin(), keys.end(),
                               [&](const auto& k) { return lstrcmpiA(k.first.c_str(), row.key.c_str()) == 0; });
        if (it == keys.end())
            keys.emplace_back(row.key, (row.flags & kRegNoRemove) != 0);
        else if (row.flags & kRegNoRemove)
            it->second = true;
    }
    std::reverse(keys.begin(), keys.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return Depth(a.first) > Depth(b.first); });
    HRESULT result = S_OK;
    for (const auto& [key, noRemove] : keys) {
        if (noRemove) continue;
        LSTATUS status = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
        // Not there, or still holding subkeys that are not ours to remove.
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_ACCESS_DENIED) continue;
        if (SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
    }
    return result;
}

}  // namespace

bool Registrar::Expand(const char* text, const Replacements& replacements, std::string* out) {
    out->clear();
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        const char* end = std::strchr(p + 1, '%');
        if (!end) return false;
        if (end == p + 1) {
            out->push_back('%');
        } else {
            auto it = replacements.find(std::string(p + 1, end));
            if (it == replacements.end()) return false;
            out->append(it->second);
        }
        p = end;
    }
    return true;
}

HRESULT Registrar::Run(const RegistryRow* rows, size_t count, const Replacements& replacements, bool reg) {
    if (!rows && count) return E_POINTER;
    std::vector<ExpandedRow> expanded;
    expanded.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const RegistryRow& row = rows[i];
        ExpandedRow e{};
        if (!row.key || !Expand(row.key, replacements, &e.key) || e.key.empty()) return E_INVALIDARG;
        e.hasValueName = row.valueName != nullptr;
        if (e.hasValueName && !Expand(row.valueName, replacements, &e.valueName)) return E_INVALIDARG;
        e.hasValue = row.value != nullptr;
        if (e.hasValue && !Expand(row.value, replacements, &e.value)) return E_INVALIDARG;
        DWORD unused = 0;
        if ((row.flags & kRegDword) && (!e.hasValue || !ParseDword(e.value, &unused))) return E_INVALIDARG;
        e.flags = row.flags;
        expanded.push_back(std::move(e));
    }
    return reg ? Write(expanded) : Remove(expanded);
}

}  // namespace vorn::atl
