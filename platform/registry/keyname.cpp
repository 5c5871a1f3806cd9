#include "platform/registry/keyname.h"

#include "kernel.h"

namespace vorn::reg {

std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if ((c >= u'A' && c <= u'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) {
            c = static_cast<char16_t>(c + 0x20);
        } else if (c == 0x0178) {
            c = 0x00FF;
        }
    }
    return folded;
}

Name MakeName(std::u16string_view text) { return Name{Utf16ToUtf8(text), Utf16ToUtf8(FoldCase(text))}; }

LSTATUS SplitPath(std::u16string_view path, std::vector<Name>* parts) {
    parts->clear();
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (path.back() == u'\\') path.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyNameChars || parts->size() == kMaxPathDepth) return ERROR_INVALID_PARAMETER;
        parts->push_back(MakeName(part));
        if (end == std::u16string_view::npos) return ERROR_SUCCESS;
        start = end + 1;
    }
}

size_t Utf16Length(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char b : utf8) {
        if ((b & 0xC0) != 0x80) ++units;
        if (b >= 0xF0) ++units;  // a four-byte sequence is a surrogate pair
    }
    return units;
}

std::u16string_view WideView(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

}  // namespace vorn::reg
