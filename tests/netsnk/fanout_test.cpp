// The fan-out over the connection list and the queries that walk it: a
// failing client among others, the fastest queue, the list lock held
// against an application's Close, and a pass over many clients shared with
// the fan-out pool's helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "tests/netsnk/snktest.h"

namespace snktest {
namespace {

using namespace std::chrono_literals;

class FanOut : public ::testing::Test {
protected:
    void SetUp() override { m_sink = NewSink(); }
    void TearDown() override { m_sink->NonDelegatingRelease(); }

    HRESULT Receive(LONGLONG start, LONGLONG stop, BYTE seed = 0) {
        IMediaSample* p = m_samples.Make(Bytes(100, seed), true, start, stop);
        HRESULT hr = m_sink->Receive(p);
        p->Release();
        return hr;
    }
    // Whether another thread can take the list lock exclusively now.
    bool ListLockIsFree() {
        auto done = std::async(std::launch::async, [this] {
            m_sink->ListLock()->LockExclusive();
            m_sink->ListLock()->UnlockExclusive();
        });
        return done.wait_for(5s) == std::future_status::ready;
    }

    // Transports outlive the sink, which closes its clients when it goes.
    FakeTransport* Transports(int n) {
        m_transports.reset(new FakeTransport[n]);
        return m_transports.get();
    }

