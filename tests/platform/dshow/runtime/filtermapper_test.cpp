// The filter mapper: registration in the registry, EnumMatchingFilters'
// merit order and pin matching, and the FilterData format through
// IAMFilterData.
#include <cstring>
#include <string>

#include "tests/platform/dshow/runtime/mappertest.h"
#include "registry.h"

namespace {

using namespace dshowrt;

// Test GUIDs that differ only in their last byte. They stand for subtypes, pin categories and a
// medium, so no registered filter's real types can match them by chance.
const GUID kSubA = {0x2f4a6b01, 0x0c1d, 0x4e5f, {0x8a, 0x9b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01}};
const GUID kSubB = {0x2f4a6b01, 0x0c1d, 0x4e5f, {0x8a, 0x9b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02}};
const GUID kPinCategory = {0x2f4a6b01, 0x0c1d, 0x4e5f, {0x8a, 0x9b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x03}};
const GUID kOtherPinCategory = {0x2f4a6b01, 0x0c1d, 0x4e5f, {0x8a, 0x9b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x04}};
// kOtherMedium shares kMedium's medium GUID and first number and differs only in dw2. The
// exact-medium and round-trip checks therefore show that all three fields are compared and kept,
// not just the GUID.
const REGPINMEDIUM kMedium = {{0x2f4a6b01, 0x0c1d, 0x4e5f, {0x8a, 0x9b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x05}}, 7, 9};
const REGPINMEDIUM kOtherMedium = {kMedium.clsMedium, 7, 10};

// Every malformed block in the corruption test must give this result, whatever part of it is
// wrong.
const HRESULT kCorrupt = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// One input pin named "In" taking MEDIATYPE_Stream with the given subtype. Registering several
// filters with it makes a query on that pair find all of them, so only merit and category decide
// what is listed.
std::vector<PinDesc> StreamInput(const GUID& subtype) { return {{u"In", false, false, {{MEDIATYPE_Stream, subtype}}}}; }

// The bytes of a version 1 record with one pin "In" (many) taking
// MEDIATYPE_Stream with a NULL subtype pointer, merit 0x600001: worked out
// by hand from the documented format.
const BYTE kWorkedExample[] = {
    'V',  'F',  'D',  'T',  0x01, 0x00, 0x00, 0x00,  // magic, format 1, reserved
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x60, 0x00,  // REGFILTER2 version 1, merit
    0x01, 0x00, 0x00, 0x00,                          // one pin
    0x28, 0x00, 0x00, 0x00,                          // many | name present
    0x02, 0x00, 0x00, 0x00, 'I',  0x00, 'n',  0x00,  // "In"
    0x01, 0x00, 0x00, 0x00,                          // one type
    0x83, 0xEB, 0x36, 0xE4, 0x4F, 0x52, 0xCE, 0x11, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Builds the version 1 REGFILTER2 that kWorkedExample encodes. The record only points at the pin
// and type, so the caller owns their storage and must keep both alive while the record is used.
// The null minor type pointer is what the bytes encode as an all-zero subtype.
REGFILTER2 WorkedExampleRecord(REGFILTERPINS* pin, REGPINTYPES* type) {
    *type = {&MEDIATYPE_Stream, nullptr};
    *pin = {u"In", FALSE, FALSE, FALSE, TRUE, nullptr, nullptr, 1, type};
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = 0x600001;
    rf2.cPins = 1;
    rf2.rgPins = pin;
    return rf2;
}

// The REGFILTER2 that a ParseFilterData block starts with a pointer to.
const REGFILTER2* Record(const BYTE* block) { return *reinterpret_cast<REGFILTER2* const*>(block); }

// The tests use m_mapper, m_data and the helpers RegisterV1, Register, Matching, TestClsid and
// MonikerClsid, all inherited from MapperTest.
class FilterMapper : public MapperTest {};

// The filters are registered out of merit order, so the result's order can only come from sorting
// by merit, highest first.
TEST_F(FilterMapper, EnumMatchingFiltersListsByMeritAboveTheThreshold) {
    const CLSID normal = TestClsid(1, 1), preferred = TestClsid(1, 2), unlikely = TestClsid(1, 3),
                doNotUse = TestClsid(1, 4);
    ASSERT_EQ(RegisterV1(normal, u"normal", MERIT_NORMAL, StreamInput(kSubA)), S_OK);
    ASSERT_EQ(RegisterV1(unlikely, u"unlikely", MERIT_UNLIKELY, StreamInput(kSubA)), S_OK);
    ASSERT_EQ(RegisterV1(preferred, u"preferred", MERIT_PREFERRED, StreamInput(kSubA)), S_OK);
    ASSERT_EQ(RegisterV1(doNotUse, u"do not use", MERIT_DO_NOT_USE, StreamInput(kSubA)), S_OK);

    Query q;
    q.inNeeded = TRUE;
    q.inTypes = {MEDIATYPE_Stream, kSubA};
    // One above MERIT_DO_NOT_USE, so only the do-not-use filter falls below the threshold.
    q.merit = MERIT_DO_NOT_USE + 1;
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{preferred, normal, unlikely}));
    q.merit = 0;
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{preferred, normal, unlikely, doNotUse}));
    // A threshold equal to a filter's merit still lists it, so the comparison is "at least", not
    // "above".
    q.merit = MERIT_NORMAL;
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{preferred, normal}));
}

