// vorn-reg as a script runs it: values written through it are what the
// registry API reads in another process, and bad arguments fail with a
// usage and write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "registry.h"
#include "tests/support/testsupport.h"

namespace {

using vorn::test::RunChild;

const char kKey[] = "HKCU\\Software\\VornRegTest\\Settings";
const char kSubKey[] = "Software\\VornRegTest\\Settings";

std::vector<std::string> Reg(std::vector<std::string> args) {
    args.insert(args.begin(), {VORN_REG, "--prefix", vorn::test::TestPrefix()});
    return args;
}

struct WriteCase {
    const char* type;
    const char* data;
    DWORD wantType;
    const char* printed;  // what query prints back
};

class RegWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(RegWriteTest, WritesWhatTheRegistryReadsAndQueryPrints) {
    const WriteCase& c = GetParam();
    const std::string name = std::string("value_") + c.type;
    const auto added = RunChild(Reg({"add", kKey, name, c.type, c.data}));
    ASSERT_EQ(added.exitCode, 0) << added.errors;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kSubKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[256] = {};
    DWORD size = sizeof(data);
    ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, &type, data, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, c.wantType);

    const auto queried = RunChild(Reg({"query", kKey, name}));
    EXPECT_EQ(queried.exitCode, 0) << queried.errors;
    EXPECT_EQ(queried.output, std::string(c.printed) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Types, RegWriteTest,
                         ::testing::Values(WriteCase{"sz", "127.0.0.1:27015", REG_SZ, "127.0.0.1:27015"},
                                           WriteCase{"dword", "0x10", REG_DWORD, "16"}));

TEST(RegArgumentsTest, BadArgumentsFailAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"add", kKey, "v", "sz"},                                // no data
        {"add", kKey, "v", "binary", "00"},                      // unknown type
        {"add", kKey, "v", "dword", "12x"},                      // not a number
        {"add", kKey, "v", "dword", "0x100000000"},              // beyond 32 bits
        {"add", "HKXX\\Software\\VornRegTest", "v", "sz", "a"},  // unknown root
        {"remove", kKey, "v"},
    };
    for (const auto& args : cases) {
        const auto result = RunChild(Reg(args));
        EXPECT_EQ(result.exitCode, 2) << (args.empty() ? "" : args[0]) << " " << (args.size() > 3 ? args[3] : "");
        EXPECT_NE(result.errors.find("usage:"), std::string::npos);
    }
    const auto missing = RunChild(Reg({"query", kKey, "v"}));
    EXPECT_EQ(missing.exitCode, 1);
}

}  // namespace
