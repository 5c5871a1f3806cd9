// Output samples carry the payload where the parse buffer read it: a
// downstream filter that keeps them (for as long as it likes, past Stop and
// past the demultiplexer itself) still reads the bytes that were delivered,
// and keeping many does not make the demultiplexer set aside more than its
// share limit.
#include <condition_variable>

#include "annotatedmutex.h"
#include "netdmx/basedmxoutputpin.h"
#include "netdmx/netdmx.h"
#include "tests/netdmx/dmxtest.h"

namespace dmxtest {
namespace {

const CLSID kHoldingSinkClsid = {0x2d6f7a41, 0x5c0e, 0x4b8a, {0x9e, 0x13, 0x47, 0x20, 0x88, 0x6b, 0xd1, 0x0f}};

class HoldingSink;

class HoldingPin : public CBaseInputPin {
public:
    HoldingPin(HoldingSink* pSink, CCritSec* pLock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

private:
    HoldingSink* m_pSink;
};

// A sink that keeps a reference on every sample it receives until the test
// lets them go. Made with new (count 0); the test holds the reference.
class HoldingSink : public CBaseFilter {
public:
    HoldingSink()
        : CBaseFilter(NAME("Holding sink"), nullptr, &m_lock, kHoldingSinkClsid), m_pin(this, &m_lock, nullptr) {}
    ~HoldingSink() override { ReleaseAll(); }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IPin* Pin() { return &m_pin; }

    void Hold(IMediaSample* pSample) {
        pSample->AddRef();
        IMediaSample* pOldest = nullptr;
        {
            vorn::MutexLock lock(m_mutex);
            m_held.push_back(pSample);
            m_cReceived++;
            if (m_cKeep > 0 && m_held.size() > m_cKeep) {
                pOldest = m_held.front();
                m_held.erase(m_held.begin());
            }
        }
        if (pOldest) pOldest->Release();
    }
    // From now on only the newest cKeep samples are held, as a decoder
    // keeps its reference pictures until newer ones come; 0: every one.
    void KeepNewest(size_t cKeep) {
        vorn::MutexLock lock(m_mutex);
        m_cKeep = cKeep;
    }
    size_t ReceivedCount() {
        vorn::MutexLock lock(m_mutex);
        return m_cReceived;
    }
    void EndOfStream() {
        vorn::MutexLock lock(m_mutex);
        m_bEnded = true;
        m_cv.notify_all();
    }
    bool WaitForEndOfStream() {
        vorn::MutexLock lock(m_mutex);
        return lock.WaitFor(m_cv, std::chrono::milliseconds(kWaitMs),
                            [&]() VORN_REQUIRES(m_mutex) { return m_bEnded; });
    }
    std::vector<IMediaSample*> Held() {
        vorn::MutexLock lock(m_mutex);
        return m_held;
    }
    // Lets every held sample go and forgets the end of stream.
    void ReleaseAll() {
        std::vector<IMediaSample*> held;
        {
            vorn::MutexLock lock(m_mutex);
            held.swap(m_held);
            m_bEnded = false;
        }
        for (IMediaSample* pSample : held) pSample->Release();
    }

private:
    // The filter lock, shared with the pin; outermost.
    CCritSec m_lock;
    HoldingPin m_pin;
    // Guards the held samples and the end flag; innermost, never held
    // around a call out of the sink.
    vorn::Mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<IMediaSample*> m_held VORN_GUARDED_BY(m_mutex);
    size_t m_cKeep VORN_GUARDED_BY(m_mutex) = 0;
    size_t m_cReceived VORN_GUARDED_BY(m_mutex) = 0;
    bool m_bEnded VORN_GUARDED_BY(m_mutex) = false;
};

HoldingPin::HoldingPin(HoldingSink* pSink, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Holding pin"), pSink, pLock, phr, u"In"), m_pSink(pSink) {}

STDMETHODIMP HoldingPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    m_pSink->Hold(pSample);
    return S_OK;
}

STDMETHODIMP HoldingPin::EndOfStream() {
    m_pSink->EndOfStream();
    return S_OK;
}

void ExpectHeld(const std::vector<IMediaSample*>& held, const std::vector<ExpectedSample>& want,
                const std::string& what) {
    ASSERT_EQ(held.size(), want.size()) << what;
    for (size_t i = 0; i < held.size(); i++) {
        BYTE* pb = nullptr;
        ASSERT_EQ(held[i]->GetPointer(&pb), S_OK);
        const LONG cb = held[i]->GetActualDataLength();
        ASSERT_EQ(cb, (LONG)want[i].data.size()) << what << " sample " << i;
        EXPECT_GE(held[i]->GetSize(), cb) << what << " sample " << i;
        EXPECT_EQ(Bytes(pb, pb + cb), want[i].data) << what << " sample " << i;
        REFERENCE_TIME start = 0, stop = 0;
        EXPECT_EQ(held[i]->GetTime(&start, &stop), S_OK) << what << " sample " << i;
        EXPECT_EQ(start, want[i].start) << what << " sample " << i;
        EXPECT_EQ(stop, want[i].stop) << what << " sample " << i;
        EXPECT_EQ(held[i]->IsSyncPoint() == S_OK, want[i].sync) << what << " sample " << i;
    }
}

class HeldSamples : public DmxTest {
protected:
    // Plays the script into two holding sinks; the chain is gone when this
    // returns, the samples are still held. cbShareLimit 0: the default.
    void Play(const ReaderScript& script, LONGLONG cbShareLimit, LONGLONG* pcbShared) {
        ReaderScript copy = script;
        DmxChain chain(copy);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.OutputCount(), 2);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(chain.graph.AddFilter(sinks[i], u"hold"), S_OK);
            ASSERT_EQ(chain.graph.ConnectDirect(chain.OutputPin(i), sinks[i]->Pin(), nullptr), S_OK);
        }
        // The samples point into the parse buffer rather than owning copies.
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(static_cast<CBaseDmxOutputPin*>(chain.OutputPin(i))->m_bOwnAllocator) << "output " << i;
        }
        if (cbShareLimit > 0) chain.netdmx->SetShareLimit(cbShareLimit);
        // Downstream first; the chain runs and stops only its own filters.
        for (auto& sink : sinks) ASSERT_EQ(sink->Run(0), S_OK);
        ASSERT_EQ(chain.Run(), S_OK);
        for (int i = 0; i < 2; i++) EXPECT_TRUE(sinks[i]->WaitForEndOfStream()) << "output " << i;
        ASSERT_EQ(chain.Stop(), S_OK);
        for (auto& sink : sinks) ASSERT_EQ(sink->Stop(), S_OK);
        // The pull thread has ended: the parse buffer is the test's to read.
        if (pcbShared) *pcbShared = chain.netdmx->SharedBytes();
        for (int i = 0; i < 2; i++) {
            sinks[i]->Pin()->Disconnect();
            chain.OutputPin(i)->Disconnect();
            chain.graph.RemoveFilter(sinks[i]);
        }
    }