// Proves the mapper reads the merit from the registry on each enumeration rather than from
// anything kept at registration.
TEST_F(FilterMapper, AMeritChangedInTheRegistryChangesTheOrder) {
    const CLSID first = TestClsid(2, 1), second = TestClsid(2, 2);
    ASSERT_EQ(RegisterV1(first, u"first", MERIT_NORMAL + 1, StreamInput(kSubA)), S_OK);
    ASSERT_EQ(RegisterV1(second, u"second", MERIT_NORMAL, StreamInput(kSubA)), S_OK);
    Query q;
    q.inTypes = {MEDIATYPE_Stream, kSubA};
    q.merit = MERIT_DO_NOT_USE + 1;
    ASSERT_EQ(Matching(q), (std::vector<CLSID>{first, second}));

    // Rewrite the second filter's FilterData value with a higher merit, the
    // way an administrator's tool edits the registry.
    ComPtr<IMoniker> moniker;
    ComPtr<IParseDisplayName> parser;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CDeviceMoniker, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName, parser.OutVoid()),
        S_OK);
    // The instance's display name is "@device:sw:", the category GUID, a backslash and the
    // instance name. RegisterV1 names the instance after the filter's CLSID text, as the
    // corrupt-data test's registry path also shows.
    std::u16string name = u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\";
    // A braced GUID string is 38 characters plus the terminator.
    OLECHAR text[39];
    StringFromGUID2(second, text, 39);
    name += text;
    ULONG eaten = 0;
    ASSERT_EQ(parser->ParseDisplayName(nullptr, name.data(), &eaten, moniker.Out()), S_OK);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()), S_OK);
    VARIANT data;
    VariantInit(&data);
    // Asks the bag for the value as a byte array.
    data.vt = VT_ARRAY | VT_UI1;
    ASSERT_EQ(bag->Read(u"FilterData", &data, nullptr), S_OK);
    BYTE* pBytes = nullptr;
    ASSERT_EQ(SafeArrayAccessData(data.parray, reinterpret_cast<void**>(&pBytes)), S_OK);
    BYTE* block = nullptr;
    // The parsed block is allocated by ParseFilterData and does not point into the safe array,
    // which is why the array can be cleared before rf2 is used.
    ASSERT_EQ(m_data->ParseFilterData(pBytes, data.parray->rgsabound[0].cElements, &block), S_OK);
    SafeArrayUnaccessData(data.parray);
    VariantClear(&data);
    // The block starts with a pointer to its REGFILTER2, as Record reads it, but cast non-const
    // here so the merit can be edited in place.
    REGFILTER2* rf2 = *reinterpret_cast<REGFILTER2**>(block);
    rf2->dwMerit = MERIT_PREFERRED;
    BYTE* newBytes = nullptr;
    ULONG cb = 0;
    // The edited record is serialized back into a new buffer. The block it came from is freed only
    // afterwards, because rf2 points into it.
    ASSERT_EQ(m_data->CreateFilterData(rf2, &newBytes, &cb), S_OK);
    CoTaskMemFree(block);
    data.vt = VT_ARRAY | VT_UI1;
    // Lower bound 0 and cb elements, so the array holds exactly the serialized bytes.
    data.parray = SafeArrayCreateVector(VT_UI1, 0, cb);
    ASSERT_EQ(SafeArrayAccessData(data.parray, reinterpret_cast<void**>(&pBytes)), S_OK);
    std::memcpy(pBytes, newBytes, cb);
    SafeArrayUnaccessData(data.parray);
    CoTaskMemFree(newBytes);
    // Writing through the bag replaces the registry value that the next enumeration reads.
    ASSERT_EQ(bag->Write(u"FilterData", &data), S_OK);
    VariantClear(&data);

    // MERIT_PREFERRED is above MERIT_NORMAL + 1, so the rewritten filter now sorts first.
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{second, first}));
}

