// CFilterQuery: the pin requirements of IFilterMapper2::EnumMatchingFilters,
// tested against a filter's registration record.
//
// A side (input or output) has requirements when its "needed" flag is set or
// when any of its types, medium or pin category is given (and, for the input
// side, when bRender is set). A filter meets them when one of its pins of
// that direction meets all of them at once:
//   - types: one registered type matches one requested (major, subtype)
//     pair; no requested pairs match any pin;
//   - medium: the pin registered that medium;
//   - pin category: the pin registered that category;
//   - bRender (input only): the pin is registered as rendered.
// GUID_NULL in a requested type matches anything. GUID_NULL in a registered
// type, and a pin registered without mediums or without a category, match
// anything too, unless bExactMatch is set.
#pragma once

#include "platform/dshow/runtime/filterdata.h"

class CFilterQuery {
public:
    struct Side {
        BOOL bNeeded = FALSE;
        DWORD cTypes = 0;
        const GUID* pTypes = nullptr;  // cTypes (major, subtype) pairs
        const REGPINMEDIUM* pMedium = nullptr;
        const CLSID* pCategory = nullptr;
        BOOL bRender = FALSE;
    };

    CFilterQuery(BOOL bExactMatch, const Side& input, const Side& output)
        : m_bExactMatch(bExactMatch), m_input(input), m_output(output) {}

    bool Matches(const CFilterData& filter) const;

private:
    bool SideMatches(const CFilterData& filter, const Side& side, bool output) const;
    bool PinMatches(const CFilterData& filter, const CFilterData::Pin& pin, const Side& side) const;
    bool GuidMatches(const GUID& registered, const GUID& requested) const;

    BOOL m_bExactMatch;
    Side m_input;
    Side m_output;
};
