// vorn-regsvr as a user runs it: exit codes, the failures it prints, the
// prefix it writes to, and --all over a build's lib/ folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/atl/atltestserver.h"
#include "tests/support/childprocess.h"
#include "kernel.h"
#include "registry.h"
#include "tests/platform/com/testserver.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using vorn::test::RunChild;

bool ClassRegistered(REFCLSID clsid) {
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    const std::string key = "CLSID\\" + vorn::Utf16ToUtf8(text) + "\\InprocServer32";
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

TEST(VornRegsvr, RejectsBadCommandLines) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {VORN_REGSVR},
             {VORN_REGSVR, "--bogus", VORN_TEST_SERVER},
             {VORN_REGSVR, "--prefix"},
             {VORN_REGSVR, "--all", VORN_TEST_SERVER},
         }) {
        auto result = RunChild(argv);
        EXPECT_EQ(result.exitCode, 2) << argv.size();
        EXPECT_NE(result.errors.find("usage:"), std::string::npos);
    }
}

TEST(VornRegsvr, ReportsEachFailureWithItsHresultAndGoesOn) {
    auto result = RunChild(
        {VORN_REGSVR, "/nonexistent/missing.so", VORN_PLATFORM_LIBRARY, VORN_FAILING_COMPONENT, VORN_TEST_SERVER});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("/nonexistent/missing.so: no such file 0x80070002"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("has no DllRegisterServer 0x8007007F"), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("DllRegisterServer failed 0x80040201"), std::string::npos) << result.errors;
    // The good component after the bad ones is still registered.
    EXPECT_NE(result.output.find(std::string("registered ") + VORN_TEST_SERVER), std::string::npos);
    EXPECT_TRUE(ClassRegistered(CLSID_VornTestObject));

    result = RunChild({VORN_REGSVR, "-u", VORN_TEST_SERVER});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_FALSE(ClassRegistered(CLSID_VornTestObject));
}

TEST(VornRegsvr, WritesToThePrefixItIsGiven) {
    vorn::test::TempDir other;
    auto result = RunChild({VORN_REGSVR, "--prefix", other.path(), VORN_TEST_SERVER});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(fs::exists(other / "registry.db"));
    EXPECT_FALSE(ClassRegistered(CLSID_VornTestObject));
}

// Later commands open the registry again: registration leaves its changes
// in the database file, with no write-ahead log to read back.
TEST(VornRegsvr, LeavesNoWriteAheadLogBehind) {
    vorn::test::TempDir other;
    auto result = RunChild({VORN_REGSVR, "--prefix", other.path(), VORN_TEST_SERVER, VORN_ATL_TEST_SERVER});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const fs::path wal = fs::path(other.path()) / "registry.db-wal";
    std::error_code ec;
    const auto cbWal = fs::exists(wal) ? fs::file_size(wal, ec) : 0;
    EXPECT_EQ(cbWal, 0u);
}

TEST(VornRegsvr, AllRegistersTheComponentsBesideItsBinFolderInOrder) {
    vorn::test::TempDir tree;
    const fs::path bin = fs::path(tree.path()) / "bin";
    const fs::path lib = fs::path(tree.path()) / "lib";
    fs::create_directories(bin);
    fs::create_directories(lib);
    fs::copy_file(VORN_REGSVR, bin / "vorn-regsvr");
    // "vorn*" names the platform's runtime components, which register
    // before the system's whatever their names.
    fs::copy_file(VORN_TEST_SERVER, lib / "aa_com.so");
    fs::copy_file(VORN_ATL_TEST_SERVER, lib / "vorn_atl.so");
    // Neither the platform library, nor a library without DllRegisterServer,
    // nor a file that only looks like one is loaded.
    fs::copy_file(VORN_PLATFORM_LIBRARY, lib / "libvornplatform.so");
    fs::copy_file(VORN_PLATFORM_LIBRARY, lib / "libother.so");
    std::ofstream(lib / "junk.so") << "not an ELF file";
    std::ofstream(lib / "readme.txt") << "text";

    const std::string program = (bin / "vorn-regsvr").string();
    auto result = RunChild({program, "--all"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output,
              "registered " + (lib / "vorn_atl.so").string() + "\nregistered " + (lib / "aa_com.so").string() + "\n");
    EXPECT_TRUE(ClassRegistered(CLSID_VornTestObject));
    EXPECT_TRUE(ClassRegistered(CLSID_VornAtlTestObject));

    result = RunChild({program, "-u", "--all"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "unregistered " + (lib / "aa_com.so").string() + "\nunregistered " +
                                 (lib / "vorn_atl.so").string() + "\n");
    EXPECT_FALSE(ClassRegistered(CLSID_VornTestObject));
    EXPECT_FALSE(ClassRegistered(CLSID_VornAtlTestObject));
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID");
}

TEST(VornRegsvr, AllFailsWhenThereIsNothingToRegister) {
    vorn::test::TempDir tree;
    fs::create_directories(fs::path(tree.path()) / "bin");
    fs::create_directories(fs::path(tree.path()) / "lib");
    const fs::path program = fs::path(tree.path()) / "bin" / "vorn-regsvr";
    fs::copy_file(VORN_REGSVR, program);
    auto result = RunChild({program.string(), "--all"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("no components"), std::string::npos);
}

}  // namespace
