#include "platform/dshow/runtime/filterquery.h"

namespace {

bool HasRequirements(const CFilterQuery::Side& side) {
    return side.bNeeded || side.cTypes || side.pMedium || side.pCategory || side.bRender;
}

bool SameMedium(const REGPINMEDIUM& a, const REGPINMEDIUM& b) {
    return a.clsMedium == b.clsMedium && a.dw1 == b.dw1 && a.dw2 == b.dw2;
}

}  // namespace

bool CFilterQuery::Matches(const CFilterData& filter) const {
    return SideMatches(filter, m_input, false) && SideMatches(filter, m_output, true);
}

bool CFilterQuery::SideMatches(const CFilterData& filter, const Side& side, bool output) const {
    if (!HasRequirements(side)) return true;
    for (const CFilterData::Pin& pin : filter.Pins()) {
        if (filter.IsOutput(pin) == output && PinMatches(filter, pin, side)) return true;
    }
    return false;
}

bool CFilterQuery::PinMatches(const CFilterData& filter, const CFilterData::Pin& pin, const Side& side) const {
    if (side.bRender && !filter.IsRendered(pin)) return false;

    if (side.cTypes) {
        bool found = false;
        for (const CFilterData::PinType& type : pin.types) {
            for (DWORD i = 0; i < side.cTypes && !found; i++) {
                found = GuidMatches(type.major, side.pTypes[2 * i]) && GuidMatches(type.minor, side.pTypes[2 * i + 1]);
            }
            if (found) break;
        }
        if (!found) return false;
    }

    if (side.pMedium) {
        bool found = pin.mediums.empty() && !m_bExactMatch;
        for (const REGPINMEDIUM& medium : pin.mediums) found = found || SameMedium(medium, *side.pMedium);
        if (!found) return false;
    }

    if (side.pCategory) {
        if (pin.category ? *pin.category != *side.pCategory : m_bExactMatch) return false;
    }
    return true;
}

bool CFilterQuery::GuidMatches(const GUID& registered, const GUID& requested) const {
    if (requested == GUID_NULL) return true;
    if (registered == GUID_NULL) return !m_bExactMatch;
    return registered == requested;
}
