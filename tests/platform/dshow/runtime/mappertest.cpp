/*
 * Implements the mapper fixture: SetUp creates the filter mapper and its IAMFilterData view, the
 * register helpers build REGFILTER2 records from pin descriptions and record each successful
 * registration, and TearDown unregisters those records before releasing the mapper. Matching runs
 * EnumMatchingFilters, reads each moniker's CLSID from its property bag and keeps only CLSIDs this
 * fixture registered, so other filters in the registry never change a test's answer. A filter must
 * be registered through Register for TearDown to remove it.
 */
#include "tests/platform/dshow/runtime/mappertest.h"

#include <algorithm>

namespace dshowrt {

// Only the second field and the last byte vary: TestClsid(3, 1) and TestClsid(3, 2) differ in
// their final byte alone, giving each test up to 256 identifiers.
CLSID TestClsid(WORD test, BYTE index) {
    return {0x7a0c5e10, test, 0x4d21, {0x8e, 0x3b, 0x52, 0x19, 0x00, 0x00, 0x00, index}};
}

void MapperTest::SetUp() {
    RuntimeTest::SetUp();
    ASSERT_EQ(Create(CLSID_FilterMapper2, &m_mapper), S_OK);
    ASSERT_EQ(m_mapper.As(&m_data), S_OK);
}

void MapperTest::TearDown() {
    // Unregisters from the recorded category and ignores the results; this must come before the
    // mapper is reset, and RuntimeTest::TearDown runs last so COM is uninitialised after the
    // objects are released.
    for (const Registered& r : m_registered) m_mapper->UnregisterFilter(&r.category, nullptr, r.clsid);
    m_data.Reset();
    m_mapper.Reset();
    RuntimeTest::TearDown();
}

HRESULT MapperTest::RegisterV1(REFCLSID clsid, const WCHAR* name, DWORD merit, const std::vector<PinDesc>& pins,
                               const CLSID* category) {
    // Sized before the loop so it never reallocates while regPins holds types[i].data(); those
    // REGPINTYPES also point into pins, so all of it must live until Register returns.
    std::vector<std::vector<REGPINTYPES>> types(pins.size());
    std::vector<REGFILTERPINS> regPins;
    for (size_t i = 0; i < pins.size(); i++) {
        for (const auto& type : pins[i].types) types[i].push_back({&type.first, &type.second});
        regPins.push_back({pins[i].name, pins[i].rendered, pins[i].output, FALSE, FALSE, &CLSID_NULL, nullptr,
                           UINT(types[i].size()), types[i].data()});
    }
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = merit;
    rf2.cPins = ULONG(regPins.size());
    rf2.rgPins = regPins.data();
    return Register(clsid, name, rf2, category);
}

HRESULT MapperTest::Register(REFCLSID clsid, const WCHAR* name, const REGFILTER2& rf2, const CLSID* category) {
    HRESULT hr = m_mapper->RegisterFilter(clsid, name, nullptr, category, nullptr, &rf2);
    // A NULL category is recorded as the legacy filter category, so TearDown unregisters from
    // where RegisterFilter put the filter; failed registrations are never recorded.
    if (SUCCEEDED(hr)) m_registered.push_back({clsid, category ? *category : CLSID_LegacyAmFilterCategory});
    return hr;
}

CLSID MapperTest::MonikerClsid(IMoniker* pMoniker) {
    CLSID clsid = GUID_NULL;
    ComPtr<IPropertyBag> bag;
    // A failed bind or read, or a value that is not a string, yields GUID_NULL.
    if (FAILED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) return clsid;
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(bag->Read(u"CLSID", &value, nullptr)) && value.vt == VT_BSTR) {
        CLSIDFromString(value.bstrVal, &clsid);
    }
    VariantClear(&value);
    return clsid;
}

std::vector<CLSID> MapperTest::Matching(const Query& q) {
    std::vector<CLSID> result;
    ComPtr<IEnumMoniker> filters;
    // Types go in pairs, so a trailing unpaired GUID is dropped; an empty list passes a null
    // array.
    HRESULT hr = m_mapper->EnumMatchingFilters(
        filters.Out(), 0, q.exact, q.merit, q.inNeeded, DWORD(q.inTypes.size() / 2),
        q.inTypes.empty() ? nullptr : q.inTypes.data(), q.medIn, q.catIn, q.render, q.outNeeded,
        DWORD(q.outTypes.size() / 2), q.outTypes.empty() ? nullptr : q.outTypes.data(), q.medOut, q.catOut);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return result;
    // Bounded: the registry of this program holds a few dozen filters.
    for (int i = 0; i < 1000; i++) {
        ComPtr<IMoniker> moniker;
        if (filters->Next(1, moniker.Out(), nullptr) != S_OK) break;
        const CLSID clsid = MonikerClsid(moniker.Get());
        const bool ours = std::any_of(m_registered.begin(), m_registered.end(),
                                      [&](const Registered& r) { return r.clsid == clsid; });
        if (ours) result.push_back(clsid);
    }
    return result;
}

}  // namespace dshowrt
