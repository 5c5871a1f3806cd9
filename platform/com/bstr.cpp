// BSTR: a block of [4 unused bytes][32-bit byte length][characters][NUL],
// handed out as a pointer to the characters. The unused bytes keep the
// characters 8-byte aligned, as Windows x64 aligns them.
#include <cstdlib>

#include "platform/com/cominternal.h"

namespace {

constexpr size_t kHeaderBytes = 8;
// The length must fit the 32-bit prefix; Windows refuses the same sizes.
constexpr size_t kMaxBstrBytes = 0x7FFFFFF0u;

BSTR AllocateBytes(const void* data, size_t bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(kHeaderBytes + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const uint32_t length = uint32_t(bytes);
    std::memcpy(block + 4, &length, sizeof(length));
    uint8_t* chars = block + kHeaderBytes;
    if (data)
        std::memcpy(chars, data, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[bytes] = 0;
    chars[bytes + 1] = 0;
    return reinterpret_cast<BSTR>(chars);
}

}  // namespace

VORNAPI BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    return AllocateBytes(psz, vorn::com::StringLength(psz) * sizeof(OLECHAR));
}

VORNAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocateBytes(strIn, size_t(ui) * sizeof(OLECHAR));
}

VORNAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocateBytes(psz, len); }

VORNAPI void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(reinterpret_cast<uint8_t*>(bstrString) - kHeaderBytes);
}

VORNAPI UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<uint8_t*>(bstr) - 4, sizeof(length));
    return length;
}

VORNAPI UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

VORNAPI INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    // psz may point into *pbstr, so the old string goes only after the copy.
    BSTR copy = SysAllocStringLen(psz, len);
    if (!copy) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = copy;
    return TRUE;
}

VORNAPI INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(pbstr, psz, UINT(vorn::com::StringLength(psz)));
}
