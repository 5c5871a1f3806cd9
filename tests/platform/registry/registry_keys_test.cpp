// Keys: creation along paths, handles, case-insensitive names, enumeration
// order, deletion, access rights, deleted keys and invalid handles.
#include <functional>

#include "tests/platform/registry/registrytest.h"

namespace vorn::test {
namespace {

using KeyTest = RegistryTest;

// Uses EXPECT rather than ASSERT, so a failed open is reported with its path and the test goes on
// with a null key.
HKEY Open(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(parent, path, 0, access, &key)) << path;
    return key;
}

TEST_F(KeyTest, CreateMakesIntermediateKeysAndReportsDisposition) {
    HKEY leaf = nullptr;
    DWORD disposition = 0;
    // One call with a three-level path also creates a and b along the way; the disposition tells a
    // new key from an existing one.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(m_key, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &leaf, &disposition));
    EXPECT_EQ(DWORD{REG_CREATED_NEW_KEY}, disposition);
    EXPECT_EQ(ERROR_SUCCESS, SetDword(leaf, "depth", 3));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(leaf));

    HKEY again = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(m_key, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition));
    EXPECT_EQ(DWORD{REG_OPENED_EXISTING_KEY}, disposition);
    EXPECT_EQ(ERROR_SUCCESS, ReadA(again, "depth").status);
    RegCloseKey(again);

    // The intermediate keys are real keys: a\b holds only c, and the fixture key holds only a.
    HKEY middle = Open(m_key, "a\\b");
    EXPECT_EQ(std::vector<std::string>{"c"}, SubkeyNames(middle));
    RegCloseKey(middle);
    EXPECT_EQ(std::vector<std::string>{"a"}, SubkeyNames(m_key));
}

TEST_F(KeyTest, OpenOfMissingKeyFailsAndClearsTheResult) {
    // Seeded with a non-null value to show that a failed open writes nullptr into the result.
    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_key, "missing", 0, KEY_READ, &key));
    EXPECT_EQ(nullptr, key);
    // A missing parent is reported the same way as a missing leaf.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(m_key, "missing\\deeper", &key));
}

TEST_F(KeyTest, PathSyntaxFollowsWindows) {
    const struct {
        std::string path;
        LSTATUS status;
    } cases[] = {
        {"plain", ERROR_SUCCESS},
        {"trailing\\", ERROR_SUCCESS},
        {"two\\levels", ERROR_SUCCESS},
        {"\\leading", ERROR_BAD_PATHNAME},
        {"empty\\\\component", ERROR_BAD_PATHNAME},
        {std::string(255, 'n'), ERROR_SUCCESS},
        {std::string(256, 'n'), ERROR_INVALID_PARAMETER},
        {[] {
             // 513 components of 'd', each followed by a backslash. Every component is short, so
             // any refusal comes from the depth.
             std::string deep;
             for (int i = 0; i < 513; ++i) deep += "d\\";
             return deep;
         }(),
         ERROR_INVALID_PARAMETER},
    };
    // Create and open must agree. A path that create accepts can be opened again, and a refused
    // path gets the same status from both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HKEY key = nullptr;
        EXPECT_EQ(c.status,
                  RegCreateKeyExA(m_key, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (key) RegCloseKey(key);
        // Reset so that a handle left over from create is not closed a second time.
        key = nullptr;
        EXPECT_EQ(c.status, RegOpenKeyExA(m_key, c.path.c_str(), 0, KEY_READ, &key));
        if (key) RegCloseKey(key);
    }
    // The trailing backslash named the key "trailing".
    HKEY key = Open(m_key, "trailing");
    RegCloseKey(key);
}

TEST_F(KeyTest, EmptySubkeyOpensTheSameKey) {
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "marker", 7));
    // Both a null pointer and an empty string name the key the handle already refers to.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_key, empty, 0, KEY_READ, &key));
        EXPECT_NE(m_key, key) << "the Ex call opens a new handle";
        EXPECT_EQ(ERROR_SUCCESS, ReadA(key, "marker").status);
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

        DWORD disposition = 0;
        // With an empty subkey, the create call makes nothing and reports the existing key.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(m_key, empty, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition));
        EXPECT_NE(m_key, key);
        EXPECT_EQ(DWORD{REG_OPENED_EXISTING_KEY}, disposition);
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

        // The old calls hand back the handle they were given.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(m_key, empty, &key));
        // The old calls return m_key itself, so the handle is not closed here. Closing it would
        // close the fixture's key, which the read after the loop shows is still open.
        EXPECT_EQ(m_key, key);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, empty, &key));
        EXPECT_EQ(m_key, key);
    }
    EXPECT_EQ(ERROR_SUCCESS, ReadA(m_key, "marker").status);
}

