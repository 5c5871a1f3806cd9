// The live network reader in whole graphs: the components of the build
// registered into this program's prefix with vorn-regsvr, a TCP server of
// the test serving a multiplexed stream written byte by byte from the packet
// layout, and the real demultiplexer behind the reader. RenderFile finds the
// reader by the zksf protocol and the demultiplexer by its input type; a
// recording renderer, registered in this process for the test's media type,
// takes the samples. vorn-graph is run as a user runs it.
//
// The server sends the start of the stream at once (for the demultiplexer's
// set-up while it connects) and the stream proper only when the test opens
// its gate after Run; the demultiplexer's live pull starts at the newest
// stream header that had arrived at Run, the start's own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/childprocess.h"
#include "platform/atl/comptr.h"
#include "registry.h"
#include "control.h"
#include "tests/support/recordingsink.h"
#include "tests/netdmx/streambytes.h"
#include "streams.h"
#include "tests/livereader/streamserver.h"
#include "tests/support/testsupport.h"
#include "interfaces/vornids.h"
#include "vornmedia.h"

namespace livetest {
namespace {

using namespace std::chrono_literals;
using dmxtest::StreamWriter;
using vorn::test::ChildResult;
using vorn::test::ReceivedSample;
using vorn::test::RecordingSink;
using vorn::test::RunChild;

// The test's elementary stream type, rendered by the recording renderer.
const GUID kTestSubtype = {0x1c5e7a90, 0x3d42, 0x4b6f, {0x9a, 0x10, 0x52, 0xe8, 0x7b, 0x03, 0xc4, 0x6d}};
const CLSID CLSID_LiveTestRenderer = {0x5a0d3e21, 0x8b7c, 0x4f19, {0xa3, 0x64, 0x0e, 0x9d, 0x21, 0x7f, 0xb8, 0x52}};

constexpr int kSamples = 12;
constexpr int64_t kFirstStart = 10000000;
constexpr int64_t kDuration = 400000;

Bytes SampleBytes(int n) { return dmxtest::SampleData(0, n, 200 + static_cast<size_t>(n) * 13); }

// The start of the stream: what the demultiplexer reads while it connects.
void WriteStart(StreamWriter& w) {
    w.Header(1, 0).Descriptor(0, MEDIATYPE_Video, kTestSubtype, 4096);
    w.Sample(0, dmxtest::kSync | dmxtest::kTimes, 0, kDuration, SampleBytes(99));
}

// One group: a stream header, the descriptor and kSamples samples. With
// garbage, bytes that are no packet stand between the descriptor and the
// first sample.
void WriteGroup(StreamWriter& w, int64_t offset = 0, const Bytes& garbage = {}) {
    w.Header(1, 0).Descriptor(0, MEDIATYPE_Video, kTestSubtype, 4096);
    if (!garbage.empty()) w.Raw(garbage);
    for (int n = 0; n < kSamples; ++n) {
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, offset + kFirstStart + n * kDuration, kDuration, SampleBytes(n));
    }
}

const Bytes kGarbage = {'n', 'o', ' ', 'p', 'a', 'c', 'k', 'e', 't', 'Z', 'K', 'S', 'F', 0x00, 0x07, 0xFF, 'Z', 'K'};

// Makes recording sinks for the graph manager and keeps them for the test.
class RendererFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (pOuter) return CLASS_E_NOAGGREGATION;
        CComPtr<RecordingSink> sink;
        sink.Attach(new RecordingSink());
        sink.p->AddRef();
        HRESULT hr = sink->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_made.push_back(sink);
        }
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    std::vector<CComPtr<RecordingSink>> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_made);
    }

private:
    // Guards m_made; taken on the graph's thread inside CreateInstance.
    std::mutex m_mutex;
    std::vector<CComPtr<RecordingSink>> m_made;
};

RendererFactory g_factory;

class LiveGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOW_RUNTIME,
                                        VORN_GRAPH_COMPONENT, VORN_NETDMX_COMPONENT, VORN_LIVEREADER_COMPONENT});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CoRegisterClassObject(CLSID_LiveTestRenderer, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &m_cookie),
                  S_OK);
        CComPtr<IFilterMapper2> mapper;
        ASSERT_EQ(mapper.CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        static const REGPINTYPES kTypes[] = {{&MEDIATYPE_Video, &kTestSubtype}};
        static const REGFILTERPINS2 kPins[] = {{REG_PINFLAG_B_RENDERER, 1, 1, kTypes, 0, nullptr, nullptr}};
        REGFILTER2 filter = {};
        filter.dwVersion = 2;
        filter.dwMerit = MERIT_NORMAL;
        filter.cPins2 = 1;
        filter.rgPins2 = kPins;
        ASSERT_EQ(mapper->RegisterFilter(CLSID_LiveTestRenderer, u"Live Test Renderer", nullptr,
                                         &CLSID_LegacyAmFilterCategory, nullptr, &filter),
                  S_OK);
    }
    void TearDown() override {
        g_factory.Take();
        CoRevokeClassObject(m_cookie);
        CoUninitialize();
    }

    DWORD m_cookie = 0;
};

// --- registration ---------------------------------------------------------------

std::u16string Braced(REFGUID guid) {
    OLECHAR text[39] = {};
    StringFromGUID2(guid, text, 39);
    return text;
}

std::u16string RegString(const std::u16string& key, const char16_t* value) {
    WCHAR text[256] = {};
    DWORD cb = sizeof(text);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &cb) != ERROR_SUCCESS) {
        return {};
    }
    return text;
}

TEST_F(LiveGraph, RegistrationMakesItTheZksfSourceAndUnregistrationUndoesIt) {
    const std::u16string instance =
        u"CLSID\\" + Braced(CLSID_LegacyAmFilterCategory) + u"\\Instance\\" + Braced(CLSID_LiveNetworkReader);
    auto registered = [&] {
        return RegString(u"zksf", u"Source Filter") == Braced(CLSID_LiveNetworkReader) &&
               RegString(instance, u"FriendlyName") == u"Live Network Reader";
    };
    EXPECT_TRUE(registered());
    CComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(LIBID_VornLiveReaderLib, 1, 0, 0, &lib), S_OK);

    ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), "-u", VORN_LIVEREADER_COMPONENT});
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_EQ(RegString(u"zksf", u"Source Filter"), u"");
    EXPECT_EQ(RegString(instance, u"FriendlyName"), u"");
    CComPtr<IBaseFilter> filter;
    EXPECT_EQ(filter.CoCreateInstance(CLSID_LiveNetworkReader, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);

    r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_LIVEREADER_COMPONENT});
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_TRUE(registered());
}

TEST_F(LiveGraph, RegisterAllFindsTheReader) {
    vorn::test::TempDir prefix;
    const ChildResult r = RunChild({VORN_REGSVR, "--prefix", prefix.path(), "--all"}, 120);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find("/vornlivereader.so\n"), std::string::npos) << r.output;
}

// --- RenderFile and a run -----------------------------------------------------

struct RunCase {
    const char* name;
    bool garbage;  // bytes that are no packet before and inside the stream
    bool cutLast;  // the connection ends inside the last sample packet
    bool reset;    // ... with a reset rather than a close
};

const RunCase kRunCases[] = {
    {"clean", false, false, false},
    {"garbage_between_packets", true, false, false},
    {"closed_inside_a_packet", false, true, false},
    {"reset_inside_a_packet", false, true, true},
};

class LiveGraphRuns : public LiveGraph, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LiveGraphRuns, RenderFileDeliversTheStreamUpToItsEnd) {
    const RunCase& c = GetParam();
    StreamWriter start;
    if (c.garbage) start.Raw(kGarbage);
    WriteStart(start);
    StreamWriter group(start.nextSequence());
    if (c.garbage) group.Raw(kGarbage);
    WriteGroup(group, 0, c.garbage ? kGarbage : Bytes());
    Bytes rest = group.bytes();
    if (c.cutLast) rest.resize(rest.size() - SampleBytes(kSamples - 1).size() / 2);

    StreamServer server([&](ServerConnection& conn) {
        if (conn.Index() != 0) return;
        conn.Send(start.bytes());
        if (!conn.WaitForGate()) return;
        conn.Send(rest);
        if (c.reset) conn.Reset();
    });

