#include "tests/support/registrytext.h"

#include <vector>

#include "objbase.h"

namespace vorn::test {

std::string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return vorn::Utf16ToUtf8(text);
}

bool KeyExists(const std::string& path) { return KeyExists(HKEY_CLASSES_ROOT, path); }

bool KeyExists(HKEY root, const std::string& path) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

HRESULT CallExport(HMODULE hModule, const char* name) {
    typedef HRESULT(STDAPICALLTYPE * PFN_EXPORT)();
    auto pfn = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(hModule, name)));
    return pfn ? pfn() : E_NOINTERFACE;
}

void DumpKey(HKEY root, const std::string& path, RegistryDump* pDump) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; i++) {
        char name[512];
        BYTE data[8192];
        DWORD cchName = sizeof(name), cbData = sizeof(data), type = 0;
        if (RegEnumValueA(hkey, i, name, &cchName, nullptr, &type, data, &cbData) != ERROR_SUCCESS) break;
        (*pDump)[path + "\\" + name] = std::to_string(type) + ":" + std::string((char*)data, cbData);
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; i++) {
        char name[512];
        DWORD cchName = sizeof(name);
        if (RegEnumKeyExA(hkey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    RegCloseKey(hkey);
    for (const std::string& sub : subkeys) DumpKey(root, path + "\\" + sub, pDump);
}

}  // namespace vorn::test