// What the merit tool does: parse the record, set the merit, register it
// again under the name read from the bag (or none when that read failed).
TEST_F(FilterMapper, RegisteringAParsedRecordAgainKeepsNameAndPins) {
    const CLSID filter = TestClsid(3, 1);
    ASSERT_EQ(RegisterV1(filter, u"Tool target", MERIT_NORMAL,
                         {{u"Input", false, false, {{MEDIATYPE_Stream, kSubA}}}, {u"Output", true, false, {}}}),
              S_OK);
    // Two passes on the same entry. The second parses the record the first registered, so the
    // merit rises by 3 each time: NORMAL + 3, then NORMAL + 6.
    for (const WCHAR* name : {static_cast<const WCHAR*>(u"Tool target"), static_cast<const WCHAR*>(nullptr)}) {
        SCOPED_TRACE(name ? "with the name" : "without a name");
        Query q;
        q.inTypes = {MEDIATYPE_Stream, kSubA};
        ComPtr<IEnumMoniker> filters;
        // One input type pair, no flags, merit 0 and no output, medium or category requirements.
        // The filter is found however low other registrations push it.
        ASSERT_EQ(m_mapper->EnumMatchingFilters(filters.Out(), 0, FALSE, 0, TRUE, 1, q.inTypes.data(), nullptr, nullptr,
                                                FALSE, FALSE, 0, nullptr, nullptr, nullptr),
                  S_OK);
        ComPtr<IMoniker> moniker;
        // The search is capped at 1000 entries so the loop cannot run unbounded. On a match it
        // breaks with the moniker still set.
        for (int i = 0; i < 1000 && filters->Next(1, moniker.Out(), nullptr) == S_OK; i++) {
            if (MonikerClsid(moniker.Get()) == filter) break;
        }
        ASSERT_TRUE(moniker);
        ComPtr<IPropertyBag> bag;
        ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()), S_OK);
        VARIANT data;
        VariantInit(&data);
        ASSERT_EQ(bag->Read(u"FilterData", &data, nullptr), S_OK);
        ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
        BYTE* block = nullptr;
        // Reads the array's data pointer directly instead of locking it. The element count comes
        // from the single dimension's bound.
        ASSERT_EQ(m_data->ParseFilterData(static_cast<BYTE*>(data.parray->pvData), data.parray->rgsabound[0].cElements,
                                          &block),
                  S_OK);
        VariantClear(&data);
        REGFILTER2* rf2 = *reinterpret_cast<REGFILTER2**>(block);
        rf2->dwMerit += 3;
        // No category and no instance name, yet the same bag reflects the change afterwards. This
        // re-registration lands on the entry the moniker was read from.
        EXPECT_EQ(m_mapper->RegisterFilter(filter, name, nullptr, nullptr, nullptr, rf2), S_OK);
        CoTaskMemFree(block);

        VARIANT friendly;
        VariantInit(&friendly);
        ASSERT_EQ(bag->Read(u"FriendlyName", &friendly, nullptr), S_OK);
        // A null name in the second pass leaves the stored friendly name unchanged.
        EXPECT_EQ(std::u16string(friendly.bstrVal), u"Tool target");
        VariantClear(&friendly);
        ASSERT_EQ(bag->Read(u"FilterData", &data, nullptr), S_OK);
        ASSERT_EQ(m_data->ParseFilterData(static_cast<BYTE*>(data.parray->pvData), data.parray->rgsabound[0].cElements,
                                          &block),
                  S_OK);
        VariantClear(&data);
        const REGFILTER2* again = Record(block);
        // The pin data must survive both re-registrations. Only the merit changes between passes.
        EXPECT_EQ(again->dwMerit, name ? MERIT_NORMAL + 3u : MERIT_NORMAL + 6u);
        ASSERT_EQ(again->cPins, 2u);
        EXPECT_EQ(std::u16string(again->rgPins[0].strName), u"Input");
        EXPECT_EQ(*again->rgPins[0].lpMediaType[0].clsMinorType, kSubA);
        EXPECT_EQ(std::u16string(again->rgPins[1].strName), u"Output");
        EXPECT_TRUE(again->rgPins[1].bOutput);
        CoTaskMemFree(block);
    }
}

// One query and the filters it should list, given as indexes into the test's filter vector.
struct MatchCase {
    const char* name;
    Query query;
    std::vector<int> expected;  // indexes into the filters below, in order
};

