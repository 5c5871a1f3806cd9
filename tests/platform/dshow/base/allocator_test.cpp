// Allocator negotiation at connection and the memory allocator's pool:
// properties, blocking GetBuffer, decommit waking waiters, and samples going
// back to the pool on their last release.
#include <thread>

#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

TEST(AllocatorNegotiation, UsesTheDownstreamAllocatorFirst) {
    Pair p;
    ASSERT_EQ(p.Connect(), S_OK);
    ASSERT_NE(p.sink->Pin()->Allocator(), nullptr);
    EXPECT_EQ(p.src->Pin()->Allocator(), p.sink->Pin()->Allocator());
    ALLOCATOR_PROPERTIES props;
    ASSERT_EQ(p.src->Pin()->Allocator()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    EXPECT_EQ(props.cbBuffer, 4096);
}

struct FallbackCase {
    const char* name;
    HRESULT getAllocator;   // the sink's GetAllocator result
    bool refuseDownstream;  // DecideBufferSize refuses the sink's allocator
};

class AllocatorFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(AllocatorFallback, FallsBackToTheOutputPinsOwnAllocator) {
    Pair p;
    // A failing GetAllocator means the sink offers no allocator.
    p.sink->Pin()->m_hrGetAllocator = GetParam().getAllocator;
    IMemAllocator* pDownstream = nullptr;
    if (GetParam().refuseDownstream) {
        // Fetches the sink's allocator so the source can refuse it; the reference taken here is
        // released at the end.
        ASSERT_EQ(p.sink->Pin()->GetAllocator(&pDownstream), S_OK);
        p.src->Pin()->m_refuseAllocator = pDownstream;
    }
    ASSERT_EQ(p.Connect(), S_OK);
    IMemAllocator* pUsed = p.src->Pin()->Allocator();
    ASSERT_NE(pUsed, nullptr);
    // When nothing was fetched, pDownstream is null and this holds trivially, since pUsed is not
    // null.
    EXPECT_NE(pUsed, pDownstream);
    // The input pin is told which allocator the connection uses.
    EXPECT_EQ(p.sink->Pin()->m_notified, pUsed);
    EXPECT_EQ(p.sink->Pin()->Allocator(), pUsed);
    if (pDownstream) pDownstream->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocatorFallback,
                         ::testing::Values(FallbackCase{"NoDownstreamAllocator", E_NOTIMPL, false},
                                           FallbackCase{"DownstreamAllocatorRefused", S_OK, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PropsCase {
    const char* name;
    ALLOCATOR_PROPERTIES request;
    HRESULT result;
    LONG cbBuffer;  // granted, when result is S_OK
};

class MemAllocatorProperties : public ::testing::TestWithParam<PropsCase> {};

TEST_P(MemAllocatorProperties, ChecksAndRoundsTheRequest) {
    const PropsCase& c = GetParam();
    IMemAllocator* pAlloc = nullptr;
    ASSERT_EQ(CreateMemoryAllocator(&pAlloc), S_OK);
    ALLOCATOR_PROPERTIES request = c.request, actual;
    EXPECT_EQ(pAlloc->SetProperties(&request, &actual), c.result);
    if (c.result == S_OK) {
        // The fields of request are {cBuffers, cbBuffer, cbAlign, cbPrefix}; 100 rounded up to a
        // 16-byte alignment gives 112, or 7 * 16.
        EXPECT_EQ(actual.cbBuffer, c.cbBuffer);
        ASSERT_EQ(pAlloc->Commit(), S_OK);
        // Every buffer starts at the alignment and holds cbBuffer bytes.
        IMediaSample* samples[4] = {};
        // At most four samples are checked, the size of the array.
        for (LONG i = 0; i < actual.cBuffers && i < 4; i++) {
            ASSERT_EQ(pAlloc->GetBuffer(&samples[i], nullptr, nullptr, 0), S_OK);
            BYTE* pb = nullptr;
            samples[i]->GetPointer(&pb);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pb) % actual.cbAlign, 0u);
            EXPECT_EQ(samples[i]->GetSize(), actual.cbBuffer);
            // Writes the whole prefix and buffer, so every granted byte is touched.
            memset(pb - actual.cbPrefix, 0xAB, actual.cbPrefix + actual.cbBuffer);
        }
        // Every sample goes back before Decommit.
        for (auto* s : samples) {
            if (s) s->Release();
        }
        EXPECT_EQ(pAlloc->Decommit(), S_OK);
    }
    pAlloc->Release();
}

// PoolTooLarge asks for 0x10000 * 0x10000, or 2^32 bytes; SizeOverflowsWithPrefix adds 16 prefix
// bytes to 0x7FFFFFFF, past the range of a LONG.
INSTANTIATE_TEST_SUITE_P(Cases, MemAllocatorProperties,
                         ::testing::Values(PropsCase{"Plain", {3, 100, 1, 0}, S_OK, 100},
                                           PropsCase{"RoundedToAlignment", {2, 100, 16, 0}, S_OK, 112},
                                           PropsCase{"PrefixBeforeAnAlignedBuffer", {2, 100, 16, 8}, S_OK, 112},
                                           PropsCase{"ZeroAlignment", {1, 100, 0, 0}, VFW_E_BADALIGN, 0},
                                           PropsCase{"AlignmentNotAPowerOfTwo", {1, 100, 12, 0}, VFW_E_BADALIGN, 0},
                                           PropsCase{"NegativeCount", {-1, 100, 1, 0}, E_INVALIDARG, 0},
                                           PropsCase{"NegativePrefix", {1, 100, 1, -4}, E_INVALIDARG, 0},
                                           PropsCase{"PoolTooLarge", {0x10000, 0x10000, 1, 0}, E_INVALIDARG, 0},
                                           PropsCase{
                                               "SizeOverflowsWithPrefix", {1, 0x7FFFFFFF, 16, 16}, E_INVALIDARG, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two 256-byte buffers, set but not committed; each test commits on its own.
class MemAllocatorPool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateMemoryAllocator(&m_pAlloc), S_OK);
        ALLOCATOR_PROPERTIES request = {2, 256, 1, 0}, actual;
        ASSERT_EQ(m_pAlloc->SetProperties(&request, &actual), S_OK);
    }
    void TearDown() override {
        if (m_pAlloc) {
            // Decommit's result is ignored, since some tests have already decommitted.
            m_pAlloc->Decommit();
            m_pAlloc->Release();
        }
    }
    // The cast relies on CreateMemoryAllocator returning a CMemAllocator.
    LONG FreeCount() { return static_cast<CMemAllocator*>(m_pAlloc)->GetFreeCount(); }

    IMemAllocator* m_pAlloc = nullptr;
};

TEST_F(MemAllocatorPool, GetBufferNeedsACommit) {
    IMediaSample* s = nullptr;
    // Without a commit, GetBuffer fails and leaves the sample pointer null.
    EXPECT_EQ(m_pAlloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    ALLOCATOR_PROPERTIES request = {4, 256, 1, 0}, actual;
    // Once committed, the properties are locked.
    EXPECT_EQ(m_pAlloc->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
}

TEST_F(MemAllocatorPool, SampleReturnsToThePoolOnItsLastReleaseClean) {
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(m_pAlloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    // One of the two buffers is out, so one is free.
    EXPECT_EQ(FreeCount(), 1);
    REFERENCE_TIME t0 = 10, t1 = 20;
    s->SetTime(&t0, &t1);
    s->SetSyncPoint(TRUE);
    CMediaType mt = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    s->SetMediaType(&mt);

    s->AddRef();
    // The AddRef'd release leaves one reference, and the sample stays out of the pool.
    EXPECT_EQ(s->Release(), 1u);
    EXPECT_EQ(FreeCount(), 1);
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(FreeCount(), 2);

    // Whichever sample comes next carries nothing of the previous use.
    IMediaSample* a = nullptr;
    IMediaSample* b = nullptr;
    ASSERT_EQ(m_pAlloc->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(m_pAlloc->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
    for (IMediaSample* x : {a, b}) {
        EXPECT_EQ(x->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
        EXPECT_EQ(x->IsSyncPoint(), S_FALSE);
        AM_MEDIA_TYPE* pmt = nullptr;
        EXPECT_EQ(x->GetMediaType(&pmt), S_FALSE);
    }
    IMediaSample* c = nullptr;
    // The pool is empty; AM_GBF_NOWAIT makes GetBuffer fail with VFW_E_TIMEOUT instead of
    // blocking.
    EXPECT_EQ(m_pAlloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    // Decommitted with samples out: properties stay locked until they return.
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    ALLOCATOR_PROPERTIES request = {4, 256, 1, 0}, actual;
    EXPECT_EQ(m_pAlloc->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
    a->Release();
    b->Release();
    EXPECT_EQ(m_pAlloc->SetProperties(&request, &actual), S_OK);
}

TEST_F(MemAllocatorPool, BlockedGetBufferGetsAReleasedSample) {
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* held[2] = {};
    ASSERT_EQ(m_pAlloc->GetBuffer(&held[0], nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(m_pAlloc->GetBuffer(&held[1], nullptr, nullptr, 0), S_OK);

    // E_PENDING marks "not returned yet"; the waiter overwrites it with its result.
    std::atomic<HRESULT> result{E_PENDING};
    IMediaSample* got = nullptr;
    std::thread waiter([&] { result = m_pAlloc->GetBuffer(&got, nullptr, nullptr, 0); });
    // After 50 ms, the waiter should still be blocked, since both buffers are held.
    Sleep(50);
    EXPECT_EQ(result.load(), E_PENDING);
    held[1]->Release();
    waiter.join();
    EXPECT_EQ(result.load(), S_OK);
    // The only buffer freed is held[1], so the waiter gets that same sample.
    EXPECT_EQ(got, held[1]);
    got->Release();
    held[0]->Release();
}

TEST_F(MemAllocatorPool, DecommitWakesBlockedGetBufferWithNotCommitted) {
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* held[2] = {};
    ASSERT_EQ(m_pAlloc->GetBuffer(&held[0], nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(m_pAlloc->GetBuffer(&held[1], nullptr, nullptr, 0), S_OK);

    // Three waiters block on an empty pool, and one Decommit must wake them all.
    constexpr int kWaiters = 3;
    std::atomic<int> done{0};
    // Each thread writes its own slot, which is read only after the joins.
    HRESULT results[kWaiters];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&, i] {
            IMediaSample* s = nullptr;
            results[i] = m_pAlloc->GetBuffer(&s, nullptr, nullptr, 0);
            if (s) s->Release();
            done++;
        });
    }
    Sleep(50);
    EXPECT_EQ(done.load(), 0);
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    DWORD start = GetTickCount();
    while (done.load() < kWaiters && GetTickCount() - start < 10000) Sleep(1);
    ASSERT_EQ(done.load(), kWaiters);
    for (auto& t : waiters) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, VFW_E_NOT_COMMITTED);
    held[0]->Release();
    held[1]->Release();
}

TEST(MemAllocatorLifetime, OutstandingSamplesKeepADecommittedAllocatorAlive) {
    // ObjectsActive counts live base objects; the count must return to this value once the last
    // sample goes.
    LONG before = CBaseObject::ObjectsActive();
    IMemAllocator* pAlloc = nullptr;
    ASSERT_EQ(CreateMemoryAllocator(&pAlloc), S_OK);
    ALLOCATOR_PROPERTIES request = {1, 64, 1, 0}, actual;
    ASSERT_EQ(pAlloc->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(pAlloc->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(pAlloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(pAlloc->Decommit(), S_OK);
    // This drops the last user reference while the sample is still out.
    pAlloc->Release();
    // The last user reference is gone, the sample still works.
    BYTE* pb = nullptr;
    ASSERT_EQ(s->GetPointer(&pb), S_OK);
    memset(pb, 1, 64);
    EXPECT_EQ(s->SetActualDataLength(64), S_OK);
    // The allocator is still counted, kept alive by the outstanding sample.
    EXPECT_GT(CBaseObject::ObjectsActive(), before);
    s->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(MemAllocatorLifetime, ReleaseBufferRefusesForeignSamples) {
    SamplePool a(1), b(1);
    IMediaSample* s = a.Get(0);
    // Another allocator refuses the sample.
    EXPECT_EQ(b.Allocator()->ReleaseBuffer(s), E_INVALIDARG);
    // Still referenced: its own allocator refuses it too.
    EXPECT_EQ(a.Allocator()->ReleaseBuffer(s), E_INVALIDARG);
    s->Release();
    // After its last Release, the sample is back in its own pool, and the other pool is unchanged.
    EXPECT_EQ(a.FreeCount(), 1);
    EXPECT_EQ(b.FreeCount(), 1);
}
