// The abort protocol of CBaseFilter and CBaseOutputPin: a downstream abort
// wins over an own one, collecting clears both, and only an own abort is
// reported to the graph, once.
#include <memory>
#include <thread>

#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

namespace {

// The filter's and the output pin's abort operations behind one face.
struct AbortTarget {
    virtual ~AbortTarget() = default;
    virtual HRESULT SetDownstream(HRESULT hr) = 0;
    virtual HRESULT SetOwn(HRESULT hr) = 0;
    virtual HRESULT OnError(HRESULT hr) = 0;
};

// Holds a raw pointer; the test keeps the source alive for as long as the target.
struct FilterTarget : AbortTarget {
    explicit FilterTarget(TestSource* f) : f(f) {}
    HRESULT SetDownstream(HRESULT hr) override { return f->SetAbortedByDownstream(hr); }
    HRESULT SetOwn(HRESULT hr) override { return f->SetAbortedByThisFilter(hr); }
    HRESULT OnError(HRESULT hr) override { return f->OnError(hr); }
    TestSource* f;
};

struct PinTarget : AbortTarget {
    // The pin is fetched once, at construction.
    explicit PinTarget(TestSource* f) : p(f->Pin()) {}
    HRESULT SetDownstream(HRESULT hr) override { return p->SetAbortedByDownstream(hr); }
    HRESULT SetOwn(HRESULT hr) override { return p->SetAbortedByThisFilter(hr); }
    HRESULT OnError(HRESULT hr) override { return p->OnError(hr); }
    TestOutputPin* p;
};

// own and downstream of 0 mean "not set": the test still calls the setter with 0 and expects S_OK.
struct AbortCase {
    const char* name;
    HRESULT own;
    HRESULT downstream;
    bool inGraph;
    bool notifyFlag;
    HRESULT first;     // OnError(E_FAIL)
    HRESULT notified;  // EC_ERRORABORT parameter, 0 for no event
    HRESULT second;    // a second OnError(E_FAIL)
};

// In DownstreamWinsAndClearsOwn, the first OnError returns E_ACCESSDENIED with no event, and the
// second returns E_FAIL, so the own abort was dropped as well.
const AbortCase kCases[] = {
    {"NothingSet", 0, 0, true, true, E_FAIL, 0, E_FAIL},
    {"OwnAbort", E_OUTOFMEMORY, 0, true, true, E_OUTOFMEMORY, E_OUTOFMEMORY, E_FAIL},
    {"DownstreamWinsAndClearsOwn", E_OUTOFMEMORY, E_ACCESSDENIED, true, true, E_ACCESSDENIED, 0, E_FAIL},
    {"DownstreamAlone", 0, E_ACCESSDENIED, true, true, E_ACCESSDENIED, 0, E_FAIL},
    {"OutsideAGraph", E_OUTOFMEMORY, 0, false, true, E_OUTOFMEMORY, 0, E_FAIL},
    {"NotificationOff", E_OUTOFMEMORY, 0, true, false, E_OUTOFMEMORY, 0, E_FAIL},
};

enum class Which { Filter, Pin };

class AbortProtocol : public ::testing::TestWithParam<std::tuple<Which, AbortCase>> {};

TEST_P(AbortProtocol, CollectsOnceAndNotifiesOnlyOwnAborts) {
    // Structured bindings unpack a copy of the parameter tuple.
    auto [which, c] = GetParam();
    Ref<TestSource> src(new TestSource);
    FakeGraph graph;
    if (c.inGraph) {
        ASSERT_EQ(src->JoinFilterGraph(&graph, u"f"), S_OK);
    }
    // The notification flag is a public member, set directly for each case.
    src->m_bNotifyGraphOnError = c.notifyFlag ? TRUE : FALSE;
    std::unique_ptr<AbortTarget> t;
    if (which == Which::Filter) {
        t = std::make_unique<FilterTarget>(src.get());
    } else {
        t = std::make_unique<PinTarget>(src.get());
    }

    // A nonzero value must come back as its matching E_ABORTED_BY_... code, and 0 as S_OK.
    EXPECT_EQ(t->SetOwn(c.own), c.own ? E_ABORTED_BY_THIS_FILTER : S_OK);
    EXPECT_EQ(t->SetDownstream(c.downstream), c.downstream ? E_ABORTED_BY_DOWNSTREAM_FILTER : S_OK);
    EXPECT_EQ(t->OnError(E_FAIL), c.first);
    // The first OnError collected the abort, so a second call only passes E_FAIL through.
    EXPECT_EQ(t->OnError(E_FAIL), c.second);

    auto events = graph.Events();
    if (c.notified) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, EC_ERRORABORT);
        EXPECT_EQ(events[0].p1, c.notified);
        // The second event parameter is always 0.
        EXPECT_EQ(events[0].p2, 0);
    } else {
        EXPECT_TRUE(events.empty());
    }
}

// Both targets are combined with all six cases, making 12 tests named like "Filter_OwnAbort".
INSTANTIATE_TEST_SUITE_P(Cases, AbortProtocol,
                         ::testing::Combine(::testing::Values(Which::Filter, Which::Pin), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Which::Filter ? "Filter_" : "Pin_") +
                                    std::get<1>(info.param).name;
                         });

TEST(AbortProtocol, FilterAndPinKeepSeparateValues) {
    Ref<TestSource> src(new TestSource);
    FakeGraph graph;
    ASSERT_EQ(src->JoinFilterGraph(&graph, u"f"), S_OK);
    src->Pin()->SetAbortedByThisFilter(E_OUTOFMEMORY);
    // The abort was set on the pin only, so the filter's own OnError passes E_FAIL through.
    EXPECT_EQ(src->OnError(E_FAIL), E_FAIL);
    // The pin reports through the filter's NotifyGraphOnError.
    EXPECT_EQ(src->Pin()->OnError(E_FAIL), E_OUTOFMEMORY);
    ASSERT_EQ(graph.Events().size(), 1u);
    EXPECT_EQ(graph.Events()[0].p1, E_OUTOFMEMORY);
}

TEST(AbortProtocol, ConcurrentCollectorsReportAnAbortOnce) {
    Ref<TestSource> src(new TestSource);
    FakeGraph graph;
    ASSERT_EQ(src->JoinFilterGraph(&graph, u"f"), S_OK);
    constexpr int kRounds = 200;
    std::atomic<int> collected{0};
    for (int round = 0; round < kRounds; round++) {
        // The abort is set again each round, after the previous round's threads were joined.
        src->SetAbortedByThisFilter(E_OUTOFMEMORY);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++) {
            threads.emplace_back([&] {
                // Of the four threads racing OnError, exactly one is expected to get
                // E_OUTOFMEMORY; collected is atomic because threads increment it at the same
                // time.
                if (src->OnError(E_FAIL) == E_OUTOFMEMORY) collected++;
            });
        }
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(collected.load(), kRounds);
    // One event per round: 200 aborts are reported, never one per thread.
    EXPECT_EQ(graph.Events().size(), (size_t)kRounds);
}

}  // namespace
