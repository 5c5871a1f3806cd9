// The per-input sample queue: what a queued node keeps of a sample, the two
// ends of the queue, and the dropping of a group of pictures.
#include <gtest/gtest.h>

#include <vector>

#include "tests/netmux/muxtestfilters.h"
#include "netmux/samplequeue.h"

namespace {

using muxtest::Pattern;

// Samples from a committed memory allocator.
class SamplePool {
public:
    SamplePool() {
        EXPECT_EQ(CreateMemoryAllocator(&m_pAlloc), S_OK);
        ALLOCATOR_PROPERTIES request = {4, 4096, 1, 0}, actual;
        EXPECT_EQ(m_pAlloc->SetProperties(&request, &actual), S_OK);
        EXPECT_EQ(m_pAlloc->Commit(), S_OK);
    }
    ~SamplePool() {
        m_pAlloc->Decommit();
        m_pAlloc->Release();
    }
    // The caller releases the sample.
    IMediaSample* Get(size_t cb, const REFERENCE_TIME* pStart, const REFERENCE_TIME* pStop, bool sync = false) {
        IMediaSample* pSample = nullptr;
        EXPECT_EQ(m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0), S_OK);
        BYTE* pb = nullptr;
        pSample->GetPointer(&pb);
        std::vector<BYTE> bytes = Pattern(cb);
        if (cb) memcpy(pb, bytes.data(), cb);
        pSample->SetActualDataLength((LONG)cb);
        REFERENCE_TIME start = pStart ? *pStart : 0, stop = pStop ? *pStop : 0;
        pSample->SetTime(pStart ? &start : nullptr, pStop ? &stop : nullptr);
        pSample->SetSyncPoint(sync);
        return pSample;
    }

private:
    IMemAllocator* m_pAlloc = nullptr;
};

struct NodeView {
    REFERENCE_TIME start;
    REFERENCE_TIME duration;
    DWORD flags;
    LONG cb;
};

std::vector<NodeView> Nodes(CSampleQueue& q) {
    CAutoLock lock(q.Lock());
    std::vector<NodeView> nodes;
    for (CSampleQueueNode* p = q.m_pOldest; p; p = p->m_pNewer)
        nodes.push_back({p->m_rtStart, p->m_rtDuration, p->m_dwFlags, p->m_cbUsed});
    return nodes;
}

TEST(SampleQueue, KeepsTheSampleTimesFlagsAndBytesInOneNode) {
    SamplePool pool;
    CSampleQueue q(3);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    REFERENCE_TIME start = 1000, stop = 1500;
    IMediaSample* pSample = pool.Get(100, &start, &stop, true);
    pSample->SetDiscontinuity(TRUE);
    ASSERT_EQ(q.QueueSample(pSample, 100, 100), S_OK);
    pSample->Release();

    ASSERT_EQ(q.m_nNodes, 1);
    EXPECT_EQ(q.m_cbQueued, 100);
    CSampleQueueNode* pNode = q.m_pOldest;
    EXPECT_EQ(pNode->m_nQueue, 3);
    EXPECT_EQ(pNode->m_rtStart, 1000);
    EXPECT_EQ(pNode->m_rtDuration, 500);
    EXPECT_EQ(pNode->m_dwFlags, (DWORD)(QueueFlagSyncPoint | QueueFlagDiscontinuity | QueueFlagTimeValid));
    EXPECT_EQ(std::vector<BYTE>(pNode->m_pData, pNode->m_pData + pNode->m_cbUsed), Pattern(100));
    EXPECT_EQ(q.m_rtNext, 1500);
}

TEST(SampleQueue, UntimedSamplesStartAtTheFallbackWithNoDuration) {
    SamplePool pool;
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    q.m_rtNext = 777;
    for (int i = 0; i < 2; ++i) {
        IMediaSample* pSample = pool.Get(10, nullptr, nullptr);
        ASSERT_EQ(q.QueueSample(pSample, 10, 10), S_OK);
        pSample->Release();
    }
    std::vector<NodeView> nodes = Nodes(q);
    ASSERT_EQ(nodes.size(), 2u);
    for (const NodeView& n : nodes) {
        EXPECT_EQ(n.start, 777);
        EXPECT_EQ(n.duration, 0);
        EXPECT_EQ(n.flags & QueueFlagTimeValid, 0u);
    }
}

