#include "tests/support/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vorn::test {

std::string BuildDir() {
    const char* dir = std::getenv("VORN_BUILD_DIR");
    return dir ? dir : "";
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace vorn::test
