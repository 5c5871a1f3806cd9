// Filter state changes activate and deactivate connected pins only, a
// failing activation leaves the filter stopped, and events reach the graph.
#include "tests/platform/dshow/base/testfilters.h"
#include "tests/support/manualclock.h"

using namespace dshowtest;

// With no connection, Pause and Stop leave the pin's active and inactive counts at zero; once
// connected, each real state change reaches the pin once.
TEST(FilterState, PauseRunStopDriveOnlyConnectedPins) {
    Pair p;
    ASSERT_EQ(p.src->Pause(), S_OK);
    EXPECT_EQ(p.src->Pin()->m_cActive, 0);
    ASSERT_EQ(p.src->Stop(), S_OK);
    EXPECT_EQ(p.src->Pin()->m_cInactive, 0);

    ASSERT_EQ(p.Connect(), S_OK);
    // Run from stopped pauses first: the allocator is committed.
    ASSERT_EQ(p.src->Run(0), S_OK);
    FILTER_STATE state;
    ASSERT_EQ(p.src->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    EXPECT_EQ(p.src->Pin()->m_cActive, 1);
    IMediaSample* sample = nullptr;
    // A delivery buffer can be had only while the allocator is committed; after Stop the same call
    // returns VFW_E_NOT_COMMITTED.
    ASSERT_EQ(p.src->Pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
    sample->Release();

    ASSERT_EQ(p.src->Pause(), S_OK);
    // Going from running to paused keeps the pin active, so Active is not called again.
    EXPECT_EQ(p.src->Pin()->m_cActive, 1);
    ASSERT_EQ(p.src->Stop(), S_OK);
    EXPECT_EQ(p.src->Pin()->m_cInactive, 1);
    EXPECT_EQ(p.src->Pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    // Stopping when already stopped does not call Inactive again.
    ASSERT_EQ(p.src->Stop(), S_OK);
    EXPECT_EQ(p.src->Pin()->m_cInactive, 1);
}

TEST(FilterState, FailingActivationKeepsTheFilterStopped) {
    Pair p;
    ASSERT_EQ(p.Connect(), S_OK);
    // m_hrActive makes the pin's activation fail; Pause and Run both return that failure, and the
    // filter stays stopped.
    p.src->Pin()->m_hrActive = E_OUTOFMEMORY;
    EXPECT_EQ(p.src->Pause(), E_OUTOFMEMORY);
    EXPECT_TRUE(p.src->IsStopped());
    EXPECT_EQ(p.src->Run(0), E_OUTOFMEMORY);
    EXPECT_TRUE(p.src->IsStopped());
}

TEST(FilterState, EventsGoToTheGraphsSinkWhileInAGraph) {
    Ref<TestSource> src(new TestSource);
    // Without a graph there is no event sink, so NotifyEvent returns E_NOTIMPL.
    EXPECT_EQ(src->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);

    FakeGraph graph;
    ASSERT_EQ(src->JoinFilterGraph(&graph, u"Source 1"), S_OK);
    // The filter keeps no reference on the graph or its sink.
    EXPECT_EQ(graph.Refs(), 1);
    ASSERT_EQ(src->NotifyEvent(EC_COMPLETE, S_OK, 1234), S_OK);
    ASSERT_EQ(src->NotifyEvent(EC_STARVATION, 0, 0), S_OK);
    auto events = graph.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, EC_COMPLETE);
    // EC_COMPLETE names the filter, whatever the caller passed.
    EXPECT_EQ(events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(src.get())));
    EXPECT_EQ(events[1].code, EC_STARVATION);

    FILTER_INFO info;
    ASSERT_EQ(src->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Source 1");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&graph));
    // QueryFilterInfo AddRefs the graph it returns, so the test releases it.
    info.pGraph->Release();

    // Leaving the graph drops the sink; later events are refused, and none reach the graph.
    ASSERT_EQ(src->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(src->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
    EXPECT_EQ(graph.Events().size(), 2u);
}

TEST(FilterState, StreamTimeIsClockTimeSinceRunStart) {
    Ref<TestSource> src(new TestSource);
    CRefTime t;
    EXPECT_EQ(src->StreamTime(t), VFW_E_NO_CLOCK);
    vorn::test::ManualClock clock;
    ASSERT_EQ(src->SetSyncSource(&clock), S_OK);
    // SetSyncSource holds one reference on the clock, 2 with the test's own, and
    // SetSyncSource(nullptr) drops it.
    EXPECT_EQ(clock.Refs(), 2);
    // Run starts at 5000000 and the clock is set to 7500000, so stream time is 7500000 - 5000000 =
    // 2500000 units of 100 ns, which is 250 ms.
    ASSERT_EQ(src->Run(5000000), S_OK);
    clock.Set(7500000);
    ASSERT_EQ(src->StreamTime(t), S_OK);
    EXPECT_EQ(t.GetUnits(), 2500000);
    EXPECT_EQ(t.Millisecs(), 250);
    ASSERT_EQ(src->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.Refs(), 1);
    EXPECT_EQ(src->Stop(), S_OK);
}