// Each filter's merit is NORMAL plus 6 down to 1 by index, so an expected answer is simply its
// indexes in ascending order.
TEST_F(FilterMapper, PinRequirementsMatchAsDocumented) {
    // Six filters with distinct merits, so that every answer has one order.
    std::vector<CLSID> f;
    for (BYTE i = 0; i < 6; i++) f.push_back(TestClsid(4, i));
    // The only filter whose input pin is marked rendered, and it registers a concrete subtype.
    ASSERT_EQ(RegisterV1(f[0], u"renderer", MERIT_NORMAL + 6,
                         {{u"In", false, true, {{MEDIATYPE_Video, MEDIASUBTYPE_RGB24}}}}),
              S_OK);
    // Registers GUID_NULL as subtype, which acts as a wildcard unless the query asks for exact
    // matching.
    ASSERT_EQ(RegisterV1(f[1], u"any video", MERIT_NORMAL + 5, {{u"In", false, false, {{MEDIATYPE_Video, GUID_NULL}}}}),
              S_OK);
    // A typeless output pin counts for "output needed" but matches no requested output type.
    ASSERT_EQ(RegisterV1(f[2], u"parser", MERIT_NORMAL + 4,
                         {{u"In", false, false, {{MEDIATYPE_Stream, kSubA}}}, {u"Out", true, false, {}}}),
              S_OK);
    // An output-only filter with a wildcard subtype. It has no input pin, so input queries never
    // list it.
    ASSERT_EQ(RegisterV1(f[3], u"source", MERIT_NORMAL + 3, {{u"Out", true, false, {{MEDIATYPE_Stream, GUID_NULL}}}}),
              S_OK);
    const REGPINTYPES pcm = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
    // Version 2 pins: an input with kMedium and kPinCategory, plus an output. The fields run
    // flags, instances, type count, types, medium count, mediums, category.
    const REGFILTERPINS2 categorized[] = {{0, 1, 1, &pcm, 1, &kMedium, &kPinCategory},
                                          {REG_PINFLAG_B_OUTPUT, 1, 1, &pcm, 0, nullptr, nullptr}};
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 2;
    rf2.dwMerit = MERIT_NORMAL + 2;
    rf2.cPins2 = 2;
    rf2.rgPins2 = categorized;
    ASSERT_EQ(Register(f[4], u"categorized", rf2), S_OK);
    // The same PCM input but with no medium or category. It shows how a pin lacking them is
    // treated by non-exact and exact queries.
    const REGFILTERPINS2 plain[] = {{0, 1, 1, &pcm, 0, nullptr, nullptr}};
    rf2.dwMerit = MERIT_NORMAL + 1;
    rf2.cPins2 = 1;
    rf2.rgPins2 = plain;
    ASSERT_EQ(Register(f[5], u"plain", rf2), S_OK);

    // The builders return modified copies, so cases compose, as in exact(withCategory(in(audio),
    // ...)).
    auto in = [](std::vector<GUID> types) {
        Query q;
        q.inTypes = std::move(types);
        return q;
    };
    auto exact = [](Query q) {
        q.exact = TRUE;
        return q;
    };
    auto render = [](Query q) {
        q.render = TRUE;
        return q;
    };
    auto withMedium = [](Query q, const REGPINMEDIUM* m) {
        q.medIn = m;
        return q;
    };
    auto withCategory = [](Query q, const CLSID* c) {
        q.catIn = c;
        return q;
    };
    Query outNeeded;
    outNeeded.outNeeded = TRUE;
    // Gives output types without setting outNeeded. The types alone restrict the match.
    Query outStream;
    outStream.outTypes = {MEDIATYPE_Stream, kSubA};
    Query inNeeded;
    inNeeded.inNeeded = TRUE;
    const std::vector<GUID> rgb = {MEDIATYPE_Video, MEDIASUBTYPE_RGB24};
    const std::vector<GUID> audio = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};

    // Category and medium cases show that an unregistered category or medium matches a request
    // only when not exact. "OutputTypesExactly" is empty because the source's subtype is a
    // registered wildcard.
    const MatchCase cases[] = {
        {"RegisteredWildcardMatches", in(rgb), {0, 1}},
        {"ExactMatchRefusesRegisteredWildcard", exact(in(rgb)), {0}},
        {"RequestedWildcardMatchesEvenExactly", exact(in({MEDIATYPE_Video, GUID_NULL})), {0, 1}},
        {"AnyOfSeveralRequestedTypes", in({MEDIATYPE_Stream, kSubB, MEDIATYPE_Stream, kSubA}), {2}},
        {"NoPinOfThatType", in({MEDIATYPE_Stream, kSubB}), {}},
        {"RenderNeedsARenderedPin", render(in(rgb)), {0}},
        {"OutputNeeded", outNeeded, {2, 3, 4}},
        {"OutputTypes", outStream, {3}},
        {"OutputTypesExactly", exact(outStream), {}},
        {"PinCategory", withCategory(in(audio), &kPinCategory), {4, 5}},
        {"PinCategoryExactly", exact(withCategory(in(audio), &kPinCategory)), {4}},
        {"OtherPinCategoryExactly", exact(withCategory(in(audio), &kOtherPinCategory)), {}},
        {"Medium", withMedium(in(audio), &kMedium), {4, 5}},
        {"MediumExactly", exact(withMedium(in(audio), &kMedium)), {4}},
        {"OtherMediumExactly", exact(withMedium(in(audio), &kOtherMedium)), {}},
        {"InputNeeded", inNeeded, {0, 1, 2, 4, 5}},
        {"NoRequirements", Query(), {0, 1, 2, 3, 4, 5}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CLSID> expected;
        // Translate indexes into CLSIDs so a failure prints the mismatching filters.
        for (int i : c.expected) expected.push_back(f[i]);
        EXPECT_EQ(Matching(c.query), expected);
    }
}

