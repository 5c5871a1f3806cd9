// The registry as our components use it: a protocol table keyed by URL
// scheme, a stored file type with its media player entries, and a filter's
// registration record rewritten in place.
#include <cstdlib>
#include <cstring>

#include "tests/platform/registry/registrytest.h"

namespace vorn::test {
namespace {

// What the filter support code does to remove a key with everything below it
// on systems without RegDeleteTree: delete the first subkey until none is
// left, then the key.
LSTATUS EliminateSubKey(HKEY root, const char* path) {
    // Opened with KEY_ALL_ACCESS so that one handle can both enumerate and delete below the key. A
    // missing key stops here with the open's status; for an absent path that is
    // ERROR_FILE_NOT_FOUND, as the file-type test expects.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    char name[256];
    // The index is always 0, because each deletion shifts the remaining subkeys down. Asking for
    // index 0 until enumeration fails therefore visits every child. If one child cannot be
    // removed, the loop stops and the final delete is tried on a key that still has a subkey.
    while (RegEnumKeyA(key, 0, name, sizeof(name)) == ERROR_SUCCESS) {
        if (EliminateSubKey(key, name) != ERROR_SUCCESS) break;
    }
    // The handle is closed first, then the key itself is deleted through its parent root and path.
    RegCloseKey(key);
    return RegDeleteKeyA(root, path);
}

// The manager's class key; the protocol test deletes it with the whole table below it when done.
constexpr const char* kManagerKey = "CLSID\\{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0001}";
// The table holds one subkey per URL scheme, each with a CLSID string value. RegisterProtocol only
// opens this key, so it must exist before any row is written.
constexpr const char* kTable = "CLSID\\{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0001}\\Protocols";

LSTATUS RegisterProtocol(const char* scheme, const char* clsid) {
    HKEY protocols = nullptr;
    // If the table has not been created yet, this open fails and nothing is written.
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, kTable, 0, KEY_READ | KEY_WRITE, &protocols);
    if (status != ERROR_SUCCESS) return status;
    // Drops any earlier row with everything it holds, so registering a scheme twice replaces it.
    // The status is not used because a first registration has no row to delete.
    RegDeleteTreeA(protocols, scheme);
    HKEY row = nullptr;
    status = RegCreateKeyA(protocols, scheme, &row);
    if (status == ERROR_SUCCESS) {
        status = SetStringA(row, "CLSID", clsid);
        RegCloseKey(row);
    }
    RegCloseKey(protocols);
    return status;
}

LSTATUS UnregisterProtocol(const char* scheme) {
    HKEY protocols = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, kTable, 0, KEY_READ | KEY_WRITE, &protocols);
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteTreeA(protocols, scheme);
    RegCloseKey(protocols);
    return status;
}

// Opens the row by its full path from the root, so the scheme matches without regard to case:
// 'QVTCPIP' finds 'qvtcpip'. Registry failures come back as HRESULT_FROM_WIN32 of the status, so a
// missing row gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT ResolveProtocol(const char* scheme, std::string* clsid) {
    const std::string path = std::string(kTable) + "\\" + scheme;
    HKEY row = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &row);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    char text[1024];
    DWORD size = sizeof(text);
    // size starts as the buffer's byte count and is rewritten by the call. The value's type is not
    // asked for.
    status = RegQueryValueExA(row, "CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(row);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    *clsid = text;
    return S_OK;
}

TEST(RegistryCallers, ProtocolTableRowsAreRegisteredResolvedAndReplaced) {
    // The manager's registration script makes the table with an empty default value.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CLASSES_ROOT, kTable, REG_SZ, "", 0));

    const char* first = "{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0002}";
    const char* second = "{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0003}";
    ASSERT_EQ(ERROR_SUCCESS, RegisterProtocol("qvtcpip", first));
    std::string clsid;
    ASSERT_EQ(S_OK, ResolveProtocol("qvtcpip", &clsid));
    EXPECT_EQ(first, clsid);

    // Registering again replaces the row.
    ASSERT_EQ(ERROR_SUCCESS, RegisterProtocol("qvtcpip", second));
    ASSERT_EQ(S_OK, ResolveProtocol("QVTCPIP", &clsid));
    EXPECT_EQ(second, clsid);
    HKEY table = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, kTable, 0, KEY_READ, &table));
    // Registering again left exactly one row, not a second key beside the first.
    EXPECT_EQ(std::vector<std::string>{"qvtcpip"}, SubkeyNames(table));
    EXPECT_EQ(std::vector<std::string>{""}, ValueNames(table));
    RegCloseKey(table);

    // A scheme without a row is the not-found error, as an HRESULT.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ResolveProtocol("http", &clsid));
    // Deleting a tree that is not there reports ERROR_FILE_NOT_FOUND straight from RegDeleteTreeA.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, UnregisterProtocol("http"));
    EXPECT_EQ(ERROR_SUCCESS, UnregisterProtocol("qvtcpip"));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ResolveProtocol("qvtcpip", &clsid));

    // Removes the manager key together with the table below it.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, kManagerKey));
}

