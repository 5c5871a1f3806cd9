// The media file source as a user finds it: registered by vorn-regsvr in
// the prefix, named in the filter category, creatable by class identifier
// with its type library registered, and running live in the graph manager
// on the graph's own clock.
#include <gtest/gtest.h>

#include "tests/support/childprocess.h"
#include "platform/atl/comptr.h"
#include "control.h"
#include "tests/platform/media/source/deliverycheck.h"
#include "tests/platform/media/source/mediafiles.h"
#include "tests/support/recordingsink.h"
#include "registry.h"
#include "streams.h"
#include "vornmedia.h"

namespace mediatest {
namespace {

std::u16string Braced(REFGUID guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return text;
}

bool RegSvr(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_REGSVR);
    vorn::test::ChildResult r = vorn::test::RunChild(args, 120);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    return r.exitCode == 0;
}

std::u16string RegisteredName() {
    const std::u16string entry =
        u"CLSID\\" + Braced(CLSID_LegacyAmFilterCategory) + u"\\Instance\\" + Braced(CLSID_MediaFileSource);
    WCHAR name[128] = {};
    DWORD cb = sizeof(name);
    if (RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"FriendlyName", RRF_RT_REG_SZ, nullptr, name, &cb) !=
        ERROR_SUCCESS) {
        return {};
    }
    return name;
}

class Registered : public ::testing::Test {
protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(Registered, NamesTheFilterAndUnregistersIt) {
#ifndef VORN_DSHOWRT_PATH
    GTEST_SKIP() << "the filter mapper's component is not part of this build";
#else
    // The mapper's component first: registering the source enters it there.
    ASSERT_TRUE(RegSvr({VORN_DSHOWRT_PATH, VORN_MEDIASOURCE_PATH}));
    EXPECT_EQ(RegisteredName(), u"Media File Source");
    {
        CComPtr<IBaseFilter> filter;
        ASSERT_EQ(filter.CoCreateInstance(CLSID_MediaFileSource, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        CComQIPtr<IFileSourceFilter> file(filter);
        EXPECT_TRUE(file);
        CComPtr<ITypeLib> lib;
        ASSERT_EQ(LoadRegTypeLib(LIBID_VornMediaSourceLib, 1, 0, 0, &lib), S_OK);
        CComPtr<ITypeInfo> info;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IMediaFileSource, &info), S_OK);
    }

    ASSERT_TRUE(RegSvr({"-u", VORN_MEDIASOURCE_PATH}));
    EXPECT_EQ(RegisteredName(), u"");
    CComPtr<IBaseFilter> filter;
    EXPECT_EQ(filter.CoCreateInstance(CLSID_MediaFileSource, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
    CComPtr<ITypeLib> lib;
    EXPECT_NE(LoadRegTypeLib(LIBID_VornMediaSourceLib, 1, 0, 0, &lib), S_OK);
#endif
}

TEST_F(Registered, RunsLiveInTheGraphManagerOnTheGraphClock) {
#if !defined(VORN_DSHOWRT_PATH) || !defined(VORN_GRAPH_PATH)
    GTEST_SKIP() << "the graph manager or the runtime is not part of this build";
#else
    ASSERT_TRUE(RegSvr({VORN_DSHOWRT_PATH, VORN_GRAPH_PATH, VORN_MEDIASOURCE_PATH}));
    const std::string path = Files().avShort;
    const ProbedFile& probe = ProbeOf(path);

    // The sinks outlive the graph, which holds them.
    std::vector<std::unique_ptr<RecordingSink, void (*)(RecordingSink*)> > sinks;
    {
        CComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        CComPtr<IBaseFilter> source;
        ASSERT_EQ(source.CoCreateInstance(CLSID_MediaFileSource, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        CComQIPtr<IFileSourceFilter> file(source);
        CComQIPtr<IMediaFileSource> live(source);
        ASSERT_EQ(file->Load(vorn::Utf8ToUtf16(path).c_str(), nullptr), S_OK);
        ASSERT_EQ(live->put_Live(1), S_OK);
        ASSERT_EQ(graph->AddFilter(source, u"Media File Source"), S_OK);

        CComPtr<IEnumPins> pins;
        ASSERT_EQ(source->EnumPins(&pins), S_OK);
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK) {
            CComPtr<IPin> out;
            out.Attach(pin);
            auto* sink = new RecordingSink();
            sink->AddRef();
            sinks.emplace_back(sink, [](RecordingSink* s) { s->Release(); });
            const std::u16string name = u"Sink " + vorn::Utf8ToUtf16(std::to_string(sinks.size()));
            EXPECT_EQ(graph->AddFilter(sink, name.c_str()), S_OK);
            EXPECT_EQ(graph->ConnectDirect(out, sink->Pin(), nullptr), S_OK);
        }
        CComQIPtr<IMediaControl> control(graph);
        ASSERT_TRUE(control);
        const HRESULT hr = control->Run();
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        for (auto& sink : sinks) {
            EXPECT_TRUE(sink->WaitForEndOfStream(std::chrono::seconds(30)));
        }
        EXPECT_EQ(control->Stop(), S_OK);
    }

    ASSERT_EQ(sinks.size(), probe.streams.size());
    std::chrono::steady_clock::time_point first = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::time_point::min();
    for (size_t i = 0; i < sinks.size(); ++i) {
        const std::vector<ReceivedSample> samples = sinks[i]->Samples();
        ExpectStreamDelivered(probe, static_cast<int>(i), samples);
        for (const ReceivedSample& s : samples) {
            ASSERT_TRUE(s.arrival) << "the graph gave the sink its clock";
            EXPECT_GE(*s.arrival, s.start) << "delivered before its time on the graph clock";
            first = std::min(first, s.arrivedAt);
            last = std::max(last, s.arrivedAt);
        }
    }
    EXPECT_GE(last - first, std::chrono::milliseconds(800)) << "a second of media took a second";
#endif
}

}  // namespace
}  // namespace mediatest