// A category created at MERIT_DO_NOT_USE hides its filters unless the threshold is lowered to 0. A
// filter filed under a category never created is not listed at all, even at MERIT_PREFERRED.
TEST_F(FilterMapper, CategoriesAtDoNotUseAreSkippedAboveThatMerit) {
    const CLSID lowCategory = TestClsid(5, 0xF1), highCategory = TestClsid(5, 0xF2), unlisted = TestClsid(5, 0xF3);
    ASSERT_EQ(m_mapper->CreateCategory(lowCategory, MERIT_DO_NOT_USE, u"low category"), S_OK);
    ASSERT_EQ(m_mapper->CreateCategory(highCategory, MERIT_NORMAL, u"high category"), S_OK);
    const CLSID inLow = TestClsid(5, 1), inHigh = TestClsid(5, 2), inUnlisted = TestClsid(5, 3);
    // The final argument files the filter under that category instead of RegisterV1's default one.
    ASSERT_EQ(RegisterV1(inLow, u"in low", MERIT_PREFERRED, StreamInput(kSubA), &lowCategory), S_OK);
    ASSERT_EQ(RegisterV1(inHigh, u"in high", MERIT_NORMAL, StreamInput(kSubA), &highCategory), S_OK);
    ASSERT_EQ(RegisterV1(inUnlisted, u"in unlisted", MERIT_PREFERRED, StreamInput(kSubA), &unlisted), S_OK);

    Query q;
    q.inTypes = {MEDIATYPE_Stream, kSubA};
    q.merit = MERIT_DO_NOT_USE + 1;
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{inHigh}));
    q.merit = 0;
    // At merit 0 the low category is included, and its filter comes first by its own higher merit.
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{inLow, inHigh}));
}

TEST_F(FilterMapper, RegisterFilterWritesTheDocumentedEntry) {
    const CLSID filter = TestClsid(6, 1);
    const CLSID category = TestClsid(6, 0xF1);
    REGFILTERPINS pin;
    REGPINTYPES type;
    const REGFILTER2 rf2 = WorkedExampleRecord(&pin, &type);
    ComPtr<IMoniker> moniker;
    // The arguments run: filter CLSID, friendly name, moniker out, category, instance name,
    // record.
    ASSERT_EQ(m_mapper->RegisterFilter(filter, u"Entry test", moniker.Out(), &category, u"my instance", &rf2), S_OK);

    LPOLESTR displayName = nullptr;
    ASSERT_EQ(moniker->GetDisplayName(nullptr, nullptr, &displayName), S_OK);
    OLECHAR categoryText[39], filterText[39];
    StringFromGUID2(category, categoryText, 39);
    StringFromGUID2(filter, filterText, 39);
    EXPECT_EQ(std::u16string(displayName), u"@device:sw:" + std::u16string(categoryText) + u"\\my instance");
    CoTaskMemFree(displayName);

    const std::u16string entry = u"CLSID\\" + std::u16string(categoryText) + u"\\Instance\\my instance";
    // RegGetValueW takes and returns sizes in bytes, so cb is reset before each read.
    WCHAR text[64];
    DWORD cb = sizeof(text);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"FriendlyName", RRF_RT_REG_SZ, nullptr, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Entry test");
    cb = sizeof(text);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"CLSID", RRF_RT_REG_SZ, nullptr, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), filterText);
    BYTE bytes[128];
    cb = sizeof(bytes);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"FilterData", RRF_RT_REG_BINARY, nullptr, bytes, &cb),
              ERROR_SUCCESS);
    // The stored FilterData must equal the worked example byte for byte, not merely parse back to
    // the same record.
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + cb),
              std::vector<BYTE>(std::begin(kWorkedExample), std::end(kWorkedExample)));
    cb = sizeof(text);
    // RegisterFilter also writes the friendly name as the default value of the filter's own class
    // key.
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (u"CLSID\\" + std::u16string(filterText)).c_str(), nullptr, RRF_RT_REG_SZ,
                           nullptr, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Entry test");

    EXPECT_EQ(m_mapper->UnregisterFilter(&category, u"my instance", filter), S_OK);
    // A second removal finds nothing and reports the missing key instead of succeeding.
    EXPECT_EQ(m_mapper->UnregisterFilter(&category, u"my instance", filter), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    HKEY hkey = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, entry.c_str(), 0, KEY_READ, &hkey), ERROR_FILE_NOT_FOUND);
    // The test removes the filter's class key itself and ignores the results.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + std::u16string(filterText)).c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (u"CLSID\\" + std::u16string(filterText)).c_str());
}