    std::vector<CComPtr<RecordingSink>> sinks;
    {
        CComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        ASSERT_EQ(graph->RenderFile(server.WideUrl().c_str(), nullptr), S_OK);
        sinks = g_factory.Take();
        ASSERT_EQ(sinks.size(), 1u) << "one output, rendered by the recording renderer";
        CComQIPtr<IMediaControl> control(graph);
        const HRESULT hr = control->Run();
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        server.OpenGate();
        EXPECT_TRUE(sinks[0]->WaitForEndOfStream(30s)) << "the end of the connection ends the stream";
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(control->Stop(), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    }
    const std::vector<ReceivedSample> samples = sinks[0]->Samples();
    // The live pull starts at the newest stream header of what had arrived
    // at Run, the start's own, so the start's sample comes first.
    const int expected = c.cutLast ? kSamples - 1 : kSamples;
    ASSERT_EQ(static_cast<int>(samples.size()), expected + 1);
    EXPECT_EQ(samples[0].data, SampleBytes(99));
    EXPECT_EQ(samples[0].start, 0);
    for (int n = 0; n < expected; ++n) {
        const ReceivedSample& got = samples[(size_t)n + 1];
        EXPECT_EQ(got.data, SampleBytes(n)) << "sample " << n;
        EXPECT_EQ(got.timeResult, S_OK);
        EXPECT_EQ(got.start, kFirstStart + n * kDuration) << "sample " << n;
        EXPECT_EQ(got.stop, kFirstStart + (n + 1) * kDuration) << "sample " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LiveGraphRuns, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(LiveGraph, RenderFileFailsClearlyWithoutAStream) {
    const std::u16string closed = u"zksf://127.0.0.1:" + vorn::Utf8ToUtf16(std::to_string(ClosedPort()));
    StreamServer garbage([](ServerConnection& conn) {
        Bytes bytes;
        for (int i = 0; i < 200; ++i) bytes.insert(bytes.end(), kGarbage.begin(), kGarbage.end());
        conn.Send(bytes);
    });
    const std::u16string garbageUrl = garbage.WideUrl();
    const struct {
        const char* name;
        const char16_t* url;
        HRESULT expected;  // S_OK: any failure
    } cases[] = {
        {"closed port", closed.c_str(), HRESULT_FROM_WIN32(10061L)},  // WSAECONNREFUSED
        {"credentials in the URL", u"zksf://viewer:secret@127.0.0.1:9", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {"nothing but garbage, then the end", garbageUrl.c_str(), S_OK},
    };
    for (const auto& c : cases) {
        CComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        const auto started = std::chrono::steady_clock::now();
        const HRESULT hr = graph->RenderFile(c.url, nullptr);
        EXPECT_TRUE(FAILED(hr)) << c.name;
        if (c.expected != S_OK) {
            EXPECT_EQ(hr, c.expected) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        CComPtr<IEnumFilters> filters;
        ASSERT_EQ(graph->EnumFilters(&filters), S_OK);
        IBaseFilter* left = nullptr;
        EXPECT_EQ(filters->Next(1, &left, nullptr), S_FALSE) << c.name << ": nothing stays in the graph";
        if (left) left->Release();
    }
}

// --- vorn-graph ---------------------------------------------------------------

uint32_t Crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", v);
    return text;
}

TEST_F(LiveGraph, VornGraphRendersALiveUrlIntoDumpSinks) {
    // vorn-graph runs the graph when it has built it, which the server
    // cannot see: it sends the stream in groups, each from a stream header,
    // five a second until vorn-graph has stopped after its --seconds and
    // closed the connection.
    StreamWriter start;
    WriteStart(start);
    const uint8_t firstSequence = start.nextSequence();
    StreamServer server([&](ServerConnection& conn) {
        if (conn.Index() != 0) return;
        conn.Send(start.bytes());
        StreamWriter groups(firstSequence);
        for (int g = 0; g < 300; ++g) {
            const size_t from = groups.bytes().size();
            WriteGroup(groups, g * 10000000LL);
            if (!conn.Send(groups.bytes().data() + from, groups.bytes().size() - from)) return;
            std::this_thread::sleep_for(200ms);
        }
    });
    const ChildResult r = RunChild(
        {VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "--seconds", "3", "render", server.Url(), "--dump"}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_TRUE(server.WaitForFinished(1, 30s)) << "vorn-graph's stop closed the connection";

    std::set<std::string> known;
    for (int n = 0; n < kSamples; ++n) {
        const Bytes data = SampleBytes(n);
        known.insert("len=" + std::to_string(data.size()) + " crc=" + Hex8(Crc32(data)));
    }
    int samples = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Output 01 start=", 0) != 0) continue;
        ++samples;
        const size_t len = line.find("len=");
        ASSERT_NE(len, std::string::npos) << line;
        EXPECT_TRUE(known.count(line.substr(len))) << "a sample of the stream: " << line;
    }
    EXPECT_GE(samples, kSamples) << "at least one whole group in three seconds\n" << r.output << r.errors;
}

TEST_F(LiveGraph, VornGraphSetsTheWindowAndNamesAConnectFailure) {
    StreamServer server([](ServerConnection& conn) {
        StreamWriter w;
        WriteStart(w);
        WriteGroup(w);
        conn.Send(w.bytes());
    });
    // The window is set by name; the stream ends with the connection.
    ChildResult r =
        RunChild({VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "--seconds", "30", "Live Network Reader",
                  "location=" + server.Url(), "WindowSize=65536", "!", "VORN Network Demultiplexer (2.0)", "!", "dump"},
                 60);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find("Output 01 eos"), std::string::npos) << r.output << r.errors;

    r = RunChild({VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "--seconds", "30", "Live Network Reader",
                  "location=" + server.Url(), "WindowSize=100", "!", "dump"},
                 60);
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_NE(r.errors.find("WindowSize=100"), std::string::npos) << r.errors;

    const std::string closed = "zksf://127.0.0.1:" + std::to_string(ClosedPort());
    r = RunChild({VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "render", closed, "--dump"}, 60);
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_NE(r.errors.find("0x8007274D HRESULT_FROM_WIN32(WSAECONNREFUSED)"), std::string::npos) << r.errors;
}

TEST_F(LiveGraph, VornGraphEndsWithTheReasonWhenTheStreamFailsAfterAGoodStart) {
    // Each server sends a proper start and a whole group, then fails the
    // stream its own way. Without a limit of its own, vorn-graph waited for
    // ever on the first two and called the third a success.
    StreamWriter start;
    WriteStart(start);
    WriteGroup(start);
    const Bytes good = start.bytes();
    StreamWriter cut(start.nextSequence());
    cut.Sample(0, dmxtest::kSync | dmxtest::kTimes, kFirstStart, kDuration, SampleBytes(3));
    const Bytes half(cut.bytes().begin(), cut.bytes().begin() + static_cast<long>(cut.bytes().size() / 2));
    const struct {
        const char* name;
        StreamServer::Script script;
        const char* expected;
    } cases[] = {
        {"falls silent",
         [&](ServerConnection& conn) {
             conn.Send(good);
             conn.WaitForGate(60s);
         },
         "LIVEREADER_E_SILENT"},
        {"sends garbage",
         [&](ServerConnection& conn) {
             conn.Send(good);
             Bytes garbage;
             for (int i = 0; i < 20; ++i) garbage.insert(garbage.end(), kGarbage.begin(), kGarbage.end());
             for (int i = 0; i < 1200; ++i) {
                 if (!conn.Send(garbage)) return;
                 std::this_thread::sleep_for(50ms);
             }
         },
         "LIVEREADER_E_SILENT"},
        {"is cut in a packet",
         [&](ServerConnection& conn) {
             conn.Send(good);
             conn.Send(half);
         },
         "LIVEREADER_E_CUT_IN_PACKET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamServer server(c.script);
        const ChildResult r = RunChild(
            {VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "render", server.Url(), "SilenceLimit=1000", "--dump"},
            90);
        EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
        EXPECT_NE(r.errors.find(c.expected), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find("vorn-graph: the graph stopped on an error ("), std::string::npos) << r.errors;
    }

    // The limit's range.
    StreamServer idle([&](ServerConnection& conn) {
        conn.Send(good);
        conn.WaitForGate(60s);
    });
    const ChildResult r = RunChild(
        {VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "render", idle.Url(), "SilenceLimit=99", "--dump"}, 60);
    EXPECT_EQ(r.exitCode, 1) << r.errors;
    EXPECT_NE(r.errors.find("E_INVALIDARG"), std::string::npos) << r.errors;
}

}  // namespace
}  // namespace livetest
