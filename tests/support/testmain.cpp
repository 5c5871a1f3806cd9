// Test main: every test program runs in a fresh temporary prefix, so that no
// test reads or writes the user's registry or trace file. The prefix is set
// in the environment before any test runs, so child processes inherit it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kernel.h"
#include "tests/support/testsupport.h"

namespace vorn::test {

static std::unique_ptr<TempDir> g_prefix;
static std::string g_prefixPath;

const std::string& TestPrefix() { return g_prefixPath; }

}  // namespace vorn::test

int main(int argc, char** argv) {
    using namespace vorn::test;
    g_prefix = std::make_unique<TempDir>();
    g_prefixPath = g_prefix->path() + "/prefix";
    setenv("VORN_PREFIX", g_prefixPath.c_str(), 1);
    vorn::SetPrefix(g_prefixPath);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    g_prefix.reset();
    return rc;
}