TEST_F(FilterMapper, RefusesBadArguments) {
    REGFILTERPINS pin;
    REGPINTYPES type;
    REGFILTER2 rf2 = WorkedExampleRecord(&pin, &type);
    const CLSID filter = TestClsid(7, 1);
    // A null record gives E_POINTER, before any of its fields are looked at.
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, nullptr, nullptr), E_POINTER);
    // An instance name containing a backslash would split into nested registry keys, and an empty
    // one names no key; both are refused.
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, u"a\\b", &rf2), E_INVALIDARG);
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, u"", &rf2), E_INVALIDARG);
    REGFILTER2 bad = rf2;
    bad.dwVersion = 3;
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, nullptr, &bad), E_INVALIDARG);
    bad = rf2;
    bad.rgPins = nullptr;
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, nullptr, &bad), E_POINTER);
    bad = rf2;
    // A pin count this large is refused outright, even though rgPins holds only one pin.
    bad.cPins = 100000;
    EXPECT_EQ(m_mapper->RegisterFilter(filter, u"x", nullptr, nullptr, nullptr, &bad), E_INVALIDARG);

    ComPtr<IEnumMoniker> filters;
    // Any nonzero flags argument is refused.
    EXPECT_EQ(m_mapper->EnumMatchingFilters(filters.Out(), 1, FALSE, 0, FALSE, 0, nullptr, nullptr, nullptr, FALSE,
                                            FALSE, 0, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    // One input type pair claimed with a null array.
    EXPECT_EQ(m_mapper->EnumMatchingFilters(filters.Out(), 0, FALSE, 0, TRUE, 1, nullptr, nullptr, nullptr, FALSE,
                                            FALSE, 0, nullptr, nullptr, nullptr),
              E_POINTER);
    // With nothing registered under the default category for this CLSID, removal reports the
    // missing key.
    EXPECT_EQ(m_mapper->UnregisterFilter(nullptr, nullptr, filter), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilterMapper, CreateFilterDataWritesTheWorkedExample) {
    REGFILTERPINS pin;
    REGPINTYPES type;
    REGFILTER2 rf2 = WorkedExampleRecord(&pin, &type);
    BYTE* bytes = nullptr;
    ULONG cb = 0;
    ASSERT_EQ(m_data->CreateFilterData(&rf2, &bytes, &cb), S_OK);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + cb),
              std::vector<BYTE>(std::begin(kWorkedExample), std::end(kWorkedExample)));
    CoTaskMemFree(bytes);

    BYTE* block = nullptr;
    // ParseFilterData takes a non-const pointer but only the parsed copy is examined afterwards.
    ASSERT_EQ(m_data->ParseFilterData(const_cast<BYTE*>(kWorkedExample), sizeof(kWorkedExample), &block), S_OK);
    const REGFILTER2* parsed = Record(block);
    EXPECT_EQ(parsed->dwVersion, 1u);
    EXPECT_EQ(parsed->dwMerit, 0x600001u);
    ASSERT_EQ(parsed->cPins, 1u);
    const REGFILTERPINS& p = parsed->rgPins[0];
    EXPECT_EQ(std::u16string(p.strName), u"In");
    EXPECT_FALSE(p.bRendered);
    EXPECT_FALSE(p.bOutput);
    EXPECT_FALSE(p.bZero);
    EXPECT_TRUE(p.bMany);
    EXPECT_EQ(p.clsConnectsToFilter, nullptr);
    EXPECT_EQ(p.strConnectsToPin, nullptr);
    ASSERT_EQ(p.nMediaTypes, 1u);
    EXPECT_EQ(*p.lpMediaType[0].clsMajorType, MEDIATYPE_Stream);
    // A null subtype pointer comes back as a pointer to GUID_NULL rather than as null.
    EXPECT_EQ(*p.lpMediaType[0].clsMinorType, GUID_NULL);
    CoTaskMemFree(block);
}