constexpr const char* kMediaTypeKey =
    "Media Type\\{E436EB83-524F-11CE-9F53-0020AF0BA770}\\{5A4B5346-0000-0010-8000-00AA00389B71}";
// The extension entry is a subkey of Media Type\Extensions, not of the root, which is why deleting
// '.zks' from the root later finds nothing.
constexpr const char* kExtensionKey = "Media Type\\Extensions\\.zks";
constexpr const char* kTypesKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Types";
constexpr const char* kDescriptionsKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Descriptions";

// Writes the class entries first; each stage returns its first failing status. It then adds a
// media player list entry only if that list already exists, and the list part never changes the
// result.
LSTATUS RegisterFileType() {
    const char* asyncReader = "{E436EBB5-524F-11CE-9F53-0020AF0BA770}";
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyA(HKEY_CLASSES_ROOT, kMediaTypeKey, &key);
    if (status != ERROR_SUCCESS) return status;
    status = SetStringA(key, "0", "0,4,,5a4b5346");
    if (status == ERROR_SUCCESS) status = SetStringA(key, "Source Filter", asyncReader);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return status;
    status = RegCreateKeyA(HKEY_CLASSES_ROOT, kExtensionKey, &key);
    if (status != ERROR_SUCCESS) return status;
    status = SetStringA(key, "Source Filter", asyncReader);
    if (status == ERROR_SUCCESS) status = SetStringA(key, "Media Type", "{E436EB83-524F-11CE-9F53-0020AF0BA770}");
    if (status == ERROR_SUCCESS) status = SetStringA(key, "Subtype", "{5A4B5346-0000-0010-8000-00AA00389B71}");
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return status;

    // The media player's list: enumerate until the enumeration fails, stop
    // if ".zks" is there, else add the entry after the last one.
    HKEY types = nullptr;
    // A missing list is still success. That is why the first call in the test leaves
    // HKEY_LOCAL_MACHINE without the key.
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kTypesKey, &types) != ERROR_SUCCESS) return ERROR_SUCCESS;
    // Seeded with '0' so that an empty list gives the new entry the name '1'.
    char lastName[256] = "0";
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[256];
        // One byte is held back so the data can be NUL-terminated at data[dataSize] before strstr
        // reads it.
        DWORD nameSize = sizeof(name), dataSize = sizeof(data) - 1;
        if (RegEnumValueA(types, i, name, &nameSize, nullptr, nullptr, data, &dataSize) != ERROR_SUCCESS) break;
        data[dataSize] = 0;
        // Any entry whose data contains '.zks' counts as already registered, which makes a
        // repeated call add nothing.
        if (std::strstr(reinterpret_cast<char*>(data), ".zks")) {
            RegCloseKey(types);
            return ERROR_SUCCESS;
        }
        std::strcpy(lastName, name);
    }
    // The new name is one more than the name of the last value enumerated. With entries '1' to '5'
    // the last is '5', so the new entry is '6'.
    const std::string next = std::to_string(std::atoi(lastName) + 1);
    SetStringA(types, next.c_str(), "*.zks");
    RegCloseKey(types);
    HKEY descriptions = nullptr;
    // The description goes under the same name as the type entry, and only if the descriptions key
    // can be opened.
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kDescriptionsKey, &descriptions) == ERROR_SUCCESS) {
        SetStringA(descriptions, next.c_str(), "VORN Streaming Format (*.zks)");
        RegCloseKey(descriptions);
    }
    return ERROR_SUCCESS;
}

