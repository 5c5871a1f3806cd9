// Helpers shared by the test programs.
#pragma once

#include <string>

namespace vorn::test {

// The temporary prefix this test program runs in (also in $VORN_PREFIX).
const std::string& TestPrefix();

// The build tree (bin/ and lib/ below it), from $VORN_BUILD_DIR that CTest
// sets; empty when unknown.
std::string BuildDir();

// A fresh empty directory below the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace vorn::test