TEST_F(FilterMapper, FilterDataRoundTripsBothRecordVersions) {
    // Version 1 with every optional part present.
    const REGPINTYPES types1[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}, {&MEDIATYPE_Video, &MEDIASUBTYPE_UYVY}};
    // The first pin fills every optional field, including a connects-to filter and pin. The second
    // has no name and no types, so absent parts must also survive the round trip.
    const REGFILTERPINS pins1[] = {{u"Video In", TRUE, FALSE, TRUE, FALSE, &kSubA, u"Source Out", 2, types1},
                                   {nullptr, FALSE, TRUE, FALSE, TRUE, nullptr, nullptr, 0, nullptr}};
    REGFILTER2 v1 = {};
    v1.dwVersion = 1;
    v1.dwMerit = 0x12345678;
    v1.cPins = 2;
    v1.rgPins = pins1;
    BYTE* bytes = nullptr;
    ULONG cb = 0;
    ASSERT_EQ(m_data->CreateFilterData(&v1, &bytes, &cb), S_OK);
    BYTE* block = nullptr;
    ASSERT_EQ(m_data->ParseFilterData(bytes, cb, &block), S_OK);
    CoTaskMemFree(bytes);
    const REGFILTER2* r1 = Record(block);
    ASSERT_EQ(r1->dwVersion, 1u);
    EXPECT_EQ(r1->dwMerit, 0x12345678u);
    ASSERT_EQ(r1->cPins, 2u);
    EXPECT_EQ(std::u16string(r1->rgPins[0].strName), u"Video In");
    EXPECT_TRUE(r1->rgPins[0].bRendered);
    EXPECT_TRUE(r1->rgPins[0].bZero);
    ASSERT_NE(r1->rgPins[0].clsConnectsToFilter, nullptr);
    EXPECT_EQ(*r1->rgPins[0].clsConnectsToFilter, kSubA);
    EXPECT_EQ(std::u16string(r1->rgPins[0].strConnectsToPin), u"Source Out");
    ASSERT_EQ(r1->rgPins[0].nMediaTypes, 2u);
    EXPECT_EQ(*r1->rgPins[0].lpMediaType[1].clsMinorType, MEDIASUBTYPE_UYVY);
    // A pin written without a name parses back with a null name, not an empty string.
    EXPECT_EQ(r1->rgPins[1].strName, nullptr);
    EXPECT_TRUE(r1->rgPins[1].bOutput);
    EXPECT_TRUE(r1->rgPins[1].bMany);
    EXPECT_EQ(r1->rgPins[1].nMediaTypes, 0u);
    CoTaskMemFree(block);

    // Version 2 with mediums and pin categories.
    const REGPINTYPES pcm = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
    const REGPINMEDIUM mediums[] = {kMedium, kOtherMedium};
    // A renderer input with 3 instances, one type, two mediums and a category. Then an
    // output-and-zero pin with none of these.
    const REGFILTERPINS2 pins2[] = {{REG_PINFLAG_B_RENDERER, 3, 1, &pcm, 2, mediums, &kPinCategory},
                                    {REG_PINFLAG_B_OUTPUT | REG_PINFLAG_B_ZERO, 0, 0, nullptr, 0, nullptr, nullptr}};
    REGFILTER2 v2 = {};
    v2.dwVersion = 2;
    v2.dwMerit = MERIT_SW_COMPRESSOR;
    v2.cPins2 = 2;
    v2.rgPins2 = pins2;
    ASSERT_EQ(m_data->CreateFilterData(&v2, &bytes, &cb), S_OK);
    ASSERT_EQ(m_data->ParseFilterData(bytes, cb, &block), S_OK);
    CoTaskMemFree(bytes);
    const REGFILTER2* r2 = Record(block);
    ASSERT_EQ(r2->dwVersion, 2u);
    EXPECT_EQ(r2->dwMerit, DWORD(MERIT_SW_COMPRESSOR));
    ASSERT_EQ(r2->cPins2, 2u);
    const REGFILTERPINS2& p0 = r2->rgPins2[0];
    EXPECT_EQ(p0.dwFlags, DWORD(REG_PINFLAG_B_RENDERER));
    EXPECT_EQ(p0.cInstances, 3u);
    ASSERT_EQ(p0.nMediaTypes, 1u);
    EXPECT_EQ(*p0.lpMediaType[0].clsMajorType, MEDIATYPE_Audio);
    ASSERT_EQ(p0.nMediums, 2u);
    EXPECT_EQ(p0.lpMedium[1].clsMedium, kOtherMedium.clsMedium);
    // dw2 is the field that tells kOtherMedium from kMedium, so checking it proves the second
    // medium kept its own values.
    EXPECT_EQ(p0.lpMedium[1].dw2, 10u);
    ASSERT_NE(p0.clsPinCategory, nullptr);
    EXPECT_EQ(*p0.clsPinCategory, kPinCategory);
    EXPECT_EQ(r2->rgPins2[1].dwFlags, DWORD(REG_PINFLAG_B_OUTPUT | REG_PINFLAG_B_ZERO));
    EXPECT_EQ(r2->rgPins2[1].clsPinCategory, nullptr);
    EXPECT_EQ(r2->rgPins2[1].nMediums, 0u);
    CoTaskMemFree(block);
}