TEST(RegistryCallers, FileTypeRegistrationIsRepeatableAndRemovable) {
    // Without the media player's keys only the class entries are written.
    ASSERT_EQ(ERROR_SUCCESS, RegisterFileType());
    HKEY key = nullptr;
    // Registration succeeded without the list key and did not create it.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_LOCAL_MACHINE, kTypesKey, &key));

    HKEY types = nullptr, descriptions = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, kTypesKey, &types));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, kDescriptionsKey, &descriptions));
    // Five existing entries named '1' to '5', so registration has to append as '6'.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, SetStringA(types, std::to_string(i).c_str(), "*.ext" + std::to_string(i)));
    }

    ASSERT_EQ(ERROR_SUCCESS, RegisterFileType());
    // The second call finds '*.zks' under '6' and adds nothing, so there are still six types and
    // one description.
    ASSERT_EQ(ERROR_SUCCESS, RegisterFileType());
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "5", "6"}), ValueNames(types));
    // REG_SZ data is stored with its terminating NUL, hence six bytes for '*.zks'.
    EXPECT_EQ(BytesOf(std::string_view("*.zks\0", 6)), ReadA(types, "6").data);
    EXPECT_EQ(std::vector<std::string>{"6"}, ValueNames(descriptions));

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, kMediaTypeKey, 0, KEY_READ, &key));
    // Value names come back in the order they were written.
    EXPECT_EQ((std::vector<std::string>{"0", "Source Filter"}), ValueNames(key));
    EXPECT_EQ(BytesOf(std::string_view("0,4,,5a4b5346\0", 14)), ReadA(key, "0").data);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, kExtensionKey, 0, KEY_READ, &key));
    EXPECT_EQ((std::vector<std::string>{"Source Filter", "Media Type", "Subtype"}), ValueNames(key));
    RegCloseKey(key);

    // Unregistering removes the class entries, whatever exists of them.
    EXPECT_EQ(ERROR_SUCCESS, EliminateSubKey(HKEY_CLASSES_ROOT, kMediaTypeKey));
    EXPECT_EQ(ERROR_SUCCESS, EliminateSubKey(HKEY_CLASSES_ROOT, kExtensionKey));
    // Nothing named '.zks' sits directly under the root, so the open inside EliminateSubKey fails
    // with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, EliminateSubKey(HKEY_CLASSES_ROOT, ".zks"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_CLASSES_ROOT, kMediaTypeKey, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_CLASSES_ROOT, kExtensionKey, &key));
    // Removing the class entries leaves the media player list as it was.
    EXPECT_EQ(6u, ValueNames(types).size());

    RegCloseKey(types);
    RegCloseKey(descriptions);
    // Removes the parents created above so the keys do not outlive the test.
    EXPECT_EQ(ERROR_SUCCESS, EliminateSubKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft"));
    EXPECT_EQ(ERROR_SUCCESS, EliminateSubKey(HKEY_CLASSES_ROOT, "Media Type"));
}

TEST(RegistryCallers, FilterRecordIsRewrittenInPlace) {
    const char16_t* instance =
        u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0004}";
    // Creates or opens the instance key and writes all three values each time. It is called twice
    // to show that a second write replaces the values of the existing key instead of adding new
    // ones.
    auto registerFilter = [&](BYTE merit) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CLASSES_ROOT, instance, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        // sizeof counts the terminating char16_t, so the stored string carries its NUL.
        const char16_t name[] = u"VORN Network Demultiplexer (2.0)";
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof(name)));
        const char16_t clsid[] = u"{6B0F8A52-1C4E-4C1B-9A57-3E0A4C1D0004}";
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), sizeof(clsid)));
        // Byte 4 carries the merit argument; the test reads it back from index 4.
        const BYTE record[] = {2, 0, 0, 0, merit, 0, 0x60, 0, 2, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"FilterData", 0, REG_BINARY, record, sizeof(record)));
        RegCloseKey(key);
    };
    registerFilter(0x00);
    // A second registration over the same instance key in which only byte 4 of FilterData differs.
    registerFilter(0x03);

    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, instance, 0, KEY_READ, &key));
    // Still three names, in the order they were first written.
    EXPECT_EQ((std::vector<std::string>{"FriendlyName", "CLSID", "FilterData"}), ValueNames(key));
    // The lower-case name still finds 'FilterData'.
    RawValue data = ReadW(key, u"filterdata");
    ASSERT_EQ(ERROR_SUCCESS, data.status);
    EXPECT_EQ(DWORD{REG_BINARY}, data.type);
    ASSERT_EQ(16u, data.data.size());
    // The second write won: the record holds 0x03, not 0x00.
    EXPECT_EQ(0x03, data.data[4]);
    RegCloseKey(key);
    // Removes the category key with the instance below it.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}"));
}

}  // namespace
}  // namespace vorn::test
