// CBaseInputPin's Receive: the state checks in their documented order, the
// properties it collects, a refused type change, ReceiveMultiple and flushing.
#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

// One Receive scenario: which setup steps to take, and the result Receive must return.
struct ReceiveCase {
    const char* name;
    bool connect;
    bool pause;
    bool flushing;
    bool runTimeError;
    HRESULT result;
};

class InputPinReceive : public ::testing::TestWithParam<ReceiveCase> {};

// Each step runs only when its flag is set, in the order connect, pause, flush, run-time error, so
// the cases show which check wins when several apply.
TEST_P(InputPinReceive, ChecksStateInOrder) {
    const ReceiveCase& c = GetParam();
    Pair p;
    if (c.connect) {
        ASSERT_EQ(p.Connect(), S_OK);
    }
    if (c.pause) {
        ASSERT_EQ(p.sink->Pause(), S_OK);
    }
    if (c.flushing) {
        ASSERT_EQ(p.sink->Pin()->BeginFlush(), S_OK);
    }
    if (c.runTimeError) p.sink->Pin()->SetRunTimeError();
    SamplePool pool(1);
    IMediaSample* s = pool.Get(0);
    EXPECT_EQ(p.sink->Pin()->Receive(s), c.result);
    // Only an S_OK Receive hands the sample on; every refusal leaves m_received empty.
    EXPECT_EQ(p.sink->Pin()->m_received.size(), c.result == S_OK ? 1u : 0u);
    s->Release();
    if (c.flushing) {
        ASSERT_EQ(p.sink->Pin()->EndFlush(), S_OK);
        // EndFlush also clears a run-time error.
        if (c.connect && c.pause) {
            EXPECT_EQ(p.sink->Pin()->CheckStreaming(), S_OK);
        }
    }
}