TEST(SampleQueue, StartOnlySampleKeepsTheStopItReports) {
    SamplePool pool;
    CSampleQueue q(0);
    REFERENCE_TIME start = 5000;
    IMediaSample* pSample = pool.Get(10, &start, nullptr);
    REFERENCE_TIME reportedStart = 0, reportedStop = 0;
    ASSERT_EQ(pSample->GetTime(&reportedStart, &reportedStop), VFW_S_NO_STOP_TIME);
    ASSERT_EQ(q.QueueSample(pSample, 10, 10), S_OK);
    pSample->Release();
    std::vector<NodeView> nodes = Nodes(q);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].flags & QueueFlagTimeValid, (DWORD)QueueFlagTimeValid);
    EXPECT_EQ(nodes[0].start, 5000);
    EXPECT_EQ(nodes[0].duration, reportedStop - reportedStart);
}

TEST(SampleQueue, EmptySampleQueuesNothingAndKeepsTheFallback) {
    SamplePool pool;
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    q.m_rtNext = 42;
    REFERENCE_TIME start = 100, stop = 200;
    IMediaSample* pSample = pool.Get(0, &start, &stop);
    EXPECT_EQ(q.QueueSample(pSample, 0, 0), S_OK);
    pSample->Release();
    EXPECT_EQ(q.m_nNodes, 0);
    EXPECT_EQ(q.m_rtNext, 42);
}

TEST(SampleQueue, NodeSizesCutASampleAndRefuseOneThatHoldsNothing) {
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    std::vector<BYTE> bytes = Pattern(10);
    ASSERT_EQ(q.AppendData(bytes.data(), 10, 100, 400, QueueFlagTimeValid | QueueFlagSyncPoint, 4, 3), S_OK);
    std::vector<NodeView> nodes = Nodes(q);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].cb, 4);
    EXPECT_EQ(nodes[0].start, 100);
    EXPECT_EQ(nodes[0].duration, 300);
    EXPECT_EQ(nodes[1].cb, 3);
    EXPECT_EQ(nodes[1].start, 400);
    EXPECT_EQ(nodes[1].duration, 0);
    EXPECT_EQ(nodes[1].flags, 0u);
    EXPECT_EQ(nodes[2].cb, 3);
    EXPECT_EQ(q.m_rtNext, 400);

    CSampleQueue refused(0);
    CAutoLock refusedLock(refused.Lock());  // single-threaded, but the fields read below are guarded
    EXPECT_EQ(refused.AppendData(bytes.data(), 10, 0, 0, 0, 10, 0), E_INVALIDARG);
    EXPECT_EQ(refused.AppendData(bytes.data(), 10, 0, 0, QueueFlagSyncPoint, 4, 0), E_INVALIDARG);
    EXPECT_EQ(refused.m_nNodes, 0);
}

TEST(SampleQueue, EndsOfAnEmptyAndOfAOneNodeQueue) {
    CSampleQueue q(0);
    EXPECT_EQ(q.GetOldestStart(), 0);
    EXPECT_EQ(q.GetNewestStop(), 0);
    EXPECT_EQ(q.GetDuration(), 0);
    EXPECT_EQ(q.RemoveOldest(), nullptr);

    BYTE b = 1;
    ASSERT_EQ(q.AppendData(&b, 1, 300, 550, QueueFlagTimeValid, 1, 1), S_OK);
    EXPECT_EQ(q.GetOldestStart(), 300);
    EXPECT_EQ(q.GetNewestStop(), 550);
    EXPECT_EQ(q.GetDuration(), 250);

    // Appended order, not time order, decides the ends.
    ASSERT_EQ(q.AppendData(&b, 1, 100, 200, QueueFlagTimeValid, 1, 1), S_OK);
    EXPECT_EQ(q.GetOldestStart(), 300);
    EXPECT_EQ(q.GetNewestStop(), 200);
}

