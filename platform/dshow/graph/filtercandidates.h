// The registered filters that may take a stream, as the filter mapper lists
// them for the stream's media types: filters above MERIT_DO_NOT_USE with an
// input pin for one of the types, highest merit first (the order
// IFilterMapper2::EnumMatchingFilters documents). Nothing is cached: every
// query reads the registry again, so a changed merit counts at once.
#pragma once

#include <string>
#include <vector>

#include "strmif.h"

class CFilterCandidates {
public:
    struct Candidate {
        CLSID clsid;
        std::u16string name;
        IMoniker* pMoniker;
    };

    CFilterCandidates() = default;
    ~CFilterCandidates();
    CFilterCandidates(const CFilterCandidates&) = delete;
    CFilterCandidates& operator=(const CFilterCandidates&) = delete;

    // typePairs: (major type, subtype) pairs; empty matches any type.
    // bOutputNeeded asks only for filters that have an output pin.
    HRESULT Find(const std::vector<GUID>& typePairs, bool bOutputNeeded);

    size_t size() const { return m_candidates.size(); }
    const Candidate& operator[](size_t i) const { return m_candidates[i]; }

    // A new instance of candidate i.
    HRESULT Create(size_t i, IBaseFilter** ppFilter) const;

private:
    void Clear();

    std::vector<Candidate> m_candidates;
};
