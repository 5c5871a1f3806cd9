#include "meritctl/meritarg.h"

#include <cctype>

BOOL ParseMeritArgument(const std::string& text, DWORD* pMerit) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') {
        ++i;
    } else if (i < text.size() && text[i] == '-') {
        return FALSE;
    }
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    unsigned long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > 0xFFFFFFFFull) return FALSE;
    }
    if (digits == 0) return FALSE;
    *pMerit = static_cast<DWORD>(value);
    return TRUE;
}
