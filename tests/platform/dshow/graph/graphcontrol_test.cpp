// Running graphs: the order in which filters change state, the stream start
// time, EC_COMPLETE counted over the streams, the default handling of
// EC_STARVATION off the filter's thread, and the site.
#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/dshow/graph/graphfixture.h"
#include "kernel.h"
#include "tests/support/manualclock.h"

namespace graphtest {
namespace {

// One queued event, with its parameters as the graph returned them.
struct Event {
    LONG code;
    LONG_PTR p1;
    LONG_PTR p2;
};

// A timeout of 0 means GetEvent never blocks. The cap of 1000 ends the loop if events keep
// arriving. Only the values are kept after FreeEventParams, and they are compared, never
// dereferenced.
std::vector<Event> DrainEvents(IMediaEventEx* pEvents) {
    std::vector<Event> events;
    Event e;
    while (events.size() < 1000 && pEvents->GetEvent(&e.code, &e.p1, &e.p2, 0) == S_OK) {
        pEvents->FreeEventParams(e.code, e.p1, e.p2);
        events.push_back(e);
    }
    return events;
}

// Polls every 10 ms; GetState with timeout 0 reports at once. Returns false if the state is not
// reached within the timeout.
bool WaitForState(IMediaControl* pControl, OAFilterState wanted, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        OAFilterState state;
        pControl->GetState(0, &state);
        if (state == wanted) return true;
        Sleep(10);
    }
    return false;
}

class ControlTest : public GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // The two interfaces are taken from the same graph object.
        m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
        m_graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&m_events));
        ASSERT_TRUE(m_control && m_events);
    }
    void TearDown() override {
        // Stops before releasing, so no filter is still running when the graph is torn down.
        if (m_control) m_control->Stop();
        m_control.Release();
        m_events.Release();
        GraphTest::TearDown();
    }
    // Src -> TransHigh -> SinkB, added in an order that is not the stream's.
    void BuildChain() {
        m_src = Add(CLSID_Src);
        m_sink = Add(CLSID_SinkB);
        // Src and SinkB types do not fit directly, so Connect inserts TransHigh.
        ASSERT_EQ(m_graph->Connect(PinOf(m_src, 0), PinOf(m_sink, 0)), S_OK);
        ASSERT_EQ(FiltersOf(CLSID_TransHigh).size(), 1u);
        // Clears the log so the lines from building the chain are not counted.
        ActionLog::Clear();
    }
    // Keeps only the state-change lines from the log.
    static std::vector<std::string> StateChanges() {
        std::vector<std::string> lines;
        for (const std::string& l : ActionLog::Lines()) {
            if (l.find(":Created") == std::string::npos) lines.push_back(l);
        }
        return lines;
    }

    CComPtr<IMediaControl> m_control;
    CComPtr<IMediaEventEx> m_events;
    TestFilter* m_src = nullptr;
    TestFilter* m_sink = nullptr;
};

// Each change goes downstream to upstream. Run from Stopped passes every filter through Pause
// first; from Paused, it goes straight to Run.
TEST_F(ControlTest, EveryStateChangeReachesTheRendererFirst) {
    BuildChain();
    struct Step {
        // Pointer to an IMediaControl method, called through m_control below.
        HRESULT (IMediaControl::*call)();
        std::vector<std::string> expected;
    };
    const Step steps[] = {
        {&IMediaControl::Run, {"SinkB:Pause", "TransHigh:Pause", "Src:Pause", "SinkB:Run", "TransHigh:Run", "Src:Run"}},
        {&IMediaControl::Pause, {"SinkB:Pause", "TransHigh:Pause", "Src:Pause"}},
        {&IMediaControl::Run, {"SinkB:Run", "TransHigh:Run", "Src:Run"}},
        {&IMediaControl::Stop, {"SinkB:Stop", "TransHigh:Stop", "Src:Stop"}},
        {&IMediaControl::Pause, {"SinkB:Pause", "TransHigh:Pause", "Src:Pause"}},
    };
    for (const Step& step : steps) {
        ActionLog::Clear();
        EXPECT_EQ((m_control.p->*step.call)(), S_OK);
        EXPECT_EQ(StateChanges(), step.expected);
    }
    OAFilterState state;
    EXPECT_EQ(m_control->GetState(0, &state), S_OK);
    // The last step left the graph paused.
    EXPECT_EQ(state, State_Paused);
}

