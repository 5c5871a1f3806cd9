#include "tools/vorn-regsvr/regsvr.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tools/common/codenames.h"
#include "tools/vorn-regsvr/elfexports.h"
#include "kernel.h"
#include "objbase.h"

namespace vorn::regsvr {

namespace {

typedef HRESULT(STDAPICALLTYPE* RegisterFunc)(void);

// The file of the platform library this program runs on.
std::filesystem::path PlatformLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&CoInitializeEx), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace

std::string Registration::FormatHresult(HRESULT hr) { return CCodeNames::HResult(hr); }

HRESULT Registration::Run(const std::string& path, bool unregister, std::string* error) {
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // A component registers the path it was loaded from, so it must be
    // loaded by its absolute path.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
        *error = path + ": no such file " + FormatHresult(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HMODULE module = LoadLibraryA(absolute.c_str());
    if (!module) {
        DWORD code = GetLastError();
        HRESULT hr = code ? HRESULT_FROM_WIN32(code) : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        *error = path + ": cannot be loaded " + FormatHresult(hr);
        return hr;
    }
    auto entry = reinterpret_cast<RegisterFunc>(reinterpret_cast<void*>(GetProcAddress(module, entryName)));
    HRESULT hr;
    if (!entry) {
        hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        *error = path + ": has no " + entryName + " " + FormatHresult(hr);
    } else {
        hr = entry();
        if (FAILED(hr)) *error = path + ": " + entryName + " failed " + FormatHresult(hr);
    }
    FreeLibrary(module);
    return hr;
}

std::vector<std::string> Registration::BuildComponents(const std::string& program) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical(program, ec);
    if (ec) return {};
    const std::filesystem::path lib = exe.parent_path().parent_path() / "lib";
    const std::filesystem::path platform = PlatformLibrary();
    std::vector<std::string> components;
    for (const auto& entry : std::filesystem::directory_iterator(lib, ec)) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() != ".so" || !entry.is_regular_file(ec)) continue;
        if (path.filename() == "libvornplatform.so") continue;
        const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
        if (!ec && canonical == platform) continue;
        if (ElfExports::DefinesFunction(path.string(), "DllRegisterServer")) components.push_back(path.string());
    }
    // The platform's runtime components ("vorn*.so": the filter mapper, the
    // graph manager, the media stand-ins) come first: the system's filters
    // register themselves through the filter mapper, which must already be
    // registered. Within each group the order is by file name.
    auto group = [](const std::string& path) {
        return std::filesystem::path(path).filename().string().rfind("vorn", 0) == 0 ? 0 : 1;
    };
    std::sort(components.begin(), components.end(), [&](const std::string& a, const std::string& b) {
        const int ga = group(a), gb = group(b);
        return ga != gb ? ga < gb : a < b;
    });
    return components;
}

}  // namespace vorn::regsvr
