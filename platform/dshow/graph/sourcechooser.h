// How RenderFile and AddSourceFilter pick the source filter for a name, from
// the keys that media components register, in this order:
//   HKCR\<protocol>                    "Source Filter"   names "protocol:..."
//   HKCR\Media Type\Extensions\.<ext>  "Source Filter", optional "Media Type"
//                                      and "Subtype"
//   HKCR\Media Type\{major}\{subtype}  "Source Filter" and check-byte values
// and otherwise the asynchronous file source, which types the file itself.
//
// A check-byte value is a REG_SZ of groups of four comma-separated fields,
// "offset,cb,mask,val": cb bytes at offset (from the end when negative),
// ANDed with the hexadecimal mask (all ones when empty), must equal the
// hexadecimal val. Every group of a value must match; any value of a key
// may. Malformed values match nothing.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "strmif.h"

class CSourceChooser {
public:
    struct Choice {
        CLSID clsid;
        // The media type to hand to IFileSourceFilter::Load, when known.
        bool bHasType;
        GUID majortype;
        GUID subtype;
    };

    // Reads cb bytes at a non-negative offset; false when they are not
    // all there.
    using ByteReader = std::function<bool(LONGLONG offset, size_t cb, BYTE* pOut)>;

    // S_OK with a choice for every name (the fallback is the file source);
    // E_POINTER or E_INVALIDARG for a missing or empty name.
    static HRESULT Choose(LPCWSTR pszName, Choice* pChoice);

    // Whether a file of fileSize bytes that read gives matches the check-byte value.
    static bool MatchCheckBytes(std::string_view value, LONGLONG fileSize, const ByteReader& read);

private:
    static bool ByProtocol(std::u16string_view name, Choice* pChoice);
    static bool ByExtension(std::u16string_view name, Choice* pChoice);
    static bool ByCheckBytes(LPCWSTR pszName, Choice* pChoice);
};
