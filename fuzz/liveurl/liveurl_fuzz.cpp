// The live reader's URL parser over arbitrary text (the input bytes are
// UTF-8, as a command line gives them). Whatever it takes must come back the
// same when its address is written out again as a zksf:// URL, and a port
// is never 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel.h"
#include "livereader/liveurl.h"

namespace {

void Require(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        fprintf(stderr, "liveurl invariant broken: %s\n", pszWhat);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    const std::u16string url = vorn::Utf8ToUtf16(text);
    LiveAddress address;
    std::string why;
    const HRESULT hr = CLiveUrl::Parse(url.c_str(), &address, &why);
    if (FAILED(hr)) {
        Require(!why.empty(), "a failure says why");
        return 0;
    }
    Require(address.port != 0, "a port");
    LiveAddress again;
    const std::u16string written = vorn::Utf8ToUtf16("zksf://" + address.text);
    Require(CLiveUrl::Parse(written.c_str(), &again, &why) == S_OK, "the address written out parses");
    Require(again.ipv4 == address.ipv4 && again.port == address.port, "the same address");
    return 0;
}