TEST(SampleQueue, DeletingANodeUnlinksItOnlyWhileLinked) {
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    BYTE bytes[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(q.AppendData(bytes, 3, i * 10, i * 10 + 5, QueueFlagTimeValid, 3, 3), S_OK);

    CSampleQueueNode* pOldest = q.RemoveOldest();
    ASSERT_NE(pOldest, nullptr);
    EXPECT_EQ(q.m_nNodes, 2);
    EXPECT_EQ(pOldest->m_pOwner, nullptr);
    delete pOldest;
    EXPECT_EQ(q.m_nNodes, 2);
    EXPECT_EQ(q.m_cbQueued, 6);

    delete q.m_pNewest->m_pOlder;  // the middle node
    EXPECT_EQ(q.m_nNodes, 1);
    EXPECT_EQ(q.m_cbQueued, 3);
    EXPECT_EQ(q.m_pOldest, q.m_pNewest);
    EXPECT_EQ(q.GetOldestStart(), 20);
}

// Node kinds for the group cases: P a picture that depends on others, S a
// sync point.
struct DropCase {
    const char* name;
    const char* nodes;
    int result;
    const char* left;  // what stays, with D for a sync node marked as a discontinuity
};

class DropGroupTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropGroupTest, DropsOnlyACompleteOldestGroup) {
    const DropCase& c = GetParam();
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    for (int i = 0; c.nodes[i]; ++i) {
        BYTE b[2] = {(BYTE)i, (BYTE)i};
        DWORD flags = QueueFlagTimeValid | (c.nodes[i] == 'S' ? (DWORD)QueueFlagSyncPoint : 0u);
        ASSERT_EQ(q.AppendData(b, 1 + (i % 2), i * 100, i * 100 + 100, flags, 2, 2), S_OK);
    }
    LONG cbBefore = q.m_cbQueued;

    EXPECT_EQ(q.DropGroup(), c.result);

