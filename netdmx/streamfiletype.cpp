#include "netdmx/streamfiletype.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/dshow/base/dllsetup.h"
#include "kernel.h"
#include "objbase.h"
#include "registry.h"
#include "uuids.h"
#include "interfaces/vornids.h"

namespace {

constexpr char kExtensionKey[] = "Media Type\\Extensions\\.zks";
constexpr char kBareExtensionKey[] = ".zks";
// At offset 0, 4 bytes, no mask: "ZKSF" in file order.
constexpr char kCheckBytes[] = "0,4,,5a4b5346";
constexpr char kTypesEntry[] = "*.zks";
constexpr char kDescription[] = "VORN Streaming Format (*.zks)";
constexpr char kMUIDescription[] = "VORN Streaming Format";
constexpr DWORD kRuntime = 7;
constexpr DWORD kPermissions = 15;
// A Types key whose values keep changing while it is read is enumerated at
// most this many times over.
constexpr DWORD kMaxEnumerationSteps = 100000;

std::string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    std::string ansi;
    for (int i = 0; text[i]; i++) ansi += (char)text[i];
    return ansi;
}

std::string MediaTypeKey() {
    return "Media Type\\" + GuidText(MEDIATYPE_Stream) + "\\" + GuidText(MEDIASUBTYPE_NetMuxStream);
}

HRESULT FromRegistryError(LSTATUS status) { return (HRESULT)(0x80070000u | ((DWORD)status & 0xFFFF)); }

LSTATUS SetText(HKEY hkey, const char* pszName, const std::string& text) {
    return RegSetValueExA(hkey, pszName, 0, REG_SZ, (const BYTE*)text.c_str(), (DWORD)text.size() + 1);
}

LSTATUS SetDword(HKEY hkey, const char* pszName, DWORD value) {
    return RegSetValueExA(hkey, pszName, 0, REG_DWORD, (const BYTE*)&value, sizeof(value));
}

// Creates hkeyParent\pszSubKey and sets its text values; the first failure.
LSTATUS CreateWithValues(const char* pszSubKey, const std::vector<std::pair<const char*, std::string>>& values) {
    HKEY hkey = nullptr;
    LSTATUS status = RegCreateKeyA(HKEY_CLASSES_ROOT, pszSubKey, &hkey);
    if (status != ERROR_SUCCESS) return status;
    for (const auto& [name, text] : values) {
        status = SetText(hkey, name, text);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(hkey);
    return status;
}

// The number a value name stands for: decimal digits only, at most 18.
bool NumericName(const std::string& name, ULONGLONG* pValue) {
    if (name.empty() || name.size() > 18) return false;
    ULONGLONG value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (ULONGLONG)(c - '0');
    }
    *pValue = value;
    return true;
}

struct TypesScan {
    bool bAnnounced = false;
    ULONGLONG largest = 0;
    bool bAnyNumeric = false;
};

