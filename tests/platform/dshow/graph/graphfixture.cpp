/*
 * Sets up the graph tests once per process: runs the registration of every build component in a
 * child process, requires the graph manager's class, installs the fake mapper only when no mapper
 * class is registered, registers the test filter factories and enters each nonzero merit in the
 * mapper. Each test then gets a new graph manager from COM and a cleared action log. Add creates
 * test filters through their factories and keeps a reference to each, while ClassesInGraph and
 * FiltersOf read back what the graph holds; DescOf maps a class identifier to its description for
 * every helper.
 */
#include "tests/platform/dshow/graph/graphfixture.h"

#include "tests/support/childprocess.h"
#include "tests/platform/dshow/graph/fakemapper.h"
#include "kernel.h"
#include "registry.h"
#include "uuids.h"

namespace graphtest {

const CLSID CLSID_Src = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x01}};
const CLSID CLSID_SinkA = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x02}};
const CLSID CLSID_SinkB = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x03}};
const CLSID CLSID_TransHigh = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x04}};
const CLSID CLSID_TransLow = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x05}};
const CLSID CLSID_TransDead = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x06}};
const CLSID CLSID_TransNever = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x07}};
const CLSID CLSID_SrcD = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x08}};
const CLSID CLSID_Splitter = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x09}};
const CLSID CLSID_FileSrcExt = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x0a}};
const CLSID CLSID_FileSrcBytes = {0x3b9e7c10, 0x2f4d, 0x4a6b, {0x8c, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0x0b}};

namespace {

const PinDesc InA{false, &MEDIATYPE_Stream, &SUBTYPE_A};
const PinDesc InB{false, &MEDIATYPE_Video, &SUBTYPE_B};
const PinDesc InD{false, &MEDIATYPE_Stream, &SUBTYPE_D};
const PinDesc OutA{true, &MEDIATYPE_Stream, &SUBTYPE_A};
const PinDesc OutB{true, &MEDIATYPE_Video, &SUBTYPE_B};
const PinDesc OutC{true, &MEDIATYPE_Video, &SUBTYPE_C};
const PinDesc OutD{true, &MEDIATYPE_Stream, &SUBTYPE_D};

// Merit 0: not registered in the mapper (added by the tests themselves).
const std::vector<FilterDesc>& Descs() {
    // Built once on first call and shared, so DescOf can hand out references into it. TransLow has
    // the same A-to-B pins as TransHigh with a merit 0x100000 lower; Splitter's two OutB pins
    // appear only after its input connects.
    static const std::vector<FilterDesc> descs = {
        {CLSID_Src, u"Src", 0, Kind::Plain, {OutA}},
        {CLSID_SinkA, u"SinkA", 0, Kind::Plain, {InA}},
        {CLSID_SinkB, u"SinkB", MERIT_NORMAL, Kind::Plain, {InB}},
        {CLSID_TransHigh, u"TransHigh", MERIT_NORMAL, Kind::Plain, {InA, OutB}},
        {CLSID_TransLow, u"TransLow", MERIT_NORMAL - 0x100000, Kind::Plain, {InA, OutB}},
        {CLSID_TransDead, u"TransDead", MERIT_PREFERRED, Kind::Plain, {InA, OutC}},
        {CLSID_TransNever, u"TransNever", MERIT_DO_NOT_USE, Kind::Plain, {InA, OutB}},
        {CLSID_SrcD, u"SrcD", 0, Kind::Plain, {OutD}},
        {CLSID_Splitter, u"Splitter", MERIT_NORMAL, Kind::Splitter, {InD, OutB, OutB}},
        {CLSID_FileSrcExt, u"FileSrcExt", 0, Kind::FileSource, {OutA}},
        {CLSID_FileSrcBytes, u"FileSrcBytes", 0, Kind::FileSource, {OutA}},
    };
    return descs;
}

// True when HKCR\CLSID\{guid}\InprocServer32 opens for reading, that is when an in-process server
// is registered for the class; the key is closed at once.
bool ClassRegistered(REFCLSID clsid) {
    // 38 characters of a braced GUID string plus the terminator.
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    HKEY hkey = nullptr;
    const std::string key = "CLSID\\" + vorn::Utf16ToUtf8(text) + "\\InprocServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

// Created once by SetUpTestSuite and kept for the process, so the factories stay registered across
// suites.
std::unique_ptr<TestClasses> g_classes;
// Stays null when the platform mapper class is registered.
std::unique_ptr<FakeMapperClass> g_fakeMapper;

}  // namespace

const FilterDesc& DescOf(REFCLSID clsid) {
    for (const FilterDesc& desc : Descs()) {
        if (desc.clsid == clsid) return desc;
    }
    // An unknown identifier fails the test without stopping it and falls back to the first
    // description, so the caller still gets a valid reference.
    ADD_FAILURE() << "no test filter description";
    return Descs().front();
}

void GraphTest::SetUpTestSuite() {
    if (g_classes) return;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Every component of the build, as a user registers them; the graph
    // manager must be among them.
    vorn::test::RunChild({VORN_REGSVR, "--all"}, 120);
    ASSERT_TRUE(ClassRegistered(CLSID_FilterGraph)) << "the graph manager did not register";
    // Must come before the merit loop, since SetMerit creates the mapper by this class identifier.
    if (!ClassRegistered(CLSID_FilterMapper2)) g_fakeMapper = std::make_unique<FakeMapperClass>();
    g_classes = std::make_unique<TestClasses>(Descs());
    for (const FilterDesc& desc : Descs()) {
        // Merit 0 descriptions are skipped here; tests register those themselves.
        if (desc.merit) SetMerit(desc.clsid, desc.merit);
    }
}

void GraphTest::TearDownTestSuite() {}

void GraphTest::SetMerit(REFCLSID clsid, DWORD merit) {
    const FilterDesc& desc = DescOf(clsid);
    std::vector<REGPINTYPES> types;
    // Every type is collected before any pin points into the vector, so no later push_back can
    // move them.
    for (const PinDesc& pin : desc.pins) types.push_back({pin.major, pin.subtype});
    std::vector<REGFILTERPINS> pins;
    for (size_t i = 0; i < desc.pins.size(); ++i) {
        // Each pin lists exactly one media type, &types[i], and is named only Output or Input.
        pins.push_back({desc.pins[i].output ? u"Output" : u"Input", FALSE, desc.pins[i].output ? TRUE : FALSE, FALSE,
                        FALSE, &CLSID_NULL, u"", 1, &types[i]});
    }
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = merit;
    rf2.cPins = static_cast<ULONG>(pins.size());
    rf2.rgPins = pins.data();
    CComPtr<IFilterMapper2> pMapper;
    // A failing ASSERT_ returns from this helper only; the calling test goes on.
    ASSERT_EQ(pMapper.CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(pMapper->RegisterFilter(clsid, desc.name, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &rf2), S_OK);
}

void GraphTest::SetUp() {
    ASSERT_TRUE(g_classes);
    // Clearing here keeps each test's log to its own filters' actions.
    ActionLog::Clear();
    ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER), S_OK);
}

