// Building graphs: membership and names, direct connections, connections
// and rendering through registered filters chosen by merit, a filter that
// calls back into the graph while it connects, and RenderFile's choice of
// source.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "tests/platform/dshow/graph/graphfixture.h"
#include "kernel.h"
#include "platform/dshow/graph/pinlist.h"
#include "registry.h"
#include "tests/support/testsupport.h"
#include "uuids.h"

namespace graphtest {
namespace {

// A graph call that deadlocks would hang the whole test program; it ends it
// with a message instead.
HRESULT CallWithin(const std::function<HRESULT()>& call, int seconds = 20) {
    // Runs the call on its own thread, which joins the multithreaded apartment for the call's
    // duration.
    auto result = std::async(std::launch::async, [&call] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = call();
        CoUninitialize();
        return hr;
    });
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "graph call did not return within %d s: deadlock\n", seconds);
        // _Exit skips destructors; a normal return would block in the future's destructor on the
        // stuck thread.
        std::_Exit(1);
    }
    return result.get();
}

std::u16string NameOf(IBaseFilter* pFilter) {
    FILTER_INFO info = {};
    // QueryFilterInfo adds a reference to the graph, which must be released.
    pFilter->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    return info.achName;
}

bool Connected(IPin* pPin) { return CPinList::IsConnected(pPin); }

// Counts exact matches of one whole line.
int Count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

// Repeated names get " 0001", " 0002" appended with VFW_S_DUPLICATE_NAME. Lookup by name is
// case-sensitive, and adding a filter already in the graph fails.
TEST_F(GraphTest, AddFilterGivesEachFilterAUniqueName) {
    std::vector<CComPtr<IBaseFilter>> filters(3);
    const HRESULT expected[] = {S_OK, VFW_S_DUPLICATE_NAME, VFW_S_DUPLICATE_NAME};
    const std::u16string names[] = {u"Same", u"Same 0001", u"Same 0002"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(filters[i].CoCreateInstance(CLSID_SinkA, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        EXPECT_EQ(m_graph->AddFilter(filters[i], u"Same"), expected[i]);
        EXPECT_EQ(NameOf(filters[i]), names[i]);
    }
    CComPtr<IBaseFilter> found;
    ASSERT_EQ(m_graph->FindFilterByName(u"Same 0001", &found), S_OK);
    EXPECT_EQ(found.p, filters[1].p);
    found.Release();
    EXPECT_EQ(m_graph->FindFilterByName(u"same 0001", &found), VFW_E_NOT_FOUND);
    EXPECT_TRUE(FAILED(m_graph->AddFilter(filters[0], u"Again")));
    EXPECT_EQ(ClassesInGraph().size(), 3u);
}

// Removal is refused while running; after Stop, it breaks the connection at both pins, clears the
// filter's graph pointer, and a second removal finds nothing.
TEST_F(GraphTest, RemoveFilterDisconnectsBothEndsAndLeavesTheGraph) {
    TestFilter* src = Add(CLSID_Src);
    TestFilter* sink = Add(CLSID_SinkA);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(src, 0), PinOf(sink, 0), nullptr), S_OK);

    CComQIPtr<IMediaControl> control(m_graph.p);
    ASSERT_EQ(control->Run(), S_OK);
    EXPECT_EQ(m_graph->RemoveFilter(sink), VFW_E_NOT_STOPPED);
    ASSERT_EQ(control->Stop(), S_OK);

    ASSERT_EQ(m_graph->RemoveFilter(sink), S_OK);
    EXPECT_FALSE(Connected(PinOf(src, 0)));
    EXPECT_FALSE(Connected(PinOf(sink, 0)));
    FILTER_INFO info = {};
    sink->QueryFilterInfo(&info);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(ClassesInGraph(), std::vector<CLSID>{CLSID_Src});
    EXPECT_EQ(m_graph->RemoveFilter(sink), VFW_E_NOT_FOUND);
}