TEST_F(KeyTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
    const struct {
        const char* created;
        const char* opened;
        bool same;
    } cases[] = {
        {"MixedCase", "mIXEDcASE", true},
        {"\xC3\x84rger", "\xC3\xA4RGER", true},              // Ärger / äRGER
        {"\xC3\x9E\xC3\x98rn", "\xC3\xBE\xC3\xB8RN", true},  // ÞØrn / þøRN
        {"\xC3\xBF", "\xC5\xB8", true},                      // ÿ / Ÿ
        {"e", "\xC3\xA9", false},                            // e / é
        {"\xC3\x97", "\xC3\xB7", false},                     // × / ÷ are not letters
    };
    // Each case starts from a clean key, because the created name is removed with its tree at the
    // end of the round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created);
        HKEY created = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, c.created, &created));
        RegCloseKey(created);
        HKEY opened = nullptr;
        EXPECT_EQ(c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_key, c.opened, 0, KEY_READ, &opened));
        if (opened) RegCloseKey(opened);
        RegDeleteTreeA(m_key, c.created);
    }

    HKEY key = nullptr;
    // Creates both levels with one spelling. The next create spells both levels differently and
    // still opens the same leaf.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "Spelled\\Inner", &key));
    RegCloseKey(key);
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(m_key, "SPELLED\\inner", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition));
    EXPECT_EQ(DWORD{REG_OPENED_EXISTING_KEY}, disposition);
    RegCloseKey(key);
    key = Open(m_key, "spelled");
    // Enumeration returns the spelling used at creation, not the one used to open.
    EXPECT_EQ(std::vector<std::string>{"Inner"}, SubkeyNames(key));
    RegCloseKey(key);
    EXPECT_EQ(std::vector<std::string>{"Spelled"}, SubkeyNames(m_key));

    // The W calls see the same keys.
    HKEY wide = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_key, u"spelled\\INNER", 0, KEY_READ, &wide));
    RegCloseKey(wide);
}

TEST_F(KeyTest, SubkeysEnumerateInCreationOrder) {
    // Unsorted, mixed-case and with an accented name, so creation order cannot pass for
    // alphabetical order.
    const std::vector<std::string> order = {"zeta", "Alpha", "mid", "\xC3\xA9t\xC3\xA9", "beta"};
    for (const auto& name : order) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, name.c_str(), &key));
        RegCloseKey(key);
    }
    EXPECT_EQ(order, SubkeyNames(m_key));

    // Deleting one and creating it again moves it to the end.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m_key, "ALPHA"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "alpha", &key));
    RegCloseKey(key);
    EXPECT_EQ((std::vector<std::string>{"zeta", "mid", "\xC3\xA9t\xC3\xA9", "beta", "alpha"}), SubkeyNames(m_key));
}

