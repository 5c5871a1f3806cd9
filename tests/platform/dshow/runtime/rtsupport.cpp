/*
 * Supplies the runtime tests' shared setup: the component registered once in a child process, COM
 * initialised per test only after registration succeeded, and helpers for reproducible byte
 * patterns, whole-file reading and writing, and UTF-8 to UTF-16 text.
 */
#include "tests/platform/dshow/runtime/rtsupport.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "tests/support/childprocess.h"
#include "tests/support/testsupport.h"

namespace dshowrt {

int EnsureRegistered() {
    static std::once_flag once;
    static int exitCode = -1;
    // Later calls return the cached exit code, so a failed registration fails every test without
    // running vorn-regsvr again.
    std::call_once(once, [] {
        vorn::test::ChildResult result =
            vorn::test::RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOW_RUNTIME});
        exitCode = result.exitCode;
        if (exitCode != 0) ADD_FAILURE() << "vorn-regsvr: " << result.output << result.errors;
    });
    return exitCode;
}

void RuntimeTest::SetUp() {
    ASSERT_EQ(EnsureRegistered(), 0);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Set only after success, so a test that stopped earlier never calls CoUninitialize unmatched.
    m_bInitialized = true;
}

void RuntimeTest::TearDown() {
    if (m_bInitialized) CoUninitialize();
}

std::vector<BYTE> Pattern(size_t size, uint32_t seed) {
    std::vector<BYTE> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (BYTE& b : bytes) {
        state = state * 1103515245u + 12345u;
        // Each byte is bits 16 to 23 of the state, so the same size and seed always give the same
        // bytes.
        b = BYTE(state >> 16);
    }
    return bytes;
}

std::vector<BYTE> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::vector<BYTE>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::u16string U16(const std::string& text) { return vorn::Utf8ToUtf16(text); }

}  // namespace dshowrt
