// The registry's value readers over arbitrary stored data: the UTF-8 and
// UTF-16 views of string data, RegGetValue's shaping under every
// restriction (expansion, type checks, terminators) and the copy-out into a
// caller's buffer of a size the input picks. Shaped string data ends with
// its terminators in whole UTF-16 units; a copy never writes past the
// buffer it was given and reports the size it needs.
//
// Input: the stored type (1 byte), RRF_* flags (2 bytes), the caller's
// buffer size (1 byte), then the stored data.
#include <memory>

#include "fuzz/fuzzinput.h"
#include "platform/registry/regdata.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "regdata", pszWhat); }

void CopyOut(const vorn::reg::Bytes& data, DWORD cbBuffer) {
    std::unique_ptr<BYTE[]> buffer(new BYTE[cbBuffer ? cbBuffer : 1]);
    DWORD cb = cbBuffer;
    const LSTATUS status = vorn::reg::CopyData(data, cbBuffer ? buffer.get() : nullptr, &cb);
    Check(cb == data.size(), "the size reported is the data's");
    if (cbBuffer && status == ERROR_SUCCESS) {
        Check(data.empty() || std::memcmp(buffer.get(), data.data(), data.size()) == 0, "the data copied");
    } else if (cbBuffer) {
        Check(status == ERROR_MORE_DATA && cbBuffer < data.size(), "only a short buffer is refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Types 0..11 and a few beyond.
    DWORD type = in.Byte() % 16;
    const DWORD flags = in.LE16();
    const DWORD cbBuffer = in.Byte();
    size_t cb = 0;
    const uint8_t* pb = in.Rest(&cb);
    vorn::reg::Bytes stored(pb, pb + cb);

    CopyOut(stored, cbBuffer);
    if (vorn::reg::IsStringType(type)) {
        const vorn::reg::Bytes ansi = vorn::reg::AnsiFromStored(stored);
        const std::u16string text = vorn::reg::TextFromStored(stored);
        Check(text.size() == stored.size() / 2, "one UTF-16 unit for every two stored bytes");
        Check(vorn::reg::StoredFromText(text).size() == text.size() * 2, "text stored back");
        CopyOut(ansi, cbBuffer);
        CopyOut(vorn::reg::StoredFromAnsi(pb, cb), cbBuffer);
    }

    vorn::reg::Bytes shaped = stored;
    if (vorn::reg::ShapeForGetValue(flags, &type, &shaped) == ERROR_SUCCESS) {
        if (vorn::reg::IsStringType(type)) {
            Check(shaped.size() % 2 == 0, "string data in whole UTF-16 units");
            const size_t terminators = type == REG_MULTI_SZ ? 2 : 1;
            Check(shaped.size() >= 2 * terminators, "room for the terminators");
            for (size_t i = 0; i < 2 * terminators; i++) Check(shaped[shaped.size() - 1 - i] == 0, "terminated");
        }
        CopyOut(shaped, cbBuffer);
    }
    return 0;
}