TEST_F(KeyTest, EnumerationBuffersAndEnd) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "four", &key));
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "\xE2\x82\xAC", &key));  // one UTF-16 unit, three UTF-8 bytes
    RegCloseKey(key);

    char name[8];
    DWORD size = 4;  // "four" needs five with its NUL
    // The size going in counts characters including the NUL; a buffer one short gives
    // ERROR_MORE_DATA.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(m_key, 0, name, &size, nullptr, nullptr, nullptr, nullptr));
    size = 5;
    FILETIME written{};
    // On success the size is rewritten to the length without the NUL, which is 4 for 'four'. The
    // last-write time is filled in as well.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(m_key, 0, name, &size, nullptr, nullptr, nullptr, &written));
    EXPECT_EQ(4u, size);
    EXPECT_STREQ("four", name);
    EXPECT_NE(0u, written.dwHighDateTime);
    // RegEnumKeyA takes the buffer size by value under the same rule: 4 fails and 5 fits.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(m_key, 0, name, 4));
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(m_key, 0, name, 5));

    size = 3;
    // The A form counts UTF-8 bytes. The euro sign needs 3 plus the NUL, so 3 fails, while 4
    // succeeds and returns 3.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(m_key, 1, name, &size, nullptr, nullptr, nullptr, nullptr));
    size = 4;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(m_key, 1, name, &size, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(3u, size);

    char16_t wide[4];
    // The W form counts UTF-16 units: 2 holds the single unit and its NUL, and 1 comes back.
    DWORD wideSize = 2;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(m_key, 1, wide, &wideSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, wideSize);
    EXPECT_EQ(u'\u20AC', wide[0]);
    // 'four' needs five units, so a four-unit buffer is too small in the W form too.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyW(m_key, 0, wide, 4));

    size = sizeof(name);
    // Index 2 is one past the last of the two subkeys. An index far out of range gets the same
    // ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(m_key, 2, name, &size, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(m_key, 0xFFFFFFFF, name, &size, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(KeyTest, QueryInfoCountsInTheCallersForm) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "ab", &key));
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "\xC3\xA4\xC3\xA4\xC3\xA4", &key));  // äää: 3 units, 6 bytes
    RegCloseKey(key);
    const char16_t euros[] = u"\u20AC\u20AC\u20AC";  // 8 bytes stored, 10 in UTF-8
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(m_key, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(euros), sizeof(euros)));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "longer-name", 1));

    // maxClass and security start at 9 to show that the call overwrites them with 0.
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0, maxClass = 9, security = 9;
    FILETIME written{};
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, &maxClass,
                                              &values, &maxValueName, &maxValue, &security, &written));
    EXPECT_EQ(2u, subkeys);
    // The W form counts UTF-16 units, so 'äää' counts 3 and beats 'ab' at 2.
    EXPECT_EQ(3u, maxSubkey);
    EXPECT_EQ(2u, values);
    // 'longer-name' is 11 characters, longer than 'v'.
    EXPECT_EQ(11u, maxValueName);
    // The largest data is the euro string: 4 units with the NUL, or 8 bytes. The DWORD is only 4.
    EXPECT_EQ(8u, maxValue);
    EXPECT_EQ(0u, maxClass);
    EXPECT_EQ(0u, security);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t when = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    const uint64_t current = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    // FILETIME counts 100-nanosecond units, so 36000000000 is 3600 seconds.
    EXPECT_LT(current - when, 36000000000ull) << "last write within the hour";

    // Pre-filled with 'x' to show that the class name comes back empty with size 0.
    char className[4] = "x";
    DWORD classSize = sizeof(className);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(m_key, className, &classSize, nullptr, &subkeys, &maxSubkey, nullptr,
                                              &values, &maxValueName, &maxValue, nullptr, nullptr));
    // The A form counts UTF-8 bytes: 6 for the name 'äää', and 10 for the euro string with its
    // NUL.
    EXPECT_EQ(6u, maxSubkey);
    EXPECT_EQ(10u, maxValue);
    EXPECT_EQ(0u, classSize);
    EXPECT_STREQ("", className);
}

