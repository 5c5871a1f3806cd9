// CCheckBytes: how the asynchronous file source recognises a file by its
// first (or last) bytes. Every subtype key
//   HKCR\Media Type\{major type}\{subtype}
// may hold check-byte values (any value name but "Source Filter"), one per
// alternative. A value is a comma-separated list of quadruples
//   offset,length,mask,value
// offset: decimal, a negative one counts from the end of the file;
// length: decimal, 1 to kMaxLength bytes; mask: empty (all bits) or
// 2 x length hexadecimal digits; value: 2 x length hexadecimal digits. A
// value matches when every one of its quadruples does: the file's bytes at
// the offset, masked, equal the value, masked. A malformed value, or one
// whose bytes lie outside the file, does not match.
#pragma once

#include <string>

#include "platform/dshow/runtime/sourcefile.h"

class CCheckBytes {
public:
    static constexpr LONG kMaxLength = 4096;

    // Whether one check-byte value matches the file.
    static bool Matches(const std::u16string& checkValue, CSourceFile& file);
    // The first subtype key (in registry order) one of whose values matches.
    static bool FindType(CSourceFile& file, GUID* pMajor, GUID* pSubtype);
};
