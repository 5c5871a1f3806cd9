// With tracing on: the queue's duration texts, and every trace line of the
// queue and the socket thread formatted on real paths (growth, waits,
// pruning, a refused connect, time-outs, a reset), so that each format meets
// the arguments it is given. The lines go nowhere: this program traces
// without a debugger or file target.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/netcon/hostsocket.h"
#include "netcon/socketthread.h"
#include "netcon/threadbufferqueue.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_ON | TRACE_TIME | TRACE_THREAD | TRACE_DIGIT_GROUPS;

namespace {

using namespace netcontest;

TEST(NetConTrace, DurationsAreSecondsOrMilliseconds) {
    const struct {
        LONGLONG ms;
        const char* text;
    } cases[] = {
        {0, "0ms"},
        {999, "999ms"},
        {-999, "-999ms"},
        {1000, "1.000s"},
        {1250, "1.250s"},
        {-1500, "-1.500s"},
        {86400000, "86400.000s"},
        {-1000, "-1.000s"},
        {61001, "61.001s"},
        {-86400001, "-86400.001s"},
    };
    char szText[kcchDuration];
    for (const auto& c : cases) EXPECT_STREQ(FormatDuration(c.ms, szText, sizeof(szText)), c.text) << c.ms;
    // The widest value fits the buffer size given for it.
    EXPECT_STREQ(FormatDuration(INT64_MIN, szText, sizeof(szText)), "-9223372036854775.808s");
}

// Socket threads format their trace texts at the same time: each text stays
// what its own caller formatted, however many other threads format
// meanwhile.
TEST(NetConTrace, ConcurrentCallersKeepTheirOwnTexts) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &nWrong] {
            char szDuration[kcchDuration];
            char szEvents[CSocketThread::kcchNetworkEvents];
            const char* pszExpected = t % 2 ? "FD_WRITE" : "FD_READ | FD_CLOSE";
            const LONG lEvents = t % 2 ? FD_WRITE : FD_READ | FD_CLOSE;
            char szExpected[16];
            std::snprintf(szExpected, sizeof(szExpected), "%dms", t);
            for (int i = 0; i < kRounds; ++i) {
                const char* pszDuration = FormatDuration(t, szDuration, sizeof(szDuration));
                const char* pszEvents = CSocketThread::FormatNetworkEvents(lEvents, szEvents, sizeof(szEvents));
                if (std::strcmp(pszDuration, szExpected) != 0 || std::strcmp(pszEvents, pszExpected) != 0) ++nWrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(nWrong.load(), 0);
}

TEST(NetConTrace, TracedPathsRun) {
    {
        HRESULT hr = S_OK;
        CThreadBufferQueue queue(2, 4, &hr);
        ASSERT_EQ(queue.AllocQueue(), S_OK);
        std::vector<BYTE> bytes(kcbQueueChunk, 1);
        const SendRecord record = {bytes.data(), kcbQueueChunk, 1000, 0, 10000000};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(queue.Queue(&record), S_OK);
        const SendRecord huge = {bytes.data(), 1, 1000, INT64_MIN + 1, INT64_MAX};
        EXPECT_EQ(queue.Queue(&huge), S_OK);
        queue.EmptySendQueue();
        queue.FreeQueue();
        EXPECT_EQ(queue.Queue(&record), S_FALSE);
    }
    {
        HRESULT hr = S_OK;
        CSocketThread thread(&hr);
        std::u16string url = LoopbackUrl(FreeLoopbackPort());
        EXPECT_NE(thread.Connect(url.c_str(), 5000), S_OK);
    }
    uint16_t port = 0;
    int listener = HostListen(&port, 16384);
    ASSERT_GE(listener, 0);
    HRESULT hr = S_OK;
    CSocketThread thread(&hr);
    ASSERT_EQ(thread.Connect(LoopbackUrl(port).c_str(), 5000), S_OK);
    int peer = HostAccept(listener, 5000);
    ASSERT_GE(peer, 0);
    BYTE buffer[16];
    ULONG received = 0;
    EXPECT_EQ(thread.Recv(buffer, sizeof(buffer), 100, &received), HRESULT_FROM_WIN32(WSAETIMEDOUT));
    thread.FlushBuffers();
    std::vector<BYTE> bytes(65536, 2);
    HRESULT sent = S_OK;
    for (int i = 0; i < 200 && sent == S_OK; ++i) sent = thread.QueueSend(bytes.data(), 65536, 100, i, i + 1);
    EXPECT_EQ(sent, HRESULT_FROM_WIN32(WSAETIMEDOUT));
    HostReset(peer);
    thread.Recv(buffer, sizeof(buffer), 1000, &received);
    HostClose(listener);
}

}  // namespace