TEST_F(KeyTest, DeleteKeyRefusesKeysWithSubkeys) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "parent\\child", &key));
    RegCloseKey(key);
    // A key with a subkey is refused with ERROR_ACCESS_DENIED and stays in place.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(m_key, "parent"));
    EXPECT_EQ(std::vector<std::string>{"parent"}, SubkeyNames(m_key));
    // Removing the child through a path in another case makes the parent deletable, here through
    // the W call.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m_key, "PARENT\\child"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_key, u"parent"));
    EXPECT_TRUE(SubkeyNames(m_key).empty());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(m_key, "parent"));
    // A null subkey is refused here, whereas RegDeleteTree takes null to mean the key itself.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyA(m_key, nullptr));
    // A predefined root cannot delete itself through an empty subkey.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, ""));

    // An empty subkey deletes the key the handle names.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "self", &key));
    // The key is deleted through its own handle, and that handle still has to be closed
    // afterwards.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, ""));
    RegCloseKey(key);
    EXPECT_TRUE(SubkeyNames(m_key).empty());
}

TEST_F(KeyTest, DeleteTreeRemovesSubtreesAndValues) {
    HKEY key = nullptr;
    // Each key gets a value, so the delete must remove values along with keys.
    for (const char* path : {"tree\\one\\deep", "tree\\two", "other"}) {
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, path, &key));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(key, "v", 1));
        RegCloseKey(key);
    }
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "top", 1));

    // The name matches without regard to case, and the whole tree goes, including 'deep' two
    // levels down. 'other' and the value 'top' stay.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(m_key, "TREE"));
    EXPECT_EQ(std::vector<std::string>{"other"}, SubkeyNames(m_key));
    // A second delete finds nothing.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(m_key, "tree"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_key, "tree\\one\\deep", 0, KEY_READ, &key));

    // Without a subkey, everything below the key goes and the key stays.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(m_key, nullptr));
    EXPECT_TRUE(SubkeyNames(m_key).empty());
    EXPECT_TRUE(ValueNames(m_key).empty());
    // m_key itself survived and still accepts writes.
    EXPECT_EQ(ERROR_SUCCESS, SetDword(m_key, "still-usable", 1));

    // As with RegDeleteKey, a predefined root with an empty subkey is refused.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeA(HKEY_CURRENT_USER, ""));
}