TEST_F(FilterMapper, CorruptFilterDataIsAnError) {
    const std::vector<BYTE> good(std::begin(kWorkedExample), std::end(kWorkedExample));
    struct Mutation {
        const char* name;
        size_t offset;
        std::vector<BYTE> bytes;
    };
    // The offsets follow the worked example's layout: magic 0, format 4, reserved 6, record
    // version 8, pin count 16, pin flags 20, name length 24, type count 32. Multi-byte values are
    // little-endian.
    const Mutation mutations[] = {
        {"Magic", 0, {'X'}},
        {"FormatVersion", 4, {0x02}},
        {"Reserved", 6, {0x01}},
        {"RecordVersion", 8, {0x03}},
        {"UnknownPinFlag", 20, {0xA8}},
        {"HugePinCount", 16, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"HugeStringLength", 24, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"HugeTypeCount", 32, {0x00, 0x00, 0x00, 0x10}},
    };
    std::vector<std::pair<std::string, std::vector<BYTE>>> corrupt;
    for (const Mutation& m : mutations) {
        std::vector<BYTE> bytes = good;
        std::copy(m.bytes.begin(), m.bytes.end(), bytes.begin() + long(m.offset));
        corrupt.emplace_back(m.name, bytes);
    }
    // A block must be consumed exactly, so one extra byte is as corrupt as one missing.
    std::vector<BYTE> longer = good;
    longer.push_back(0);
    corrupt.emplace_back("TrailingByte", longer);
    // Every strict prefix, the empty one included, must be rejected.
    for (size_t n = 0; n < good.size(); n++)
        corrupt.emplace_back("Truncated" + std::to_string(n), std::vector<BYTE>(good.begin(), good.begin() + long(n)));

    for (auto& [name, bytes] : corrupt) {
        SCOPED_TRACE(name);
        // A non-null starting value proves that failure writes null to the output rather than
        // leaving it unchanged.
        BYTE* block = reinterpret_cast<BYTE*>(1);
        // An empty vector may have a null data(), so a real pointer with length 0 checks the
        // length rather than a null argument.
        BYTE dummy = 0;
        EXPECT_EQ(m_data->ParseFilterData(bytes.empty() ? &dummy : bytes.data(), ULONG(bytes.size()), &block),
                  kCorrupt);
        EXPECT_EQ(block, nullptr);
    }
}

// The broken entry has the higher merit, so if it were listed it would come first.
TEST_F(FilterMapper, EntriesWithCorruptFilterDataArePassedOver) {
    const CLSID good = TestClsid(8, 1), broken = TestClsid(8, 2);
    ASSERT_EQ(RegisterV1(good, u"good", MERIT_NORMAL, StreamInput(kSubA)), S_OK);
    ASSERT_EQ(RegisterV1(broken, u"broken", MERIT_PREFERRED, StreamInput(kSubA)), S_OK);
    OLECHAR text[39];
    StringFromGUID2(broken, text, 39);
    const std::u16string entry = u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + std::u16string(text);
    HKEY hkey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, entry.c_str(), 0, KEY_ALL_ACCESS, &hkey), ERROR_SUCCESS);
    // A valid magic and format followed by a single byte, far too short for a record.
    const BYTE garbage[] = {'V', 'F', 'D', 'T', 1, 0, 0, 0, 1};
    ASSERT_EQ(RegSetValueExW(hkey, u"FilterData", 0, REG_BINARY, garbage, sizeof(garbage)), ERROR_SUCCESS);
    RegCloseKey(hkey);

    Query q;
    q.inTypes = {MEDIATYPE_Stream, kSubA};
    // The corrupt entry is dropped and the enumeration still succeeds with the good one.
    EXPECT_EQ(Matching(q), (std::vector<CLSID>{good}));
}

}  // namespace
