// Helpers of the runtime tests: the component registered into this program's
// fresh prefix, COM initialised around each test, a small COM pointer, and
// files with known contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "streams.h"
#include "tests/support/testref.h"

namespace dshowrt {

// Registers the runtime component into this program's prefix the first time
// it is called (vorn-regsvr in a child process); vorn-regsvr's exit code.
int EnsureRegistered();

// Holds one reference.
template <class T>
using ComPtr = vorn::test::Ref<T>;

template <class T>
HRESULT Create(REFCLSID clsid, ComPtr<T>* out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, vorn::IidOf<T>(), out->OutVoid());
}

// The component registered and COM initialised on the test's thread.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    bool m_bInitialized = false;
};

std::vector<BYTE> Pattern(size_t size, uint32_t seed);
std::vector<BYTE> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<BYTE>& bytes);
std::u16string U16(const std::string& text);

}  // namespace dshowrt