TEST_F(KeyTest, HandleRightsDecideWhatItMayDo) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "existing", &key));
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(m_key, "value", 1));
    // one must live as long as the lambdas that reach it through data.
    const DWORD one = 1;
    const auto* data = reinterpret_cast<const BYTE*>(&one);

    struct Call {
        const char* name;
        std::function<LSTATUS(HKEY)> call;
        bool writes;  // needs a write right; else a read right
    };
    // Every call below is tried with every handle. A permitted call may still fail for another
    // reason, since 'nothing' does not exist, so only ERROR_ACCESS_DENIED is judged.
    const std::vector<Call> calls = {
        {"RegSetValueExA", [&](HKEY h) { return RegSetValueExA(h, "value", 0, REG_DWORD, data, 4); }, true},
        {"RegDeleteValueA", [&](HKEY h) { return RegDeleteValueA(h, "nothing"); }, true},
        {"RegSetValueA", [&](HKEY h) { return RegSetValueA(h, nullptr, REG_SZ, "x", 0); }, true},
        {"RegCreateKeyExA new",
         [&](HKEY h) {
             HKEY made = nullptr;
             LSTATUS status = RegCreateKeyExA(h, "new", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr);
             if (made) RegCloseKey(made);
             return status;
         },
         true},
        {"RegDeleteKeyA", [&](HKEY h) { return RegDeleteKeyA(h, "nothing"); }, true},
        {"RegDeleteTreeA", [&](HKEY h) { return RegDeleteTreeA(h, "nothing"); }, true},
        {"RegQueryValueExA", [&](HKEY h) { return RegQueryValueExA(h, "value", nullptr, nullptr, nullptr, nullptr); },
         false},
        {"RegEnumValueA",
         [&](HKEY h) {
             char name[16];
             DWORD size = sizeof(name);
             return RegEnumValueA(h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
         },
         false},
        {"RegEnumKeyA",
         [&](HKEY h) {
             char name[16];
             return RegEnumKeyA(h, 0, name, sizeof(name));
         },
         false},
        {"RegQueryInfoKeyA",
         [&](HKEY h) {
             return RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
         },
         false},
    };
    // Each handle row states which of the two rights its access mask grants; GENERIC_READ counts
    // as read.
    const struct {
        const char* name;
        REGSAM access;
        bool reads, writes;
    } handles[] = {
        {"KEY_READ", KEY_READ, true, false},         {"GENERIC_READ", GENERIC_READ, true, false},
        {"KEY_WRITE", KEY_WRITE, false, true},       {"KEY_READ|KEY_WRITE", KEY_READ | KEY_WRITE, true, true},
        {"MAXIMUM_ALLOWED", 0x02000000, true, true},
    };
    for (const auto& handle : handles) {
        // Each handle is opened fresh on the fixture's path from HKEY_CURRENT_USER with the row's
        // mask, not derived from m_key.
        HKEY h = Open(HKEY_CURRENT_USER, m_path.c_str(), handle.access);
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(handle.name) + " " + call.name);
            // A call is allowed when the handle holds the right it needs: write for the writing
            // calls, read for the rest.
            const bool allowed = call.writes ? handle.writes : handle.reads;
            const LSTATUS status = call.call(h);
            // Allowed calls only have to avoid ERROR_ACCESS_DENIED; refused calls must return
            // exactly that.
            if (allowed) {
                EXPECT_NE(ERROR_ACCESS_DENIED, status);
            } else {
                EXPECT_EQ(ERROR_ACCESS_DENIED, status);
            }
        }
        RegCloseKey(h);
    }
    // A refused creation leaves nothing behind, and opening an existing
    // subkey through RegCreateKeyEx needs no right on the parent handle.
    HKEY readOnly = Open(HKEY_CURRENT_USER, m_path.c_str(), KEY_READ);
    // Making new\deeper through a read-only handle is refused.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyA(readOnly, "new\\deeper", &key));
    DWORD disposition = 0;
    // The same read-only handle opens the existing subkey through the create call, reported as
    // REG_OPENED_EXISTING_KEY.
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(readOnly, "existing", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition));
    EXPECT_EQ(DWORD{REG_OPENED_EXISTING_KEY}, disposition);
    RegCloseKey(key);
    RegCloseKey(readOnly);
}

