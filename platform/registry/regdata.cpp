#include "platform/registry/regdata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel.h"

namespace vorn::reg {

std::u16string TextFromStored(const Bytes& stored) {
    std::u16string text(stored.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(stored[2 * i] | (stored[2 * i + 1] << 8));
    }
    return text;
}

Bytes StoredFromText(std::u16string_view text) {
    Bytes stored(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        stored[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        stored[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return stored;
}

Bytes StoredFromAnsi(const BYTE* data, size_t size) {
    if (size == 0) return {};
    return StoredFromText(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
}

Bytes AnsiFromStored(const Bytes& stored) {
    std::string text = Utf16ToUtf8(TextFromStored(stored));
    return Bytes(text.begin(), text.end());
}

LSTATUS CopyData(const Bytes& data, LPBYTE out, LPDWORD size) {
    if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (out) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(out, data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

template <typename Char>
static LSTATUS CopyNameTo(std::basic_string_view<Char> name, Char* out, LPDWORD count) {
    if (*count <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(out, name.data(), name.size() * sizeof(Char));
    out[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LSTATUS CopyName(std::u16string_view name, LPWSTR out, LPDWORD count) { return CopyNameTo(name, out, count); }
LSTATUS CopyName(std::string_view name, LPSTR out, LPDWORD count) { return CopyNameTo(name, out, count); }

static DWORD RestrictionBit(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;  // only RRF_RT_ANY admits the rarer types
    }
}

static size_t TrailingNuls(const Bytes& data) {
    size_t n = 0;
    while (2 * (n + 1) <= data.size() && data[data.size() - 2 * (n + 1)] == 0 &&
           data[data.size() - 2 * (n + 1) + 1] == 0) {
        ++n;
    }
    return n;
}

LSTATUS ShapeForGetValue(DWORD flags, DWORD* type, Bytes* data) {
    if (*type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        std::u16string text = TextFromStored(*data);
        text.resize(std::min(text.size(), text.find(u'\0')));
        *data = StoredFromText(ExpandEnvironment(text));
        *type = REG_SZ;
    }
    const DWORD allowed = flags & RRF_RT_ANY;
    if (allowed != RRF_RT_ANY) {
        if (!(allowed & RestrictionBit(*type))) return ERROR_UNSUPPORTED_TYPE;
        // RRF_RT_DWORD and RRF_RT_QWORD ask for a number: REG_BINARY passes
        // only when it has the number's size.
        if (*type == REG_BINARY &&
            ((allowed == RRF_RT_DWORD && data->size() != 4) || (allowed == RRF_RT_QWORD && data->size() != 8))) {
            return ERROR_DATATYPE_MISMATCH;
        }
    }
    if (IsStringType(*type)) {
        if (data->size() % 2) data->pop_back();
        const size_t terminators = *type == REG_MULTI_SZ ? 2 : 1;
        while (TrailingNuls(*data) < terminators) data->insert(data->end(), 2, 0);
    }
    return ERROR_SUCCESS;
}

std::u16string ExpandEnvironment(std::u16string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
        if (close == std::u16string_view::npos || close == i + 1) {
            out += text[i++];
            continue;
        }
        const std::string name = Utf16ToUtf8(text.substr(i + 1, close - i - 1));
        const char* value = std::getenv(name.c_str());
        if (value) {
            out += Utf8ToUtf16(value);
        } else {
            out += text.substr(i, close + 1 - i);
        }
        i = close + 1;
    }
    return out;
}

}  // namespace vorn::reg
