// CPosPassThru forwards seeking to the pin connected upstream and answers
// the current position from GetMediaTime when a derived class knows it.
#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

namespace {

// An upstream output pin that only knows its peer and seeking.
class SeekingPin : public IPin, public IMediaSeeking {
public:
    // Hands out IMediaSeeking only while m_seekable is set and never IMediaPosition, so the test
    // can make the peer lose seeking partway through.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
        } else if (riid == IID_IMediaSeeking && m_seekable) {
            *ppv = static_cast<IMediaSeeking*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The count only tracks references and never deletes this stack object; the test checks it
    // returns to 1.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    // Reports an output direction so the sink's input pin takes it as its peer.
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pd) override {
        *pd = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    // Advertises absolute seeking only.
    STDMETHODIMP GetCapabilities(DWORD* p) override {
        *p = AM_SEEKING_CanSeekAbsolute;
        return S_OK;
    }
    STDMETHODIMP CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
    // Fixed answers (900, 800, 100) let the test tell which results came from this peer.
    STDMETHODIMP GetDuration(LONGLONG* p) override {
        *p = 900;
        return S_OK;
    }
    STDMETHODIMP GetStopPosition(LONGLONG* p) override {
        *p = 800;
        return S_OK;
    }
    STDMETHODIMP GetCurrentPosition(LONGLONG* p) override {
        *p = 100;
        return S_OK;
    }
    STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
    // Keeps only the current position so the test can see what was forwarded.
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD, LONGLONG*, DWORD) override {
        m_setTo = *pCurrent;
        return S_OK;
    }
    STDMETHODIMP GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    // Accepts any rate, so the E_INVALIDARG that the test expects for a rate of 0 comes from the
    // pass-through itself.
    STDMETHODIMP SetRate(double) override { return S_OK; }
    STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

    bool m_seekable = true;
    // Stays -1 until a SetPositions call reaches this pin.
    LONGLONG m_setTo = -1;
    LONG m_cRef = 1;
};

// The pass-through sits on the sink's input pin; a derived class reports a
// media time once it has seen one.
class TimedPassThru : public CPosPassThru {
public:
    // No outer unknown, so the test uses the non-delegating methods directly.
    TimedPassThru(HRESULT* phr, IPin* pPin) : CPosPassThru(NAME("test passthru"), nullptr, phr, pPin) {}
    // Returns E_FAIL until m_time has been set; after that the pass-through uses this time for the
    // current position instead of asking the peer.
    HRESULT GetMediaTime(LONGLONG* pStart, LONGLONG*) override {
        if (m_time < 0) return E_FAIL;
        *pStart = m_time;
        return S_OK;
    }
    // Negative means no media time has been seen yet.
    LONGLONG m_time = -1;
};

}  // namespace

TEST(PosPassThru, ForwardsToTheUpstreamPeer) {
    Ref<TestSink> sink(new TestSink);
    SeekingPin upstream;
    CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    sink->Pin()->m_accepted.push_back(video);

    HRESULT hr = S_OK;
    TimedPassThru* pass = new TimedPassThru(&hr, sink->Pin());
    ASSERT_EQ(hr, S_OK);
    // The one reference on the pass-through, taken through the non-delegating methods because it
    // has no outer unknown.
    pass->NonDelegatingAddRef();
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(pass->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    IMediaPosition* position = nullptr;
    // The same object also answers for IMediaPosition.
    ASSERT_EQ(seeking->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position)), S_OK);

    LONGLONG v = 0;
    // Not connected: nothing to forward to.
    EXPECT_EQ(seeking->GetDuration(&v), E_NOTIMPL);
    // Connects the sink's pin straight to the fake peer, with no graph involved.
    ASSERT_EQ(sink->Pin()->ReceiveConnection(&upstream, &video), S_OK);
    ASSERT_EQ(seeking->GetDuration(&v), S_OK);
    EXPECT_EQ(v, 900);
    LONGLONG pos = 250;
    ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    EXPECT_EQ(upstream.m_setTo, 250);
    EXPECT_EQ(seeking->SetRate(0.0), E_INVALIDARG);

    // While m_time is -1 the position is the peer's 100; once the media time is set, it wins.
    ASSERT_EQ(seeking->GetCurrentPosition(&v), S_OK);
    EXPECT_EQ(v, 100);
    pass->m_time = 20000000;
    ASSERT_EQ(seeking->GetCurrentPosition(&v), S_OK);
    EXPECT_EQ(v, 20000000);
    REFTIME seconds = 0;
    ASSERT_EQ(position->get_CurrentPosition(&seconds), S_OK);
    // 20000000 units of 100 ns is 2.0 seconds through IMediaPosition.
    EXPECT_DOUBLE_EQ(seconds, 2.0);
    // The peer has no IMediaPosition.
    EXPECT_EQ(position->get_Duration(&seconds), E_NOTIMPL);

    // With seeking withdrawn, the peer's IMediaSeeking can no longer be obtained, so the forwarded
    // call fails again.
    upstream.m_seekable = false;
    EXPECT_EQ(seeking->GetDuration(&v), E_NOTIMPL);

    position->Release();
    seeking->Release();
    pass->NonDelegatingRelease();
    ASSERT_EQ(sink->Pin()->Disconnect(), S_OK);
    // Back to the single reference the test started with: every reference taken on the peer was
    // released.
    EXPECT_EQ(upstream.m_cRef, 1);
}