// Read top to bottom: not connected wins over everything, stopped wins over flushing, and flushing
// wins over a run-time error.
INSTANTIATE_TEST_SUITE_P(Cases, InputPinReceive,
                         ::testing::Values(ReceiveCase{"NotConnected", false, true, true, true, VFW_E_NOT_CONNECTED},
                                           ReceiveCase{"Stopped", true, false, false, false, VFW_E_WRONG_STATE},
                                           ReceiveCase{"StoppedWinsOverFlushing", true, false, true, true,
                                                       VFW_E_WRONG_STATE},
                                           ReceiveCase{"Flushing", true, true, true, false, S_FALSE},
                                           ReceiveCase{"FlushingWinsOverRunTimeError", true, true, true, true, S_FALSE},
                                           ReceiveCase{"RunTimeError", true, true, false, true, VFW_E_RUNTIME_ERROR},
                                           ReceiveCase{"Streaming", true, true, false, false, S_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both filters are connected and paused and the sink is in a FakeGraph, so delivered samples reach
// Receive and events reach the graph; TearDown takes the sink out of the graph again.
class StreamingPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(p.Connect(), S_OK);
        ASSERT_EQ(p.src->Pause(), S_OK);
        ASSERT_EQ(p.sink->Pause(), S_OK);
        p.sink->JoinFilterGraph(&graph, u"sink");
    }
    void TearDown() override { p.sink->JoinFilterGraph(nullptr, nullptr); }
    // Takes a buffer from the source's allocator, which is committed because SetUp paused the
    // filters.
    IMediaSample* Buffer() {
        IMediaSample* s = nullptr;
        EXPECT_EQ(p.src->Pin()->GetDeliveryBuffer(&s, nullptr, nullptr, 0), S_OK);
        return s;
    }

    FakeGraph graph;
    Pair p;
};

TEST_F(StreamingPair, ReceiveCollectsTheSampleProperties) {
    IMediaSample* s = Buffer();
    REFERENCE_TIME t0 = 400;
    s->SetTime(&t0, nullptr);
    s->SetSyncPoint(TRUE);
    s->SetActualDataLength(17);
    ASSERT_EQ(p.src->Pin()->Deliver(s), S_OK);
    const AM_SAMPLE2_PROPERTIES* props = p.sink->Pin()->SampleProps();
    // Only a start time was set, so STOPVALID must be clear while TIMEVALID and SPLICEPOINT, the
    // latter from SetSyncPoint, are set.
    EXPECT_EQ(props->dwSampleFlags & (AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID | AM_SAMPLE_SPLICEPOINT),
              (DWORD)(AM_SAMPLE_TIMEVALID | AM_SAMPLE_SPLICEPOINT));
    EXPECT_EQ(props->tStart, 400);
    EXPECT_EQ(props->lActual, 17);
    s->Release();
}

TEST_F(StreamingPair, RefusedTypeChangeIsARunTimeErrorUntilFlushed) {
    IMediaSample* s = Buffer();
    CMediaType other = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    ASSERT_EQ(s->SetMediaType(&other), S_OK);
    // The sink refuses the new type: Deliver returns VFW_E_INVALIDMEDIATYPE, the sink gets an end
    // of stream, and the graph gets EC_ERRORABORT carrying VFW_E_TYPE_NOT_ACCEPTED.
    EXPECT_EQ(p.src->Pin()->Deliver(s), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(p.sink->Pin()->m_cEndOfStream, 1);
    auto events = graph.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_EQ(events[0].p1, VFW_E_TYPE_NOT_ACCEPTED);
    s->Release();

    s = Buffer();
    // In the run-time error state every Receive fails with VFW_E_RUNTIME_ERROR until a flush
    // clears it.
    EXPECT_EQ(p.src->Pin()->Deliver(s), VFW_E_RUNTIME_ERROR);
    ASSERT_EQ(p.src->Pin()->DeliverBeginFlush(), S_OK);
    ASSERT_EQ(p.src->Pin()->DeliverEndFlush(), S_OK);
    EXPECT_EQ(p.src->Pin()->Deliver(s), S_OK);
    s->Release();

    // An accepted type change passes.
    s = Buffer();
    CMediaType same = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    ASSERT_EQ(s->SetMediaType(&same), S_OK);
    EXPECT_EQ(p.src->Pin()->Deliver(s), S_OK);
    s->Release();
}

TEST_F(StreamingPair, ReceiveMultipleStopsAtTheFirstRefusal) {
    IMediaSample* s[2] = {Buffer(), Buffer()};
    LONG processed = -1;
    // processed counts the samples received before the first refusal: 2 while streaming, 0 while
    // flushing.
    ASSERT_EQ(p.sink->Pin()->ReceiveMultiple(s, 2, &processed), S_OK);
    EXPECT_EQ(processed, 2);
    ASSERT_EQ(p.sink->Pin()->BeginFlush(), S_OK);
    EXPECT_EQ(p.sink->Pin()->ReceiveMultiple(s, 2, &processed), S_FALSE);
    EXPECT_EQ(processed, 0);
    // A null count pointer is rejected with E_POINTER.
    EXPECT_EQ(p.sink->Pin()->ReceiveMultiple(s, 2, nullptr), E_POINTER);
    s[0]->Release();
    s[1]->Release();
}

TEST_F(StreamingPair, StopDecommitsAndFailsWaitingDelivery) {
    EXPECT_EQ(p.sink->Pin()->ReceiveCanBlock(), S_OK);
    ASSERT_EQ(p.sink->Stop(), S_OK);
    IMediaSample* s = nullptr;
    // Source and sink share the sink's allocator: the sink's Inactive
    // decommitted it.
    EXPECT_EQ(p.src->Pin()->GetDeliveryBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
}

TEST_F(StreamingPair, DeliveryCallsReachTheConnectedPinOnly) {
    EXPECT_EQ(p.src->Pin()->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(p.sink->Pin()->m_cEndOfStream, 1);
    ASSERT_EQ(p.src->Pin()->DeliverNewSegment(10, 20, 1.0), S_OK);
    EXPECT_EQ(p.sink->Pin()->CurrentStartTime(), 10);
    EXPECT_EQ(p.sink->Pin()->CurrentStopTime(), 20);
    Ref<TestSource> lone(new TestSource);
    // A pin without a peer refuses every delivery with VFW_E_NOT_CONNECTED, even a null sample.
    EXPECT_EQ(lone->Pin()->DeliverEndOfStream(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(lone->Pin()->DeliverBeginFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(lone->Pin()->Deliver(nullptr), VFW_E_NOT_CONNECTED);
    // EndOfStream is an input-pin call; the output pin returns E_UNEXPECTED.
    EXPECT_EQ(p.src->Pin()->EndOfStream(), E_UNEXPECTED);
}