void GraphTest::TearDown() {
    // The fixture's references go first, then the graph, so the next SetUp starts from a new
    // graph.
    m_added.clear();
    m_graph.Release();
}

TestFilter* GraphTest::Add(REFCLSID clsid) {
    CComPtr<IBaseFilter> pFilter;
    // EXPECT_ rather than ASSERT_, because this function returns a value.
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)),
        S_OK);
    if (!pFilter) return nullptr;
    EXPECT_TRUE(SUCCEEDED(m_graph->AddFilter(pFilter, DescOf(clsid).name)));
    // This reference keeps the returned raw pointer valid for the test even if the graph drops the
    // filter.
    m_added.push_back(pFilter);
    // The factories registered for the test class identifiers create TestFilter objects, so this
    // IBaseFilter is one.
    return static_cast<TestFilter*>(pFilter.p);
}

// Borrowed pointer, null when n is out of range.
IPin* GraphTest::PinOf(TestFilter* pFilter, int n) { return pFilter->GetPin(n); }

std::vector<CLSID> GraphTest::ClassesInGraph() {
    std::vector<CLSID> classes;
    CComPtr<IEnumFilters> pEnum;
    if (FAILED(m_graph->EnumFilters(&pEnum))) return classes;
    IBaseFilter* pFilter = nullptr;
    while (pEnum->Next(1, &pFilter, nullptr) == S_OK) {
        CLSID clsid = GUID_NULL;
        pFilter->GetClassID(&clsid);
        classes.push_back(clsid);
        // Next hands out a referenced filter; it is released once its class is read.
        pFilter->Release();
    }
    return classes;
}

std::vector<TestFilter*> GraphTest::FiltersOf(REFCLSID clsid) {
    std::vector<TestFilter*> filters;
    CComPtr<IEnumFilters> pEnum;
    if (FAILED(m_graph->EnumFilters(&pEnum))) return filters;
    IBaseFilter* pFilter = nullptr;
    while (pEnum->Next(1, &pFilter, nullptr) == S_OK) {
        CLSID c = GUID_NULL;
        pFilter->GetClassID(&c);
        if (c == clsid) filters.push_back(static_cast<TestFilter*>(pFilter));
        // Released as in ClassesInGraph, so the returned pointers hold no reference and rely on
        // the graph or m_added keeping each filter alive.
        pFilter->Release();
    }
    return filters;
}

}  // namespace graphtest
