/*
 * Implements the test pins' type negotiation from their m_offered and m_accepted lists, the Pair
 * fixture, the RecordingPin log and SamplePool. RecordingPin writes each call's result as a short
 * string (S<start>, SEG, BF, EF, EOS) under its mutex, so tests can read a copy from another
 * thread and wait for it to grow. SamplePool numbers samples by their start time, which
 * RecordingPin then logs and compares with m_failAt. A global test environment checks, after every
 * test has run, that no base-class objects are left.
 */
#include "tests/platform/dshow/base/testfilters.h"
#include "annotatedmutex.h"

namespace dshowtest {

namespace {

// Needs an exact match, format bytes included; anything else gives S_FALSE, not a failure.
HRESULT Accepts(const std::vector<CMediaType>& accepted, const CMediaType* pmt) {
    for (const CMediaType& mt : accepted) {
        if (mt == *pmt) return S_OK;
    }
    return S_FALSE;
}

// A negative position gives E_INVALIDARG and one past the end gives VFW_S_NO_MORE_ITEMS; otherwise
// the result of copying the listed type is returned.
HRESULT Offer(const std::vector<CMediaType>& offered, int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if ((size_t)iPosition >= offered.size()) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(offered[iPosition]);
}

}  // namespace

TestOutputPin::TestOutputPin(TestSource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(NAME("test output"), pFilter, pLock, phr, u"Out") {}

HRESULT TestOutputPin::CheckMediaType(const CMediaType* pmt) { return Accepts(m_accepted, pmt); }

HRESULT TestOutputPin::GetMediaType(int iPosition, CMediaType* pmt) { return Offer(m_offered, iPosition, pmt); }

HRESULT TestOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    // Refuses only the one allocator that was named, so other allocators are still set up.
    if (pAlloc == m_refuseAllocator) return E_FAIL;
    ALLOCATOR_PROPERTIES request = m_request;
    // The alignment is the larger of the two: with m_request at 1 and a proposal of 16, 16 is
    // requested.
    if (pProps->cbAlign > request.cbAlign) request.cbAlign = pProps->cbAlign;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(&request, &actual);
}

TestInputPin::TestInputPin(TestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("test input"), pFilter, pLock, phr, u"In") {}

HRESULT TestInputPin::CheckMediaType(const CMediaType* pmt) { return Accepts(m_accepted, pmt); }

HRESULT TestInputPin::GetMediaType(int iPosition, CMediaType* pmt) { return Offer(m_offered, iPosition, pmt); }

// Both pins know the same H264 video type, so Connect can agree on it.
Pair::Pair() : src(new TestSource), sink(new TestSink) {
    CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    src->Pin()->m_offered.push_back(video);
    src->Pin()->m_accepted.push_back(video);
    sink->Pin()->m_accepted.push_back(video);
}

Pair::~Pair() {
    // Both filters are stopped before the pins are disconnected.
    src->Stop();
    sink->Stop();
    src->Pin()->Disconnect();
    sink->Pin()->Disconnect();
}

STDMETHODIMP RecordingPin::QueryInterface(REFIID riid, void** ppv) {
    // Exposes IPin and IMemInputPin and adds a reference for each one it hands out.
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
        *ppv = static_cast<IMemInputPin*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP RecordingPin::Receive(IMediaSample* pSample) {
    REFERENCE_TIME start = -1, stop = -1;
    // The sample's start time is its number from SamplePool; -1 is logged if no time can be read.
    pSample->GetTime(&start, &stop);
    Log("S" + std::to_string(start));
    // The sample is not released here; the caller keeps it.
    return start == m_failAt ? m_hrFail : S_OK;
}

STDMETHODIMP RecordingPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nProcessed) {
    {
        // m_batchSizes is not guarded by the mutex in its declaration, so the push takes the lock
        // by hand.
        vorn::MutexLock lock(m_mutex);
        m_batchSizes.push_back(nSamples);
    }
    *nProcessed = 0;
    for (LONG i = 0; i < nSamples; i++) {
        HRESULT hr = Receive(pSamples[i]);
        // Stops at the first result other than S_OK; nProcessed counts only the samples before it.
        if (hr != S_OK) return hr;
        (*nProcessed)++;
    }
    return S_OK;
}

bool RecordingPin::WaitForLog(size_t n, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    // Polls every millisecond, then checks once more after the timeout so an entry that arrives at
    // the last moment still counts.
    while (GetTickCount() - start < timeoutMs) {
        if (LogCopy().size() >= n) return true;
        Sleep(1);
    }
    return LogCopy().size() >= n;
}

SamplePool::SamplePool(LONG count, LONG size) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a constructor.
    EXPECT_EQ(CreateMemoryAllocator(&m_pAlloc), S_OK);
    // count buffers of size bytes each, alignment 1 and no prefix; Commit must follow before
    // GetBuffer can hand out samples.
    ALLOCATOR_PROPERTIES request = {count, size, 1, 0}, actual;
    EXPECT_EQ(m_pAlloc->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(m_pAlloc->Commit(), S_OK);
}

SamplePool::~SamplePool() {
    m_pAlloc->Decommit();
    m_pAlloc->Release();
}

IMediaSample* SamplePool::Get(REFERENCE_TIME n) {
    IMediaSample* pSample = nullptr;
    // AM_GBF_NOWAIT makes an empty pool fail at once instead of blocking, so the test gets a
    // failure and a null sample rather than a hang.
    EXPECT_EQ(m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    if (pSample) {
        // The stop is one past the start, so sample n spans n to n + 1.
        REFERENCE_TIME stop = n + 1;
        pSample->SetTime(&n, &stop);
    }
    return pSample;
}

// Reaching GetFreeCount needs the concrete CMemAllocator class behind the interface.
LONG SamplePool::FreeCount() { return static_cast<CMemAllocator*>(m_pAlloc)->GetFreeCount(); }

}  // namespace dshowtest

namespace {

// Every object of the base classes must be gone when the tests end: a
// leaked pin reference or sample keeps its filter or allocator alive.
class NoObjectsLeft : public ::testing::Environment {
public:
    // Runs once, after all tests.
    void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), 0); }
};

// Registered during static initialisation; gtest takes ownership of the environment.
const auto* const g_noObjectsLeft = ::testing::AddGlobalTestEnvironment(new NoObjectsLeft);

}  // namespace