TEST_F(ControlTest, TheStreamStartsAfterTheClockTimeAndResumesWhereItPaused) {
    BuildChain();
    vorn::test::ManualClock clock;
    CComQIPtr<IMediaFilter> filter(m_graph.p);
    ASSERT_EQ(filter->SetSyncSource(&clock), S_OK);
    // Reference times count 100 ns units, so 50000000 is 5 s; the start may be up to 1 s after it.
    clock.Set(50000000);
    ASSERT_EQ(m_control->Run(), S_OK);
    const REFERENCE_TIME start = m_sink->LastRunStart();
    EXPECT_GE(start, 50000000);
    EXPECT_LE(start, 50000000 + 10000000);
    // Every filter gets the same start time.
    EXPECT_EQ(m_src->LastRunStart(), start);

    ASSERT_EQ(m_control->Pause(), S_OK);
    clock.Set(80000000);
    ASSERT_EQ(m_control->Run(), S_OK);
    // The clock moved 30000000 (3 s) while paused, so the start moves by 3 s too and the stream
    // resumes at the time it paused.
    EXPECT_EQ(m_sink->LastRunStart(), start + 30000000);
    m_control->Stop();
    // Detaches the clock before it leaves scope.
    filter->SetSyncSource(nullptr);
}

TEST_F(ControlTest, TheApplicationGetsOneEcCompleteOnceEveryStreamCompleted) {
    struct Case {
        const char* what;
        bool cancelDefault;
        HRESULT status1, status2;
    };
    const Case cases[] = {
        {"default handling", false, S_OK, S_OK},
        {"a failed stream's status is kept", false, E_FAIL, S_OK},
        {"cancelled: every renderer's own event", true, S_OK, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        TestFilter* src1 = Add(CLSID_Src);
        TestFilter* sink1 = Add(CLSID_SinkA);
        TestFilter* src2 = Add(CLSID_Src);
        TestFilter* sink2 = Add(CLSID_SinkA);
        ASSERT_EQ(m_graph->ConnectDirect(PinOf(src1, 0), PinOf(sink1, 0), nullptr), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(PinOf(src2, 0), PinOf(sink2, 0), nullptr), S_OK);
        // With default handling cancelled, each renderer's EC_COMPLETE is passed on, and p2 names
        // the renderer.
        if (c.cancelDefault) {
            ASSERT_EQ(m_events->CancelDefaultHandling(EC_COMPLETE), S_OK);
        }
        ASSERT_EQ(m_control->Run(), S_OK);

        sink1->Raise(EC_COMPLETE, c.status1, 0);
        // A repeat from the same renderer is not the second stream.
        sink1->Raise(EC_COMPLETE, c.status1, 0);
        std::vector<Event> events = DrainEvents(m_events);
        if (c.cancelDefault) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(sink1)));
        } else {
            EXPECT_TRUE(events.empty());
        }
        sink2->Raise(EC_COMPLETE, c.status2, 0);
        events = DrainEvents(m_events);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, EC_COMPLETE);
        if (c.cancelDefault) {
            EXPECT_EQ(events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(sink2)));
        } else {
            // The status kept is the first stream's: in case two, E_FAIL then S_OK yields E_FAIL.
            EXPECT_EQ(events[0].p1, c.status1);
            EXPECT_EQ(events[0].p2, 0);
        }
    }
}

