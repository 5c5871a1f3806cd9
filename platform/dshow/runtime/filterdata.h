// CFilterData: a filter's registration record (REGFILTER2 with its pins,
// media types, mediums and pin categories) held by value, and the byte
// format in which the filter mapper keeps it in the "FilterData" registry
// value. The format is our own; it keeps the REGFILTER2 version it was given,
// so that a record read back (IAMFilterData::ParseFilterData) is the one that
// was registered, pin names included.
//
// Byte format, all numbers little-endian:
//
//   header   "VFDT"                    magic
//            u16 1                      format version
//            u16 0                      reserved
//            u32 dwVersion              1 (REGFILTERPINS) or 2 (REGFILTERPINS2)
//            u32 dwMerit
//            u32 pin count
//   version 1 pin:
//            u32 flags                  0x01 rendered, 0x02 output, 0x04 zero,
//                                       0x08 many, 0x10 connects-to filter
//                                       present, 0x20 name present, 0x40
//                                       connects-to pin present
//            [string name]
//            [guid connects-to filter]
//            [string connects-to pin]
//            u32 type count, then per type: guid major, guid minor
//   version 2 pin:
//            u32 dwFlags (REG_PINFLAG_B_*), u32 cInstances
//            u32 options                0x01 pin category present
//            [guid pin category]
//            u32 type count, then per type: guid major, guid minor
//            u32 medium count, then per medium: guid, u32 dw1, u32 dw2
//   string:  u32 count of UTF-16 units, then the units (no terminator)
//   guid:    u32, u16, u16, 8 bytes (the in-memory GUID order)
//
// A NULL major type or subtype pointer is stored as GUID_NULL. Decoding is
// strict: an unknown magic, format version, REGFILTER2 version or flag bit, a
// count larger than the remaining bytes can hold, a string longer than
// kMaxStringUnits and bytes after the last pin are all "corrupt"
// (HRESULT_FROM_WIN32(ERROR_INVALID_DATA)). Nothing is allocated before the
// bytes that it stands for have been checked to be present.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "strmif.h"

class CFilterData {
public:
    struct PinType {
        GUID major;
        GUID minor;
    };

    struct Pin {
        // Version 1 (REGFILTERPINS)
        std::optional<std::u16string> name;
        bool rendered = false;
        bool output = false;
        bool zero = false;
        bool many = false;
        std::optional<CLSID> connectsToFilter;
        std::optional<std::u16string> connectsToPin;
        // Version 2 (REGFILTERPINS2)
        DWORD flags = 0;
        UINT instances = 0;
        std::optional<CLSID> category;
        std::vector<REGPINMEDIUM> mediums;
        // Both versions
        std::vector<PinType> types;
    };

    // Limits on what a caller's REGFILTER2 may hold; a blob obeys them by
    // construction.
    static constexpr ULONG kMaxPins = 256;
    static constexpr UINT kMaxTypes = 4096;
    static constexpr UINT kMaxMediums = 4096;
    static constexpr size_t kMaxStringUnits = 4096;

    DWORD Version() const { return m_dwVersion; }
    DWORD Merit() const { return m_dwMerit; }
    void SetMerit(DWORD dwMerit) { m_dwMerit = dwMerit; }
    const std::vector<Pin>& Pins() const { return m_pins; }

    bool IsOutput(const Pin& pin) const { return m_dwVersion == 1 ? pin.output : (pin.flags & REG_PINFLAG_B_OUTPUT); }
    bool IsRendered(const Pin& pin) const {
        return m_dwVersion == 1 ? pin.rendered : (pin.flags & REG_PINFLAG_B_RENDERER);
    }

    // Copies a caller's record: E_POINTER for a NULL array with a non-zero
    // count, E_INVALIDARG for a version other than 1 and 2 or a count or
    // string beyond the limits above.
    HRESULT Set(const REGFILTER2& rf2);

    std::vector<BYTE> Encode() const;
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for corrupt bytes (see above).
    HRESULT Decode(const BYTE* pb, size_t cb);

    // The form IAMFilterData::ParseFilterData hands out: one task-memory
    // block that starts with a REGFILTER2* pointing at the REGFILTER2 that
    // follows it, with every array, GUID and string it refers to inside the
    // same block, so that one CoTaskMemFree releases all of it.
    HRESULT ToTaskMemory(BYTE** ppBlock) const;

private:
    DWORD m_dwVersion = 2;
    DWORD m_dwMerit = 0;
    std::vector<Pin> m_pins;
};
