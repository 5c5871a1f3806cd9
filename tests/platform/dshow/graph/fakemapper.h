// A filter mapper for the graph tests while the platform's own is not
// registered: IFilterMapper2 over registrations kept in memory, with the
// documented matching of EnumMatchingFilters (merit at least the minimum,
// an input pin for one of the types with GUID_NULL matching anything, an
// output pin when asked, highest merit first). Its monikers create filters
// with CoCreateInstance and answer "CLSID" and "FriendlyName" from their
// property bags.
#pragma once

#include "strmif.h"

namespace graphtest {

// Registers the fake as CLSID_FilterMapper2 in this process; revoked by
// the destructor.
class FakeMapperClass {
public:
    FakeMapperClass();
    ~FakeMapperClass();
    FakeMapperClass(const FakeMapperClass&) = delete;
    FakeMapperClass& operator=(const FakeMapperClass&) = delete;

private:
    DWORD m_cookie = 0;
};

}  // namespace graphtest