// Reads every value of the Types key, whatever the lengths of their names
// and data: whether one announces ".zks" already, and the largest numeric
// name.
TypesScan ScanTypes(HKEY hkey) {
    TypesScan scan;
    std::vector<char> name, data;
    DWORD index = 0;
    for (DWORD step = 0; step < kMaxEnumerationSteps; step++) {
        if (name.empty()) {
            DWORD cchMaxName = 0, cbMaxData = 0;
            if (RegQueryInfoKeyA(hkey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cchMaxName,
                                 &cbMaxData, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            name.assign((size_t)cchMaxName + 1, 0);
            data.assign((size_t)cbMaxData + 1, 0);
        }
        DWORD cchName = (DWORD)name.size();
        DWORD cbData = (DWORD)data.size();
        DWORD type = 0;
        const LSTATUS status =
            RegEnumValueA(hkey, index, name.data(), &cchName, nullptr, &type, (BYTE*)data.data(), &cbData);
        if (status == ERROR_MORE_DATA) {
            // The key changed since its lengths were read: read them again.
            name.clear();
            continue;
        }
        if (status != ERROR_SUCCESS) break;
        if (cbData > data.size()) cbData = (DWORD)data.size();
        const std::string text(data.data(), cbData);
        if (text.find(".zks") != std::string::npos) scan.bAnnounced = true;
        ULONGLONG value = 0;
        if (NumericName(std::string(name.data(), cchName), &value)) {
            if (!scan.bAnyNumeric || value > scan.largest) scan.largest = value;
            scan.bAnyNumeric = true;
        }
        index++;
    }
    return scan;
}

bool ValueExists(HKEY hkey, const std::string& name) {
    return hkey && RegQueryValueExA(hkey, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

HKEY OpenMachineKey(const char* pszKey) {
    HKEY hkey = nullptr;
    return RegOpenKeyA(HKEY_LOCAL_MACHINE, pszKey, &hkey) == ERROR_SUCCESS ? hkey : nullptr;
}

void AnnounceToMediaPlayer() {
    HKEY hTypes = OpenMachineKey(kMediaPlayerTypesKey);
    if (!hTypes) return;
    const TypesScan scan = ScanTypes(hTypes);
    if (scan.bAnnounced) {
        RegCloseKey(hTypes);
        return;
    }
    HKEY hDescriptions = OpenMachineKey(kMediaPlayerDescriptionsKey);
    HKEY hMUIDescriptions = OpenMachineKey(kMediaPlayerMUIDescriptionsKey);
    // One more than the largest numeric name, and past any name that one of
    // the three keys holds already: another format's entries stay intact.
    ULONGLONG n = scan.bAnyNumeric ? scan.largest + 1 : 1;
    for (DWORD tries = 0; tries < kMaxEnumerationSteps; tries++, n++) {
        const std::string name = std::to_string(n);
        if (ValueExists(hTypes, name) || ValueExists(hDescriptions, name) || ValueExists(hMUIDescriptions, name)) {
            continue;
        }
        SetText(hTypes, name.c_str(), kTypesEntry);
        if (hDescriptions) SetText(hDescriptions, name.c_str(), kDescription);
        if (hMUIDescriptions) SetText(hMUIDescriptions, name.c_str(), kMUIDescription);
        break;
    }
    if (hMUIDescriptions) RegCloseKey(hMUIDescriptions);
    if (hDescriptions) RegCloseKey(hDescriptions);
    RegCloseKey(hTypes);
}

void AnnounceRuntime() {
    HKEY hExtensions = OpenMachineKey(kMediaPlayerExtensionsKey);
    if (!hExtensions) return;
    HKEY hkey = nullptr;
    if (RegCreateKeyA(hExtensions, kBareExtensionKey, &hkey) == ERROR_SUCCESS) {
        SetDword(hkey, "Runtime", kRuntime);
        SetDword(hkey, "Permissions", kPermissions);
        RegCloseKey(hkey);
    }
    RegCloseKey(hExtensions);
}

}  // namespace

HRESULT RegisterStreamFileType() {
    const std::string sourceFilter = GuidText(CLSID_AsyncReader);
    LSTATUS status = CreateWithValues(MediaTypeKey().c_str(), {{"0", kCheckBytes}, {"Source Filter", sourceFilter}});
    if (status != ERROR_SUCCESS) return FromRegistryError(status);
    status = CreateWithValues(kExtensionKey, {{"Source Filter", sourceFilter},
                                              {"Media Type", GuidText(MEDIATYPE_Stream)},
                                              {"Subtype", GuidText(MEDIASUBTYPE_NetMuxStream)}});
    if (status != ERROR_SUCCESS) return FromRegistryError(status);
    AnnounceToMediaPlayer();
    AnnounceRuntime();
    return S_OK;
}

HRESULT UnregisterStreamFileType() {
    EliminateSubKey(HKEY_CLASSES_ROOT, MediaTypeKey().c_str());
    EliminateSubKey(HKEY_CLASSES_ROOT, kExtensionKey);
    EliminateSubKey(HKEY_CLASSES_ROOT, kBareExtensionKey);
    return S_OK;
}
