// Registrar tables: replacements, what registration writes and what
// unregistration leaves.
#include <gtest/gtest.h>

#include <string>

#include "platform/atl/registrar.h"
#include "registry.h"

namespace {

using vorn::atl::kRegDword;
using vorn::atl::kRegForceRemove;
using vorn::atl::kRegNoRemove;
using vorn::atl::Registrar;
using vorn::atl::RegistryRow;

bool KeyExists(const char* key) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

std::string ReadString(const char* key, const char* value) {
    char buffer[512] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

const Registrar::Replacements kReplacements = {{"MODULE", "/opt/vorn/lib/server.so"}, {"NAME", "Thing"}};

TEST(Registrar, ExpandsReplacements) {
    struct Case {
        const char* text;
        bool ok;
        const char* expanded;
    } cases[] = {
        {"plain", true, "plain"},
        {"%MODULE%", true, "/opt/vorn/lib/server.so"},
        {"Vorn.%NAME%.1", true, "Vorn.Thing.1"},
        {"100%%", true, "100%"},
        {"%UNKNOWN%", false, nullptr},
        {"half %NAME", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(Registrar::Expand(c.text, kReplacements, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.expanded);
        }
    }
}

TEST(Registrar, WritesKeysAndValuesAndRemovesWhatItOwns) {
    const RegistryRow rows[] = {
        {"VornRegTest", nullptr, nullptr, kRegNoRemove},
        {"VornRegTest\\%NAME%", nullptr, "%NAME% Class", 0},
        {"VornRegTest\\%NAME%\\Server", nullptr, "%MODULE%", 0},
        {"VornRegTest\\%NAME%\\Server", "ThreadingModel", "Free", 0},
        {"VornRegTest\\%NAME%\\Server", "Merit", "2097152", kRegDword},
        {"VornRegTest\\Table", nullptr, "", 0},
    };
    ASSERT_EQ(Registrar::Run(rows, std::size(rows), kReplacements, true), S_OK);
    EXPECT_EQ(ReadString("VornRegTest\\Thing", nullptr), "Thing Class");
    EXPECT_EQ(ReadString("VornRegTest\\Thing\\Server", nullptr), "/opt/vorn/lib/server.so");
    EXPECT_EQ(ReadString("VornRegTest\\Thing\\Server", "ThreadingModel"), "Free");
    DWORD merit = 0;
    DWORD size = sizeof(merit);
    EXPECT_EQ(RegGetValueA(HKEY_CLASSES_ROOT, "VornRegTest\\Thing\\Server", "Merit", RRF_RT_REG_DWORD, nullptr, &merit,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(merit, 0x200000u);

    // Someone else's row below a key of the table keeps that key.
    HKEY added = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "VornRegTest\\Table\\row", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &added, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(added);
    ASSERT_EQ(Registrar::Run(rows, std::size(rows), kReplacements, false), S_OK);
    EXPECT_FALSE(KeyExists("VornRegTest\\Thing"));
    EXPECT_TRUE(KeyExists("VornRegTest\\Table\\row"));
    EXPECT_TRUE(KeyExists("VornRegTest"));

    RegDeleteKeyA(HKEY_CLASSES_ROOT, "VornRegTest\\Table\\row");
    ASSERT_EQ(Registrar::Run(rows, std::size(rows), kReplacements, false), S_OK);
    EXPECT_FALSE(KeyExists("VornRegTest\\Table"));
    EXPECT_TRUE(KeyExists("VornRegTest"));
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "VornRegTest");
}

TEST(Registrar, ForceRemoveClearsTheKeyFirst) {
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "VornForceTest\\Stale", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &stale,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    const RegistryRow rows[] = {{"VornForceTest", nullptr, "fresh", kRegForceRemove}};
    ASSERT_EQ(Registrar::Run(rows, std::size(rows), kReplacements, true), S_OK);
    EXPECT_FALSE(KeyExists("VornForceTest\\Stale"));
    EXPECT_EQ(ReadString("VornForceTest", nullptr), "fresh");
    ASSERT_EQ(Registrar::Run(rows, std::size(rows), kReplacements, false), S_OK);
    EXPECT_FALSE(KeyExists("VornForceTest"));
}

TEST(Registrar, RefusesBadRowsBeforeWritingAnything) {
    const RegistryRow badRows[][2] = {
        {{"VornBadTest", nullptr, "ok", 0}, {"VornBadTest\\%NOPE%", nullptr, "x", 0}},
        {{"VornBadTest", nullptr, "ok", 0}, {"VornBadTest", "Count", "12x", kRegDword}},
        {{"VornBadTest", nullptr, "ok", 0}, {"VornBadTest", "Count", "4294967296", kRegDword}},
        {{"VornBadTest", nullptr, "ok", 0}, {nullptr, nullptr, "x", 0}},
    };
    for (const auto& rows : badRows) {
        EXPECT_EQ(Registrar::Run(rows, 2, kReplacements, true), E_INVALIDARG);
        EXPECT_FALSE(KeyExists("VornBadTest"));
    }
}

}  // namespace