    void SetUp() override {
        DmxTest::SetUp();
        for (auto& sink : sinks) {
            sink = new HoldingSink;
            sink->AddRef();
        }
    }
    void TearDown() override {
        for (auto& sink : sinks) sink->Release();
        DmxTest::TearDown();
    }

    HoldingSink* sinks[2] = {};
};

TEST_F(HeldSamples, KeepTheirBytesPastRebasesStopAndTheFiltersEnd) {
    StreamWriter w;
    TwoStreams(w, 0, 100);
    // Reads of a few bytes move the parse buffer's rest down after nearly
    // every packet; large ones fill and replace whole blocks.
    for (LONG cbBuffer : {7, 1000, 0}) {
        SCOPED_TRACE(cbBuffer);
        ReaderScript script;
        script.bytes = w.bytes();
        script.cbBuffer = cbBuffer;
        ASSERT_NO_FATAL_FAILURE(Play(script, 0, nullptr));
        ExpectHeld(sinks[0]->Held(), TwoStreamsExpected(0, 100), "video");
        ExpectHeld(sinks[1]->Held(), TwoStreamsExpected(1, 100), "audio");
        for (auto& sink : sinks) sink->ReleaseAll();
    }
}

// Every sample held to the end, through a share limit of a few blocks and
// forged headers that grow the parse buffer: past the limit the samples get
// copies, with the same bytes.
TEST_F(HeldSamples, ManyHeldSamplesPinNoMoreThanTheShareLimit) {
    constexpr LONGLONG kLimit = 16384;
    StreamWriter w;
    TwoStreams(w, 0, 40);
    Bytes forged = {'Z', 'K', 'S', 'F', 2, 0};
    PutLE32(forged, 30000);
    forged.push_back(Crc8(forged.data(), 10));
    w.Raw(forged);
    TwoStreams(w, 0, 60, 40, true);
    ReaderScript script;
    script.bytes = w.bytes();
    script.cbBuffer = 1000;
    LONGLONG cbShared = -1;
    ASSERT_NO_FATAL_FAILURE(Play(script, kLimit, &cbShared));
    EXPECT_GE(cbShared, 0);
    EXPECT_LE(cbShared, kLimit);
    auto video = TwoStreamsExpected(0, 40);
    auto audio = TwoStreamsExpected(1, 40);
    for (const auto& s : TwoStreamsExpected(0, 60, 40)) video.push_back(s);
    for (const auto& s : TwoStreamsExpected(1, 60, 40)) audio.push_back(s);
    // The second header group starts its video with a sync point again.
    ExpectHeld(sinks[0]->Held(), video, "video");
    ExpectHeld(sinks[1]->Held(), audio, "audio");
}

// Samples of one read wait in the output before they go to its queue
// together; a downstream that lets a sample go only when newer ones come,
// and so holds most of the output's buffers, still gets every sample: the
// waiting ones go before the pull waits for a free buffer.
TEST_F(HeldSamples, ADownstreamHoldingItsNewestSamplesGetsEverySample) {
    StreamWriter w;
    TwoStreams(w, 0, 400);
    ReaderScript script;
    script.bytes = w.bytes();
    // The whole stream in one read.
    script.cbBuffer = (LONG)script.bytes.size();
    // Most of each output's 128 buffers.
    for (auto& sink : sinks) sink->KeepNewest(120);
    ASSERT_NO_FATAL_FAILURE(Play(script, 0, nullptr));
    for (int i = 0; i < 2; i++) EXPECT_EQ(sinks[i]->ReceivedCount(), 400u) << "output " << i;
    // The newest in order, with their bytes.
    std::vector<ExpectedSample> newest = TwoStreamsExpected(0, 400);
    newest.erase(newest.begin(), newest.begin() + 280);
    ExpectHeld(sinks[0]->Held(), newest, "video");
}

}  // namespace
}  // namespace dmxtest