TEST_F(ControlTest, WaitForCompletionEndsWithTheEventThatEndsTheRun) {
    TestFilter* src = Add(CLSID_Src);
    TestFilter* sink = Add(CLSID_SinkA);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(src, 0), PinOf(sink, 0), nullptr), S_OK);
    LONG code = -1;
    // Waiting before the graph runs is refused.
    EXPECT_EQ(m_events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
    ASSERT_EQ(m_control->Run(), S_OK);
    // Running with no ending event, a 20 ms wait gives E_ABORT.
    EXPECT_EQ(m_events->WaitForCompletion(20, &code), E_ABORT);

    for (LONG ending : {EC_COMPLETE, EC_ERRORABORT}) {
        ASSERT_EQ(m_control->Stop(), S_OK);
        ASSERT_EQ(m_control->Run(), S_OK);
        // Raises an EC_PAUSED and then the ending event 50 ms later, from another thread, while
        // this thread waits.
        std::thread renderer([&] {
            Sleep(50);
            sink->Raise(EC_PAUSED, 0, 0);
            sink->Raise(ending, ending == EC_COMPLETE ? S_OK : E_FAIL, 0);
        });
        EXPECT_EQ(m_events->WaitForCompletion(10000, &code), S_OK);
        EXPECT_EQ(code, ending);
        renderer.join();
        // The events before the one that ended the wait were discarded.
        EXPECT_TRUE(DrainEvents(m_events).empty());
    }
}

// The graph handles starvation itself by pausing and running again, on a thread that is neither
// the streaming thread nor the test thread.
TEST_F(ControlTest, StarvationPausesAndRunsTheGraphAgainOffTheFiltersThread) {
    BuildChain();
    ASSERT_EQ(m_control->Run(), S_OK);
    ActionLog::Clear();
    // Until data arrives the starving source keeps its pause incomplete.
    m_src->m_bHoldPause = true;
    const DWORD streamingThread = m_src->RaiseStarvationFromStreamingThread(100);
    ASSERT_NE(streamingThread, 0u);
    ASSERT_TRUE(ActionLog::WaitFor("Src:Pause"));
    EXPECT_NE(m_src->m_pauseThread.load(), streamingThread);
    EXPECT_NE(m_src->m_pauseThread.load(), GetCurrentThreadId());

    OAFilterState state;
    // While the source's pause is incomplete, GetState reports the target state with
    // VFW_S_STATE_INTERMEDIATE.
    EXPECT_EQ(m_control->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);
    Sleep(50);
    // Run must wait for the pause to complete; after 50 ms, it still has not reached the source.
    EXPECT_FALSE(ActionLog::WaitFor("Src:Run", 0));

    m_src->m_bHoldPause = false;
    ASSERT_TRUE(WaitForState(m_control, State_Running));
    EXPECT_TRUE(ActionLog::WaitFor("Src:Run"));
    const std::vector<std::string> expected = {"SinkB:Pause", "TransHigh:Pause", "Src:Pause",
                                               "SinkB:Run",   "TransHigh:Run",   "Src:Run"};
    EXPECT_EQ(StateChanges(), expected);
    // Handled by the graph, not passed on.
    EXPECT_TRUE(DrainEvents(m_events).empty());
    // Waits for the source's streaming thread before the fixture tears down.
    m_src->JoinStreamingThread();
}