TEST_F(GraphTest, ConnectDirectChecksMembershipAndDirection) {
    TestFilter* src = Add(CLSID_Src);
    TestFilter* sink = Add(CLSID_SinkA);
    CComPtr<IBaseFilter> outsider;
    ASSERT_EQ(outsider.CoCreateInstance(CLSID_SinkA, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    // The outsider was created but never added, so its pin is not in the graph.
    EXPECT_EQ(m_graph->ConnectDirect(PinOf(src, 0), static_cast<TestFilter*>(outsider.p)->GetPin(0), nullptr),
              VFW_E_NOT_IN_GRAPH);
    // Pins passed in the wrong order: an input where an output belongs.
    EXPECT_EQ(m_graph->ConnectDirect(PinOf(sink, 0), PinOf(src, 0), nullptr), VFW_E_INVALID_DIRECTION);
    // Types that do not fit are refused without intermediate filters.
    TestFilter* sinkB = Add(CLSID_SinkB);
    EXPECT_TRUE(FAILED(m_graph->ConnectDirect(PinOf(src, 0), PinOf(sinkB, 0), nullptr)));
    // The refused connection added nothing to the graph, so it still has the three filters added
    // above.
    EXPECT_EQ(ClassesInGraph().size(), 3u);
}

// Merits to give the four transforms for one case, and the transform expected between the pins.
struct MeritCase {
    const char* what;
    DWORD high, low, dead, never;
    CLSID chosen;  // GUID_NULL: no connection
};

TEST_F(GraphTest, ConnectPutsTheHighestMeritFilterThatWorksBetweenThePins) {
    // TransDead always ranks first at MERIT_PREFERRED, and TransNever is always excluded. In case
    // two, NORMAL + 0x80000 lifts TransLow above TransHigh's MERIT_NORMAL.
    const MeritCase cases[] = {
        {"higher merit wins", MERIT_NORMAL, MERIT_NORMAL - 0x100000, MERIT_PREFERRED, MERIT_DO_NOT_USE,
         CLSID_TransHigh},
        {"a raised merit changes the choice", MERIT_NORMAL, MERIT_NORMAL + 0x80000, MERIT_PREFERRED, MERIT_DO_NOT_USE,
         CLSID_TransLow},
        {"do-not-use filters are never tried", MERIT_DO_NOT_USE, MERIT_DO_NOT_USE, MERIT_PREFERRED, MERIT_DO_NOT_USE,
         GUID_NULL},
    };
    for (const MeritCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetMerit(CLSID_TransHigh, c.high);
        SetMerit(CLSID_TransLow, c.low);
        SetMerit(CLSID_TransDead, c.dead);
        SetMerit(CLSID_TransNever, c.never);
        // Each case runs on a new graph, so the log counts and graph contents belong to that case
        // only.
        TearDown();
        SetUp();
        TestFilter* src = Add(CLSID_Src);
        TestFilter* sink = Add(CLSID_SinkB);
        // Connect goes through the filters' own connection code, so a deadlock there ends the
        // program instead of hanging it.
        HRESULT hr = CallWithin([&] { return m_graph->Connect(PinOf(src, 0), PinOf(sink, 0)); });
        const std::vector<std::string> log = ActionLog::Lines();
        // The dead end (highest merit, output nothing takes) was tried and
        // taken out again.
        EXPECT_EQ(Count(log, "TransDead:Created"), 1);
        EXPECT_EQ(Count(log, "TransNever:Created"), 0);
        if (c.chosen == GUID_NULL) {
            EXPECT_EQ(hr, VFW_E_CANNOT_CONNECT);
            EXPECT_EQ(ClassesInGraph(), (std::vector<CLSID>{CLSID_Src, CLSID_SinkB}));
            EXPECT_FALSE(Connected(PinOf(src, 0)));
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ClassesInGraph(), (std::vector<CLSID>{CLSID_Src, CLSID_SinkB, c.chosen}));
            EXPECT_TRUE(Connected(PinOf(src, 0)));
            EXPECT_TRUE(Connected(PinOf(sink, 0)));
        }
    }
    // Restores the merits from the filter descriptions so later tests see the usual ranking.
    for (CLSID clsid : {CLSID_TransHigh, CLSID_TransLow, CLSID_TransDead, CLSID_TransNever})
        SetMerit(clsid, DescOf(clsid).merit);
}

TEST_F(GraphTest, RenderEndsTheStreamInARendererThroughRegisteredFilters) {
    TestFilter* src = Add(CLSID_Src);
    ASSERT_EQ(CallWithin([&] { return m_graph->Render(PinOf(src, 0)); }), S_OK);
    EXPECT_EQ(ClassesInGraph(), (std::vector<CLSID>{CLSID_Src, CLSID_TransHigh, CLSID_SinkB}));
    // A pin that is already connected is not rendered again.
    EXPECT_EQ(m_graph->Render(PinOf(src, 0)), VFW_E_ALREADY_CONNECTED);

    // Nothing registered takes type D without the splitter.
    SetMerit(CLSID_Splitter, MERIT_DO_NOT_USE);
    TestFilter* srcD = Add(CLSID_SrcD);
    EXPECT_EQ(m_graph->Render(PinOf(srcD, 0)), VFW_E_CANNOT_RENDER);
    // The failed render added nothing beyond srcD: three filters from the first render plus srcD.
    EXPECT_EQ(ClassesInGraph().size(), 4u);
    // Restores the splitter's merit for later tests.
    SetMerit(CLSID_Splitter, MERIT_NORMAL);
}

// The splitter's output pins are created while its input connects, and the graph renders them
// afterwards.
TEST_F(GraphTest, AFilterMayCallTheGraphAndAddPinsWhileItsInputConnects) {
    TestFilter* srcD = Add(CLSID_SrcD);
    ASSERT_EQ(CallWithin([&] { return m_graph->Render(PinOf(srcD, 0)); }), S_OK);
    std::vector<TestFilter*> splitters = FiltersOf(CLSID_Splitter);
    ASSERT_EQ(splitters.size(), 1u);
    TestFilter* splitter = splitters[0];
    // Both outputs appeared during the connection and were rendered.
    ASSERT_EQ(splitter->GetPinCount(), 3);
    EXPECT_TRUE(Connected(splitter->GetPin(1)));
    EXPECT_TRUE(Connected(splitter->GetPin(2)));
    EXPECT_EQ(FiltersOf(CLSID_SinkB).size(), 2u);
    // Results of the graph calls the splitter made from inside its connection; every one of them
    // succeeded.
    EXPECT_EQ(splitter->m_reentrantResults, (std::vector<HRESULT>{S_OK, S_OK}));

    // Connecting again makes the splitter drop its outputs through the graph
    // from inside the connection.
    splitter->m_reentrantResults.clear();
    ASSERT_EQ(CallWithin([&] { return m_graph->Reconnect(PinOf(srcD, 0)); }), S_OK);
    // Six re-entrant calls during the reconnection, each returning S_OK.
    EXPECT_EQ(splitter->m_reentrantResults, (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_OK, S_OK, S_OK}));
    EXPECT_FALSE(Connected(splitter->GetPin(1)));
    EXPECT_FALSE(Connected(splitter->GetPin(2)));
}