// Every call that takes a key handle, for the tables of bad and stale handles.
std::vector<std::pair<const char*, std::function<LSTATUS(HKEY)>>> EveryHandleCall() {
    // Each entry wraps one registry call on the handle under test with every other argument valid,
    // so the status reflects only the handle.
    return {
        {"RegOpenKeyExA",
         [](HKEY h) {
             HKEY key = nullptr;
             return RegOpenKeyExA(h, "x", 0, KEY_READ, &key);
         }},
        {"RegOpenKeyExA empty",
         [](HKEY h) {
             HKEY key = nullptr;
             // A null subkey means the handle's own key, so only the handle is touched.
             return RegOpenKeyExA(h, nullptr, 0, KEY_READ, &key);
         }},
        {"RegCreateKeyExA",
         [](HKEY h) {
             HKEY key = nullptr;
             return RegCreateKeyExA(h, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
         }},
        {"RegSetValueExA", [](HKEY h) { return SetDword(h, "v", 1); }},
        {"RegSetValueA", [](HKEY h) { return RegSetValueA(h, "sub", REG_SZ, "x", 0); }},
        {"RegQueryValueExA", [](HKEY h) { return RegQueryValueExA(h, "v", nullptr, nullptr, nullptr, nullptr); }},
        {"RegGetValueA",
         [](HKEY h) {
             DWORD size = 0;
             // A size-only query with RRF_RT_ANY and no data buffer.
             return RegGetValueA(h, nullptr, "v", RRF_RT_ANY, nullptr, nullptr, &size);
         }},
        {"RegDeleteValueA", [](HKEY h) { return RegDeleteValueA(h, "v"); }},
        {"RegEnumKeyExA",
         [](HKEY h) {
             char name[16];
             DWORD size = sizeof(name);
             return RegEnumKeyExA(h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
         }},
        {"RegEnumValueW",
         [](HKEY h) {
             char16_t name[16];
             DWORD size = 16;
             return RegEnumValueW(h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
         }},
        {"RegQueryInfoKeyW",
         [](HKEY h) {
             DWORD values = 0;
             return RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                     nullptr, nullptr);
         }},
        {"RegDeleteKeyA", [](HKEY h) { return RegDeleteKeyA(h, "x"); }},
        {"RegDeleteTreeA", [](HKEY h) { return RegDeleteTreeA(h, nullptr); }},
    };
}

TEST_F(KeyTest, OperationsOnADeletedKeyReportKeyDeleted) {
    // The handles to victim and child stay open while their keys are deleted below.
    HKEY victim = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "victim", &victim));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(victim, "v", 1));
    HKEY child = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(victim, "child", &child));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(m_key, "victim"));

    // A key of the same name made afterwards is a different key.
    HKEY successor = nullptr;
    // A new key with the old name exists while the stale handles are used. Anything they wrote
    // there would show up in it.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(m_key, "victim", &successor));
    for (HKEY stale : {victim, child}) {
        for (const auto& [name, call] : EveryHandleCall()) {
            SCOPED_TRACE(name);
            // Every call on a stale handle, creates and deletes included, returns
            // ERROR_KEY_DELETED.
            EXPECT_EQ(ERROR_KEY_DELETED, call(stale));
        }
    }
    // No value or subkey from the stale handles landed in the successor.
    EXPECT_TRUE(ValueNames(successor).empty());
    EXPECT_TRUE(SubkeyNames(successor).empty());
    // Stale handles still close normally.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(victim));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(child));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(successor));
}

TEST_F(KeyTest, InvalidHandlesAreRefused) {
    HKEY closed = nullptr;
    // A real handle, opened and then closed, so the table holds a value that was once valid.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_key, nullptr, 0, KEY_ALL_ACCESS, &closed));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
    const struct {
        const char* name;
        HKEY handle;
    } bad[] = {
        {"NULL", nullptr},
        {"closed", closed},
        {"made up", reinterpret_cast<HKEY>(0x12345)},
        {"unsupported predefined key", reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000005)))},
        {"INVALID_HANDLE_VALUE", reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)},
    };
    // Every call must refuse every bad handle with ERROR_INVALID_HANDLE, and so must closing it.
    for (const auto& b : bad) {
        for (const auto& [name, call] : EveryHandleCall()) {
            SCOPED_TRACE(std::string(b.name) + " " + name);
            EXPECT_EQ(ERROR_INVALID_HANDLE, call(b.handle));
        }
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(b.handle)) << b.name;
    }
    // Closing a predefined key is allowed and changes nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
    // HKEY_CURRENT_USER still opens the fixture's path after being closed.
    HKEY key = Open(HKEY_CURRENT_USER, m_path.c_str());
    RegCloseKey(key);
}

TEST_F(KeyTest, ArgumentErrors) {
    // A null result pointer gets ERROR_INVALID_PARAMETER from the open and create calls, both Ex
    // and old.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExA(m_key, "x", 0, KEY_READ, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyA(m_key, "x", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(m_key, "x", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(m_key, "x", nullptr));
    DWORD size = 10;
    // Enumeration needs both the name buffer and its size pointer.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegEnumKeyExA(m_key, 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr));
    char name[10];
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegEnumKeyExA(m_key, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A class buffer without its size pointer is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryInfoKeyA(m_key, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr));
    // None of the refused creates left 'x' behind.
    EXPECT_TRUE(SubkeyNames(m_key).empty());
}

}  // namespace
}  // namespace vorn::test