TEST_F(ControlTest, AFilterNotifiesWhileTheGraphLockIsHeldForItsStop) {
    BuildChain();
    ASSERT_EQ(m_control->Run(), S_OK);
    // The source's Stop waits for its streaming thread, which raises
    // EC_STARVATION on its way out while the graph holds its lock.
    m_src->m_bStarveOnStop = true;
    EXPECT_EQ(m_control->Stop(), S_OK);
    // The graph did not block the streaming thread's notification, so the source's Stop did not
    // time out waiting for it.
    EXPECT_FALSE(m_src->m_bStopWaitTimedOut);
    m_src->m_bStarveOnStop = false;
    // A starvation that arrives while the graph stops does not start it
    // again.
    Sleep(100);
    // The 100 ms gave a late starvation handler time to restart the graph, had it tried.
    OAFilterState state;
    EXPECT_EQ(m_control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

TEST_F(ControlTest, CancelledStarvationHandlingPassesTheEventOn) {
    BuildChain();
    ASSERT_EQ(m_events->CancelDefaultHandling(EC_STARVATION), S_OK);
    // Only some events allow their default handling to be cancelled, and EC_PAUSED is not one of
    // them.
    EXPECT_EQ(m_events->CancelDefaultHandling(EC_PAUSED), E_INVALIDARG);
    ASSERT_EQ(m_control->Run(), S_OK);
    ActionLog::Clear();
    m_src->RaiseStarvationFromStreamingThread(0);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Waits up to 10 s for the starvation event to reach the queue.
    ASSERT_EQ(m_events->GetEvent(&code, &p1, &p2, 10000), S_OK);
    EXPECT_EQ(code, EC_STARVATION);
    // The graph did not change any filter's state itself.
    EXPECT_TRUE(StateChanges().empty());
    m_src->JoinStreamingThread();
}

TEST_F(ControlTest, NotificationsOffClearsTheQueueAndSignalsEachStreamsEnd) {
    TestFilter* src = Add(CLSID_Src);
    TestFilter* sink = Add(CLSID_SinkA);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(src, 0), PinOf(sink, 0), nullptr), S_OK);
    ASSERT_EQ(m_control->Run(), S_OK);
    sink->Raise(EC_PAUSED, 0, 0);
    OAEVENT handle = 0;
    ASSERT_EQ(m_events->GetEventHandle(&handle), S_OK);
    // A queued event sets the handle.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_OBJECT_0);
    // 7 is not a valid flag value and is refused.
    EXPECT_EQ(m_events->SetNotifyFlags(7), E_INVALIDARG);
    // Turning notifications off empties the queue and resets the handle.
    ASSERT_EQ(m_events->SetNotifyFlags(AM_MEDIAEVENT_NONOTIFY), S_OK);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    sink->Raise(EC_COMPLETE, S_OK, 0);
    // While off, a stream's EC_COMPLETE still sets the handle, though no event is queued.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(DrainEvents(m_events).empty());
    // Turns notifications back on.
    ASSERT_EQ(m_events->SetNotifyFlags(0), S_OK);
}

TEST_F(ControlTest, FiltersReachTheSiteAndOneGraphIdentity) {
    CComQIPtr<IObjectWithSite> withSite(m_graph.p);
    ASSERT_TRUE(withSite);
    CComPtr<IUnknown> site;
    // No site has been set yet.
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, reinterpret_cast<void**>(&site)), E_FAIL);
    vorn::test::ManualClock object;
    ASSERT_EQ(withSite->SetSite(&object), S_OK);
    CComPtr<IReferenceClock> back;
    // The site is returned through whichever interface is asked for, and it is the same object.
    ASSERT_EQ(withSite->GetSite(IID_IReferenceClock, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back.p, &object);
    back.Release();
    withSite->SetSite(nullptr);
    // Clearing the site released the graph's reference, leaving only the test's own.
    EXPECT_EQ(object.Refs(), 1u);

    // The IFilterGraph pointer names the graph (running-object-table items
    // are made from its value), whichever interface it is asked through.
    CComPtr<IFilterGraph> viaBuilder, viaControl, viaEvents;
    m_graph->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&viaBuilder));
    m_control->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&viaControl));
    m_events->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&viaEvents));
    EXPECT_EQ(viaBuilder.p, viaControl.p);
    // The graph gives the same IFilterGraph pointer whichever interface it is asked through.
    EXPECT_EQ(viaBuilder.p, viaEvents.p);
}

}  // namespace
}  // namespace graphtest
