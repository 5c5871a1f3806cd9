// Task memory: one allocator for the process, so a block allocated by one
// component is freed by another (strings handed across COM interfaces).
#include <cstdlib>

#include "platform/com/cominternal.h"

namespace {

// No single COM allocation of ours comes near this; refusing larger requests
// keeps a corrupt size from exhausting memory.
constexpr SIZE_T kMaxTaskBlock = SIZE_T(1) << 40;

}  // namespace

VORNAPI LPVOID CoTaskMemAlloc(SIZE_T cb) {
    if (cb > kMaxTaskBlock) return nullptr;
    return std::malloc(cb ? cb : 1);
}

VORNAPI LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (cb > kMaxTaskBlock) return nullptr;
    if (!pv) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb);
}

VORNAPI void CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace vorn::com {

size_t StringLength(const OLECHAR* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

LPOLESTR TaskMemString(std::u16string_view text) {
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
    copy[text.size()] = 0;
    return copy;
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            c = char16_t(c - 0x20);
        else if (c == 0xFF)
            c = 0x178;
    }
    return folded;
}

}  // namespace vorn::com