// Adds registry entries that let RenderFile pick a source by extension or by check bytes.
class RenderFileTest : public GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // 39 characters hold a braced GUID string and its terminator.
        OLECHAR ext[39], stream[39], a[39];
        StringFromGUID2(CLSID_FileSrcExt, ext, 39);
        StringFromGUID2(MEDIATYPE_Stream, stream, 39);
        StringFromGUID2(SUBTYPE_A, a, 39);
        OLECHAR bytes[39];
        StringFromGUID2(CLSID_FileSrcBytes, bytes, 39);
        SetString(u"Media Type\\Extensions\\.vgx", u"Source Filter", ext);
        SetString(u"Media Type\\Extensions\\.vgx", u"Media Type", stream);
        SetString(u"Media Type\\Extensions\\.vgx", u"Subtype", a);
        // Key under Media Type named by the major type, then the subtype. Entries "0" and "1" are
        // alternative check-byte values; entry "1" has two groups, and both must match.
        const std::u16string typeKey = u"Media Type\\" + std::u16string(stream) + u"\\" + a;
        SetString(typeKey, u"0", u"0,4,,56474231");
        SetString(typeKey, u"1", u"0,2,,5a5a,-2,2,f0ff,a0bb");
        SetString(typeKey, u"Source Filter", bytes);
    }
    static void SetString(const std::u16string& key, const char16_t* name, const std::u16string& value) {
        HKEY hkey = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
            ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: (n + 1) × 2 for n UTF-16 characters.
        RegSetValueExW(hkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(hkey);
    }
    vorn::test::TempDir m_dir;
};

TEST_F(RenderFileTest, ChoosesTheSourceByExtensionThenByCheckBytes) {
    struct Case {
        const char* file;
        std::string content;
        CLSID source;
    };
    // both.vgx has content that check bytes would also match, yet the extension wins. tail.dat's
    // last two bytes, A5 BB, masked with f0ff give A0 BB, matching the second group of entry "1".
    const Case cases[] = {
        {"clip.vgx", "no signature", CLSID_FileSrcExt},
        {"both.vgx", "VGB1 the extension comes first", CLSID_FileSrcExt},
        {"clip.bin", "VGB1 signature at the start", CLSID_FileSrcBytes},
        {"tail.dat", std::string("ZZ middle \xA5\xBB", 12), CLSID_FileSrcBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Only GraphTest::SetUp runs, which renews the graph without writing the registry keys
        // again.
        TearDown();
        GraphTest::SetUp();
        const std::string path = m_dir / c.file;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // RenderFile opens it.
        std::ofstream(path, std::ios::binary) << c.content;
        const std::u16string wpath = vorn::Utf8ToUtf16(path);
        ASSERT_EQ(CallWithin([&] { return m_graph->RenderFile(wpath.c_str(), nullptr); }), S_OK);
        EXPECT_EQ(ClassesInGraph(), (std::vector<CLSID>{c.source, CLSID_TransHigh, CLSID_SinkB}));
        std::vector<TestFilter*> sources = FiltersOf(c.source);
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0]->LoadedFile(), wpath);
        // The source was loaded with the subtype from the registry entry that chose it.
        EXPECT_EQ(sources[0]->LoadedSubtype(), SUBTYPE_A);
    }
}

TEST_F(RenderFileTest, LeavesNothingBehindWhenTheFileCannotBeRendered) {
    // The tail pattern needs both of its groups; only one matches here.
    for (const char* content : {"unknown bytes", "ZZ but the end differs"}) {
        SCOPED_TRACE(content);
        const std::string path = m_dir / "other.dat";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        const std::u16string wpath = vorn::Utf8ToUtf16(path);
        EXPECT_TRUE(FAILED(CallWithin([&] { return m_graph->RenderFile(wpath.c_str(), nullptr); })));
        // A failed RenderFile removes the source it had added.
        EXPECT_TRUE(ClassesInGraph().empty());
    }
    // An empty file name is refused outright.
    EXPECT_EQ(m_graph->RenderFile(u"", nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace graphtest
