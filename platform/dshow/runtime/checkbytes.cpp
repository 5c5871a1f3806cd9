/*
 * Decides a file's media type by comparing its bytes with check-byte patterns stored under the
 * registry's media type keys. FindType walks every major type key and its subtype keys.
 * SubtypeMatches tries each value of one subtype, Matches splits a value into quadruples, and
 * QuadrupleMatches parses one quadruple and reads the file to compare it. Any parse, range or read
 * failure counts as no match, not as an error.
 */
#include "platform/dshow/runtime/checkbytes.h"

#include <vector>

#include "platform/dshow/runtime/regkey.h"

namespace {

constexpr const WCHAR* kMediaTypeKey = u"Media Type";
constexpr const WCHAR* kSourceFilterValue = u"Source Filter";

std::u16string Trim(const std::u16string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) begin++;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) end--;
    return text.substr(begin, end - begin);
}

// Splits on every comma, so n commas give n + 1 fields, empty ones included: u"0, 4, , 0A0B0C0D"
// gives "0", "4", "" and "0A0B0C0D", and an empty text gives one empty field, which then fails the
// whole-quadruple check in Matches.
std::vector<std::u16string> SplitFields(const std::u16string& text) {
    std::vector<std::u16string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(u',', start);
        fields.push_back(
            Trim(text.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start)));
        if (comma == std::u16string::npos) return fields;
        start = comma + 1;
    }
}

bool ParseDecimal(const std::u16string& text, LONGLONG* value) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == u'-';
    if (negative) i++;
    // Accepts an optional minus followed by 1 to 18 digits; eighteen nines stay below the LONGLONG
    // maximum, so the loop cannot overflow. A lone "-", a "+" sign or any other character fails.
    if (i == text.size() || text.size() - i > 18) return false;
    LONGLONG v = 0;
    for (; i < text.size(); i++) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        v = v * 10 + (text[i] - u'0');
    }
    *value = negative ? -v : v;
    return true;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool ParseHex(const std::u16string& text, LONG length, std::vector<BYTE>* bytes) {
    // Needs exactly two digits per byte, high nibble first: for length 2, "0f1A" gives 0x0F, 0x1A,
    // while three or five digits fail.
    if (text.size() != size_t(length) * 2) return false;
    bytes->resize(length);
    for (LONG i = 0; i < length; i++) {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*bytes)[i] = BYTE(high << 4 | low);
    }
    return true;
}

bool QuadrupleMatches(const std::u16string* fields, CSourceFile& file, LONGLONG fileSize) {
    LONGLONG offset = 0, length = 0;
    if (!ParseDecimal(fields[0], &offset) || !ParseDecimal(fields[1], &length)) return false;
    // Capping length at kMaxLength bounds the three buffers and keeps the LONG casts below exact.
    if (length < 1 || length > CCheckBytes::kMaxLength) return false;
    std::vector<BYTE> mask(length, 0xFF), value;
    if (!fields[2].empty() && !ParseHex(fields[2], LONG(length), &mask)) return false;
    if (!ParseHex(fields[3], LONG(length), &value)) return false;
    // A negative offset counts from the end: with fileSize 100, offset -4 and length 4, position
    // is 96, the last range that fits; offset 98 with length 4 is rejected because 98 > 96.
    const LONGLONG position = offset < 0 ? fileSize + offset : offset;
    if (position < 0 || position > fileSize - length) return false;
    std::vector<BYTE> actual(length);
    LONG got = 0;
    if (FAILED(file.Read(position, LONG(length), actual.data(), &got)) || got != length) return false;
    for (LONGLONG i = 0; i < length; i++) {
        if ((actual[i] & mask[i]) != (value[i] & mask[i])) return false;
    }
    return true;
}

bool SubtypeMatches(const CRegKey& subtypeKey, CSourceFile& file) {
    std::vector<std::u16string> names;
    if (subtypeKey.EnumValueNames(&names) != ERROR_SUCCESS) return false;
    for (const std::u16string& name : names) {
        // Skips the unnamed default value and the "Source Filter" value, compared without case;
        // every other value is one alternative pattern, and the first one that matches wins.
        if (name.empty() || lstrcmpiW(name.c_str(), kSourceFilterValue) == 0) continue;
        std::u16string checkValue;
        if (subtypeKey.QueryString(name.c_str(), &checkValue) != ERROR_SUCCESS) continue;
        if (CCheckBytes::Matches(checkValue, file)) return true;
    }
    return false;
}

}  // namespace

bool CCheckBytes::Matches(const std::u16string& checkValue, CSourceFile& file) {
    const std::vector<std::u16string> fields = SplitFields(checkValue);
    if (fields.size() % 4 != 0) return false;
    LONGLONG size = 0;
    if (FAILED(file.Size(&size))) return false;
    for (size_t i = 0; i < fields.size(); i += 4) {
        if (!QuadrupleMatches(&fields[i], file, size)) return false;
    }
    return true;
}

bool CCheckBytes::FindType(CSourceFile& file, GUID* pMajor, GUID* pSubtype) {
    CRegKey root;
    std::vector<std::u16string> majors;
    if (root.Open(HKEY_CLASSES_ROOT, kMediaTypeKey) != ERROR_SUCCESS || root.EnumSubkeys(&majors) != ERROR_SUCCESS) {
        return false;
    }
    for (const std::u16string& majorName : majors) {
        GUID major;
        CRegKey majorKey;
        std::vector<std::u16string> subtypes;
        // Subkey names that are not GUID text are skipped, and the GUIDs are written out only for
        // the first subtype that matches.
        if (!ParseGuidText(majorName, &major) || majorKey.Open(root.Get(), majorName) != ERROR_SUCCESS ||
            majorKey.EnumSubkeys(&subtypes) != ERROR_SUCCESS) {
            continue;
        }
        for (const std::u16string& subtypeName : subtypes) {
            GUID subtype;
            CRegKey subtypeKey;
            if (!ParseGuidText(subtypeName, &subtype) ||
                subtypeKey.Open(majorKey.Get(), subtypeName) != ERROR_SUCCESS) {
                continue;
            }
            if (SubtypeMatches(subtypeKey, file)) {
                *pMajor = major;
                *pSubtype = subtype;
                return true;
            }
        }
    }
    return false;
}