    std::string left;
    LONG cbLeft = 0;
    for (const NodeView& n : Nodes(q)) {
        left += (n.flags & QueueFlagSyncPoint) ? ((n.flags & QueueFlagDiscontinuity) ? 'D' : 'S') : 'P';
        cbLeft += n.cb;
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(q.m_nNodes, (LONG)left.size());
    EXPECT_EQ(q.m_cbQueued, cbLeft);
    if (c.result == 1) {
        EXPECT_EQ(q.m_cbQueued, cbBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DropGroupTest,
                         ::testing::Values(DropCase{"Empty", "", 1, ""}, DropCase{"NoSyncNode", "PPP", 1, "PPP"},
                                           DropCase{"OneSyncNode", "PPSPP", 1, "PPSPP"},
                                           DropCase{"TailBeforeTheGroupStays", "PPSPPSP", 0, "PPDP"},
                                           DropCase{"SyncNodesBackToBack", "SSS", 0, "DS"}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// A node given back after writing is reused for a later sample with that
// sample's own times, flags and bytes: nothing of the earlier sample stays,
// and it is counted again only once linked.
TEST(SampleQueue, RecycledNodeCarriesOnlyTheNextSample) {
    CSampleQueue q(2);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    const std::vector<BYTE> big = Pattern(3000);
    ASSERT_EQ(q.AppendData(big.data(), 3000, 10, 20, QueueFlagTimeValid | QueueFlagSyncPoint | QueueFlagDiscontinuity,
                           3000, 3000),
              S_OK);
    CSampleQueueNode* pFirst = q.RemoveOldest();
    ASSERT_NE(pFirst, nullptr);
    q.Recycle(pFirst);
    EXPECT_EQ(q.m_nNodes, 0);
    EXPECT_EQ(q.m_cbQueued, 0);
    EXPECT_EQ(q.m_pOldest, nullptr);

    const BYTE small[3] = {7, 8, 9};
    ASSERT_EQ(q.AppendData(small, 3, 0, 0, 0, 3, 3), S_OK);
    ASSERT_EQ(q.m_nNodes, 1);
    EXPECT_EQ(q.m_cbQueued, 3);
    CSampleQueueNode* pNode = q.m_pOldest;
    EXPECT_EQ(pNode, pFirst);
    EXPECT_EQ(pNode->m_nQueue, 2);
    EXPECT_EQ(pNode->m_rtStart, 20);
    EXPECT_EQ(pNode->m_rtDuration, 0);
    EXPECT_EQ(pNode->m_dwFlags, 0u);
    EXPECT_EQ(std::vector<BYTE>(pNode->m_pData, pNode->m_pData + pNode->m_cbUsed), std::vector<BYTE>(small, small + 3));
    EXPECT_EQ(pNode->m_pOlder, nullptr);
    EXPECT_EQ(pNode->m_pNewer, nullptr);
    EXPECT_EQ(pNode->m_pOwner, &q);

    // A node of another queue and one beyond the spare list's bound are
    // deleted, not kept (the sanitizer build sees a leak otherwise).
    CSampleQueue other(5);
    ASSERT_EQ(other.AppendData(small, 3, 0, 0, 0, 3, 3), S_OK);
    q.Recycle(other.RemoveOldest());
    std::vector<CSampleQueueNode*> removed;
    for (int i = 0; i < CSampleQueue::kMaxSpareNodes + 2; ++i) {
        ASSERT_EQ(q.AppendData(small, 3, 0, 0, 0, 3, 3), S_OK);
    }
    while (CSampleQueueNode* p = q.RemoveOldest()) removed.push_back(p);
    for (CSampleQueueNode* p : removed) q.Recycle(p);
    EXPECT_EQ(q.m_nNodes, 0);
}

// A spare whose block is smaller than the next sample is reused with a new
// block: the sample's bytes arrive whole, with none of the earlier ones.
TEST(SampleQueue, RecycledNodeTooSmallForTheNextSampleTakesItWhole) {
    CSampleQueue q(1);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    const BYTE small[3] = {7, 8, 9};
    ASSERT_EQ(q.AppendData(small, 3, 0, 10, QueueFlagTimeValid, 3, 3), S_OK);
    CSampleQueueNode* pFirst = q.RemoveOldest();
    q.Recycle(pFirst);

    const std::vector<BYTE> big = Pattern(5000);
    ASSERT_EQ(q.AppendData(big.data(), 5000, 10, 20, QueueFlagTimeValid | QueueFlagSyncPoint, 5000, 5000), S_OK);
    ASSERT_EQ(q.m_nNodes, 1);
    CSampleQueueNode* pNode = q.m_pOldest;
    EXPECT_EQ(pNode, pFirst);
    EXPECT_GE(pNode->m_cbCapacity, 5000);
    EXPECT_EQ(std::vector<BYTE>(pNode->m_pData, pNode->m_pData + pNode->m_cbUsed), big);
    EXPECT_EQ(q.m_cbQueued, 5000);
    EXPECT_EQ(q.m_rtNext, 20);
}

TEST(SampleQueue, FlushDeletesEverythingAndResetAlsoTheFallback) {
    CSampleQueue q(0);
    CAutoLock lock(q.Lock());  // single-threaded, but the fields read below are guarded
    BYTE b = 0;
    ASSERT_EQ(q.AppendData(&b, 1, 10, 20, QueueFlagTimeValid, 1, 1), S_OK);
    q.Flush();
    EXPECT_EQ(q.m_nNodes, 0);
    EXPECT_EQ(q.m_cbQueued, 0);
    EXPECT_EQ(q.m_rtNext, 20);
    ASSERT_EQ(q.AppendData(&b, 1, 10, 20, QueueFlagTimeValid, 1, 1), S_OK);
    q.Reset();
    EXPECT_EQ(q.m_nNodes, 0);
    EXPECT_EQ(q.m_rtNext, 0);
}

}  // namespace
