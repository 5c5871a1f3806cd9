// A fixture for the filter mapper's tests: a mapper, filters registered
// from short pin descriptions (and unregistered after the test), and
// EnumMatchingFilters answered as the list of this test's filters in the
// order the mapper gave them.
#pragma once

#include <utility>
#include <vector>

#include "tests/platform/dshow/runtime/rtsupport.h"

namespace dshowrt {

struct PinDesc {
    const WCHAR* name;
    bool output;
    bool rendered;
    std::vector<std::pair<GUID, GUID>> types;
};

struct Query {
    BOOL exact = FALSE;
    DWORD merit = 0;
    BOOL inNeeded = FALSE;
    std::vector<GUID> inTypes;  // major, subtype, major, subtype, ...
    const REGPINMEDIUM* medIn = nullptr;
    const CLSID* catIn = nullptr;
    BOOL render = FALSE;
    BOOL outNeeded = FALSE;
    std::vector<GUID> outTypes;
    const REGPINMEDIUM* medOut = nullptr;
    const CLSID* catOut = nullptr;
};

// A class identifier of this program's test filters: one block per test.
CLSID TestClsid(WORD test, BYTE index);

class MapperTest : public RuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a version 1 record into the category (the filter category
    // when NULL) and remembers it for the tear-down.
    HRESULT RegisterV1(REFCLSID clsid, const WCHAR* name, DWORD merit, const std::vector<PinDesc>& pins,
                       const CLSID* category = nullptr);
    HRESULT Register(REFCLSID clsid, const WCHAR* name, const REGFILTER2& rf2, const CLSID* category = nullptr);
    // The filters of this test that EnumMatchingFilters lists, in its order.
    std::vector<CLSID> Matching(const Query& query);
    // The CLSID value of a moniker's property bag.
    static CLSID MonikerClsid(IMoniker* pMoniker);

    ComPtr<IFilterMapper2> m_mapper;
    ComPtr<IAMFilterData> m_data;

private:
    struct Registered {
        CLSID clsid;
        CLSID category;
    };
    std::vector<Registered> m_registered;
};

}  // namespace dshowrt
