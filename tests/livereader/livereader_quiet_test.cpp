// A live stream that goes quiet, with every limit at its default, run as a
// user runs it: vorn-graph renders a zksf:// URL served by the test, and
// must end on its own with status 1 and a line that says what happened,
// having dumped what came before. (Whether the outputs' ends of stream reach
// the dump before vorn-graph stops on the error is a race of no account.) The limits are 15 s (the demultiplexer's
// read window and its wait for the stream's start) and 20 s (the reader's
// SilenceLimit), so this takes about half a minute: the cases run side by
// side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/livereader/streamserver.h"
#include "tests/netdmx/streambytes.h"
#include "tests/support/childprocess.h"
#include "tests/support/testsupport.h"
#include "uuids.h"

namespace livetest {
namespace {

using namespace std::chrono_literals;
using dmxtest::StreamWriter;
using vorn::test::ChildResult;
using vorn::test::RunChild;

const GUID kSubtype = {0x7a3c0e52, 0x19d4, 0x4e8b, {0x8f, 0x21, 0x6c, 0x0d, 0x93, 0x5e, 0xa4, 0x17}};

// A header group with a few samples: enough for the demultiplexer's start
// and for dump lines before the silence.
Bytes GoodStart() {
    StreamWriter w;
    w.Header(1, 0).Descriptor(0, MEDIATYPE_Video, kSubtype, 4096);
    for (int n = 0; n < 6; ++n) {
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, n * 400000LL, 400000, dmxtest::SampleData(0, n, 300));
    }
    return w.bytes();
}

class QuietLiveStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ChildResult r = RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), VORN_DSHOW_RUNTIME,
                                        VORN_GRAPH_COMPONENT, VORN_NETDMX_COMPONENT, VORN_LIVEREADER_COMPONENT});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    }
};

size_t CountLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') n++;
    }
    return n;
}

TEST_F(QuietLiveStream, EndsWithTheReasonAtTheDefaultLimits) {
    const Bytes good = GoodStart();
    Bytes garbage;
    for (int i = 0; i < 64; ++i) garbage.insert(garbage.end(), {'n', 'o', 'i', 's', 'e', 'Z', 'K', 0x00});
    struct Case {
        const char* name;
        StreamServer::Script script;
        size_t cSamples;  // dump lines before the end
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"silent after a good start",
         [&](ServerConnection& conn) {
             conn.Send(good);
             conn.WaitForGate(120s);
         },
         6,
         {"the graph stopped on an error (the server sent nothing for 15 s)", "HRESULT_FROM_WIN32(WSAETIMEDOUT)"}},
        {"silent from the start",
         [&](ServerConnection& conn) { conn.WaitForGate(120s); },
         0,
         {"(the server sent no valid packet for 15 s: nothing came at all)", "VFW_E_TIMEOUT"}},
        {"garbage after a good start",
         [&](ServerConnection& conn) {
             conn.Send(good);
             for (int i = 0; i < 1200; ++i) {
                 if (!conn.Send(garbage)) return;
                 std::this_thread::sleep_for(50ms);
             }
         },
         6,
         {"the graph stopped on an error (the server sent no valid packet within the reader's SilenceLimit)",
          "LIVEREADER_E_SILENT"}},
    };
    std::vector<ChildResult> results(std::size(cases));
    std::vector<double> seconds(std::size(cases));
    {
        std::vector<std::unique_ptr<StreamServer>> servers;
        std::vector<std::thread> runs;
        for (size_t i = 0; i < std::size(cases); ++i) {
            servers.push_back(std::make_unique<StreamServer>(cases[i].script));
            runs.emplace_back([&, i, url = servers.back()->Url()] {
                const auto start = std::chrono::steady_clock::now();
                results[i] = RunChild({VORN_GRAPH, "--prefix", vorn::test::TestPrefix(), "render", url, "--dump"}, 150);
                seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        for (std::thread& t : runs) t.join();
        for (auto& server : servers) server->OpenGate();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const ChildResult& r = results[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r.exitCode, 1) << "after " << seconds[i] << " s\n" << r.output << r.errors;
        for (const std::string& text : c.expected) EXPECT_NE(r.errors.find(text), std::string::npos) << r.errors;
        EXPECT_EQ(CountLines(r.output, "Output 01 start="), c.cSamples) << r.output;
        EXPECT_EQ(CountLines(r.errors, "vorn-graph: "), 1u) << "one line of reason: " << r.errors;
    }
}

}  // namespace
}  // namespace livetest