    std::unique_ptr<FakeTransport[]> m_transports;
    CNetSnk* m_sink = nullptr;
    SampleSource m_samples;
};

TEST_F(FanOut, AnEmptyListSendsNothing) { EXPECT_EQ(Receive(0, 10), S_OK); }

TEST_F(FanOut, AFailingClientIsClosedWhileTheOthersGoOn) {
    FakeTransport* t = Transports(3);
    for (int i = 0; i < 3; i++) AddConnection(m_sink, &t[i], i + 1);
    EXPECT_EQ(ConnectionVersion(m_sink), 3);
    ASSERT_EQ(Receive(1000, 2000, 1), S_OK);
    t[1].m_hrSend = QVNET_E_CONNRESET;
    EXPECT_EQ(Receive(2000, 3000, 2), S_OK) << "the upstream pin never sees a client's failure";
    EXPECT_EQ(Receive(3000, 4000, 3), S_OK);
    EXPECT_EQ(t[0].Sent().size(), 3u);
    EXPECT_EQ(t[1].Sent().size(), 1u);
    EXPECT_EQ(t[2].Sent().size(), 3u);
    EXPECT_EQ(t[2].Sent()[2].bytes, Bytes(100, 3));
    EXPECT_EQ(t[1].m_cDisconnects.load(), 1);
    EXPECT_EQ(ConnectionCount(m_sink), 2);
    EXPECT_EQ(ConnectionVersion(m_sink), 4);
    IQVNetSnkConnection* pFirst = nullptr;
    ASSERT_EQ(m_sink->get_FirstConnection(&pFirst), S_OK);
    IQVNetSnkConnection* pNext = nullptr;
    ASSERT_EQ(pFirst->get_NextConnection(&pNext), S_OK);
    LONG id = 0;
    pNext->get_ID(&id);
    EXPECT_EQ(id, 3);
    IQVNetSnkConnection* pPrev = nullptr;
    ASSERT_EQ(pNext->get_PrevConnection(&pPrev), S_OK);
    EXPECT_EQ(pPrev, pFirst);
    pPrev->Release();
    pNext->Release();
    pFirst->Release();
}

TEST_F(FanOut, AClientWhoseQueueIsGoneNoLongerCountsAsTheFastest) {
    FakeTransport* two = Transports(2);
    FakeTransport& slow = two[0];
    FakeTransport& gone = two[1];
    slow.m_queuedDuration = 20000000.0;
    gone.m_queuedDuration = 0.0;
    AddConnection(m_sink, &slow, 1);
    AddConnection(m_sink, &gone, 2);
    gone.m_hrSend = S_FALSE;
    ASSERT_EQ(Receive(0, 10), S_OK);
    EXPECT_EQ(ConnectionCount(m_sink), 1) << "a Send that queued nothing closes the client";
    double d = -1;
    ASSERT_EQ(m_sink->GetFastestQueueDuration(&d), S_OK);
    EXPECT_EQ(d, 20000000.0) << "pruning stays on for the clients that are left";
}

TEST_F(FanOut, FastestQueueIsTheSmallestReportedDuration) {
    constexpr double s = 10000000.0;
    const HRESULT fail = E_FAIL;
    struct Case {
        const char* name;
        std::vector<std::pair<HRESULT, double>> clients;
        HRESULT hr;
        double value;
    } cases[] = {
        {"none", {}, E_FAIL, -1},
        {"one", {{S_OK, 1.5 * s}}, S_OK, 1.5 * s},
        {"three", {{S_OK, 2 * s}, {S_OK, 0.5 * s}, {S_OK, 1 * s}}, S_OK, 0.5 * s},
        {"a failing one is skipped", {{fail, 0}, {S_OK, 3 * s}}, S_OK, 3 * s},
        {"none reports", {{fail, 0}}, S_OK, 0},
        {"an empty queue among others", {{S_OK, 2 * s}, {S_OK, 0}, {S_OK, 1 * s}}, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNetSnk* sink = NewSink();
        std::vector<std::unique_ptr<FakeTransport>> transports;
        for (const auto& client : c.clients) {
            transports.push_back(std::make_unique<FakeTransport>());
            transports.back()->m_hrQueuedDuration = client.first;
            transports.back()->m_queuedDuration = client.second;
            AddConnection(sink, transports.back().get(), (LONG)transports.size());
        }
        double d = -1;
        EXPECT_EQ(sink->GetFastestQueueDuration(&d), c.hr);
        EXPECT_EQ(d, c.value);
        sink->NonDelegatingRelease();
    }
}

TEST_F(FanOut, FastestQueueStopsAtTheFirstEmptyQueue) {
    // The multiplexer asks before every sample: with a thousand clients that
    // keep up, asking all of them would take a thousand queue locks that
    // their sends hold.
    FakeTransport* t = Transports(3);
    t[0].m_queuedDuration = 5000000.0;
    for (int i = 0; i < 3; i++) AddConnection(m_sink, &t[i], i + 1);
    double d = -1;
    ASSERT_EQ(m_sink->GetFastestQueueDuration(&d), S_OK);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(t[0].m_cQueuedDurationCalls.load(), 1);
    EXPECT_EQ(t[1].m_cQueuedDurationCalls.load(), 1);
    EXPECT_EQ(t[2].m_cQueuedDurationCalls.load(), 0) << "asked after an empty queue was found";
}

TEST_F(FanOut, FastestQueueReleasesTheListLockOnEveryPath) {
    // Called from another thread, as the multiplexer does, so that a hold it
    // kept would block this thread's exclusive lock.
    std::thread([this] { EXPECT_EQ(m_sink->GetFastestQueueDuration(nullptr), E_FAIL); }).join();
    EXPECT_TRUE(ListLockIsFree()) << "E_FAIL path";
    FakeTransport& t = *Transports(1);
    AddConnection(m_sink, &t, 1);
    std::thread([this] { EXPECT_EQ(m_sink->GetFastestQueueDuration(nullptr), E_POINTER); }).join();
    EXPECT_TRUE(ListLockIsFree()) << "E_POINTER path";
}

TEST_F(FanOut, AnApplicationsCloseWaitsForADeliveryInProgress) {
    FakeTransport& t = *Transports(1);
    CNetSnkConnection* conn = AddConnection(m_sink, &t, 1);
    conn->Interface()->AddRef();
    t.BlockSends();
    auto streaming = std::async(std::launch::async, [this] { return Receive(0, 10); });
    ASSERT_TRUE(t.WaitInSend());
    auto closing = std::async(std::launch::async, [conn] { return conn->Close(); });
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close must wait for the fan-out";
    t.Unblock();
    EXPECT_EQ(streaming.get(), S_OK);
    EXPECT_EQ(closing.get(), S_OK);
    EXPECT_FALSE(t.m_bDisconnectDuringSend.load()) << "the transport was released under a Send";
    EXPECT_EQ(t.m_cDisconnects.load(), 1);
    conn->Interface()->Release();
    EXPECT_EQ(ConnectionCount(m_sink), 0);
}

TEST_F(FanOut, ASendInProgressHoldsUpNeitherAdmissionNorTheList) {
    FakeTransport* t = Transports(3);
    AddConnection(m_sink, &t[0], 1);
    AddConnection(m_sink, &t[1], 2);
    EXPECT_EQ(t[0].m_nQueueWaitMs.load(), 0u) << "a full client queue must not hold up the fan-out";
    t[0].BlockSends();
    auto streaming = std::async(std::launch::async, [this] { return Receive(0, 10, 7); });
    ASSERT_TRUE(t[0].WaitInSend());
    // Whatever one client's send is doing, a new client is admitted and the
    // list can be changed meanwhile.
    auto admitting = std::async(std::launch::async, [&] { AddConnection(m_sink, &t[2], 3); });
    EXPECT_EQ(admitting.wait_for(5s), std::future_status::ready) << "admission waited for the fan-out";
    EXPECT_TRUE(ListLockIsFree());
    t[0].Unblock();
    EXPECT_EQ(streaming.get(), S_OK);
    admitting.get();
    EXPECT_EQ(ConnectionCount(m_sink), 3);
    ASSERT_EQ(t[1].Sent().size(), 1u) << "the pass still reached the client behind the slow one";
    EXPECT_EQ(t[1].Sent()[0].bytes, Bytes(100, 7));
    EXPECT_TRUE(t[2].Sent().empty()) << "a client admitted during a pass starts with the next sample";
    ASSERT_EQ(Receive(10, 20, 8), S_OK);
    EXPECT_EQ(t[2].Sent().size(), 1u);
}

TEST_F(FanOut, CloseAllClosesEveryListedClient) {
    FakeTransport* t = Transports(3);
    for (int i = 0; i < 3; i++) AddConnection(m_sink, &t[i], 10 + i);
    IQVNetSnkConnection* found = nullptr;
    ASSERT_EQ(m_sink->FindConnection(11, &found), S_OK);
    ASSERT_NE(found, nullptr);
    LONG id = 0;
    found->get_ID(&id);
    EXPECT_EQ(id, 11);
    IQVNetSnkConnection* missing = reinterpret_cast<IQVNetSnkConnection*>(1);
    EXPECT_EQ(m_sink->FindConnection(99, &missing), S_OK);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(m_sink->CloseAll(), S_OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(t[i].m_cDisconnects.load(), 1);
    EXPECT_EQ(ConnectionCount(m_sink), 1) << "the one still held stays listed, closed";
    found->Release();
    EXPECT_EQ(ConnectionCount(m_sink), 0);
    EXPECT_TRUE(ListLockIsFree());
}

// The helpers a pass over n clients runs with, on this machine.
LONG ExpectedHelpers(LONG n) {
    const LONG cProcessors = (LONG)std::thread::hardware_concurrency();
    const LONG cMax = std::clamp<LONG>(cProcessors - 1, 0, CFanOutPool::kMaxHelpers);
    return std::clamp<LONG>(n / CFanOutPool::kClientsPerThread - 1, 0, cMax);
}

size_t ThreadsOfThisProcess() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
}

// Whether the process's threads come back to n, or fewer, within a generous
// bound (a joined thread may linger a moment in the task list). Fewer: a
// thread of an earlier test (a probe's std::async) may still have been
// leaving when n was counted. Up to 30 s: only helpers that never end take
// that long, however busy the machine is.
bool ThreadsReturnTo(size_t n) {
    for (int i = 0; i < 3000; i++) {
        if (ThreadsOfThisProcess() <= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The client has every sample of seeds [0, cSamples), each whole, in order,
// with its times rising.
void ExpectEverySampleInOrder(FakeTransport& t, int cSamples, const char* what) {
    const std::vector<SentRecord> sent = t.Sent();
    ASSERT_EQ(sent.size(), (size_t)cSamples) << what;
    for (int k = 0; k < cSamples; k++) {
        ASSERT_EQ(sent[k].bytes, Bytes(100, (BYTE)k)) << what << ": sample " << k;
        if (k > 0) {
            ASSERT_GT(sent[k].tStart, sent[k - 1].tStart) << what << ": sample " << k;
        }
    }
}

TEST_F(FanOut, EveryClientGetsEverySampleInOrderBelowAndAboveTheHelperThreshold) {
    struct Case {
        const char* name;
        LONG cClients;
        // Clients whose transport fails from sample cFailFrom on, during a
        // pass that others deliver beside it.
        std::vector<LONG> failing;
    } cases[] = {
        {"few clients: the streaming thread alone", 3, {}},
        {"just below the threshold", 2 * CFanOutPool::kClientsPerThread - 1, {}},
        {"at the threshold", 2 * CFanOutPool::kClientsPerThread, {}},
        {"many clients", 700, {}},
        {"many clients, two failing", 700, {5, 401}},
        {"few clients, one failing", 3, {1}},
    };
    constexpr int kSamples = 12;
    constexpr int kFailFrom = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNetSnk* sink = NewSink();
        std::unique_ptr<FakeTransport[]> t(new FakeTransport[c.cClients]);
        for (LONG i = 0; i < c.cClients; i++) AddConnection(sink, &t[i], i + 1);
        for (int k = 0; k < kSamples; k++) {
            if (k == kFailFrom) {
                for (LONG i : c.failing) t[i].m_hrSend = QVNET_E_CONNRESET;
            }
            IMediaSample* p = m_samples.Make(Bytes(100, (BYTE)k), true, 1000 * (k + 1), 1000 * (k + 2));
            EXPECT_EQ(sink->Receive(p), S_OK);
            p->Release();
        }
        EXPECT_EQ(sink->FanOutHelperCount(), ExpectedHelpers(c.cClients));
        const std::set<LONG> failing(c.failing.begin(), c.failing.end());
        for (LONG i = 0; i < c.cClients; i++) {
            if (failing.count(i) == 0) {
                ExpectEverySampleInOrder(t[i], kSamples, "a client that kept up");
                EXPECT_EQ(t[i].m_cDisconnects.load(), 0);
            } else {
                EXPECT_EQ(t[i].Sent().size(), (size_t)kFailFrom) << "a failing client";
                EXPECT_EQ(t[i].m_cDisconnects.load(), 1) << "a failing client is closed once";
            }
            if (HasFatalFailure()) break;
        }
        EXPECT_EQ(ConnectionCount(sink), c.cClients - (LONG)c.failing.size());
        sink->NonDelegatingRelease();
    }
}

TEST_F(FanOut, StopWhileSamplesFlowEndsTheHelpersAndLosesNoSample) {
    constexpr LONG kClients = 500;
    const size_t cThreadsBefore = ThreadsOfThisProcess();
    FakeTransport* t = Transports(kClients);
    for (LONG i = 0; i < kClients; i++) AddConnection(m_sink, &t[i], i + 1);
    constexpr int kSamples = 60;
    std::atomic<int> cPasses{0};
    auto streaming = std::async(std::launch::async, [&] {
        for (int k = 0; k < kSamples; k++) {
            EXPECT_EQ(Receive(1000 * (k + 1), 1000 * (k + 2), (BYTE)k), S_OK);
            cPasses++;
        }
    });
    // Stops land between and during passes; the passes after one start the
    // helpers again.
    for (int i = 0; i < 5 && cPasses.load() < kSamples; i++) {
        EXPECT_EQ(m_sink->StopStreaming(), S_OK);
        std::this_thread::sleep_for(2ms);
    }
    streaming.get();
    ASSERT_EQ(Receive(1000 * (kSamples + 1), 1000 * (kSamples + 2), (BYTE)kSamples), S_OK);
    EXPECT_EQ(m_sink->FanOutHelperCount(), ExpectedHelpers(kClients));
    for (LONG i = 0; i < kClients; i++) {
        ExpectEverySampleInOrder(t[i], kSamples + 1, "a client across the stops");
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(m_sink->StopStreaming(), S_OK);
    EXPECT_EQ(m_sink->FanOutHelperCount(), 0) << "a stopped sink keeps no helpers";
    EXPECT_TRUE(ThreadsReturnTo(cThreadsBefore)) << "the helpers' threads ended";
    // Destruction ends helpers that are still running too.
    ASSERT_EQ(Receive(100000, 101000, 1), S_OK);
    m_sink->NonDelegatingRelease();
    m_sink = NewSink();
    EXPECT_TRUE(ThreadsReturnTo(cThreadsBefore)) << "the released sink's helpers ended";
}

}  // namespace
}  // namespace snktest
