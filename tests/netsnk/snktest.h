// Helpers for the sink's tests: a transport that records what the sink hands
// it and fails on demand, samples with or without media times, and a sink
// constructed directly (no COM) with connections added by hand.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "netsnk/netsnk.h"
#include "netsnk/netsnkconnection.h"
#include "interfaces/qvnetcon.h"
#include "streams.h"
#include "annotatedmutex.h"

namespace snktest {

// One Send as the transport saw it.
struct SentRecord {
    std::vector<BYTE> bytes;
    LONGLONG tStart;
    LONGLONG tStop;
};

// An IQVNetConnection that keeps every Send. Send may be told to fail, to
// answer S_FALSE, or to block until released; Disconnect while a Send is in
// progress is recorded as a fault (the real transport deletes the socket
// thread that the Send is using). The queue wait a caller chose is kept.
// Its peer has closed: a read finds the end of data, and its receive event
// stands set with the close (a subclass with a live peer clears both).
class FakeTransport : public IQVNetConnection, public IQVNetQueueWait, public IQVNetRecvEvent {
public:
    explicit FakeTransport(const char16_t* address = u"127.0.0.1");
    virtual ~FakeTransport();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Send(BYTE* pb, ULONG cb, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart, LONGLONG tStop) override;
    STDMETHODIMP Recv(BYTE*, ULONG, ULONG* pcb, ULONG) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP IsConnected() override { return m_bDisconnected ? S_FALSE : m_hrIsConnected.load(); }
    STDMETHODIMP GetPeerName(LPWSTR* ppszPeer) override;
    STDMETHODIMP CancelBlockingCall() override { return S_OK; }
    STDMETHODIMP GetQueuedDuration(double* p) override;
    STDMETHODIMP FlushBuffers() override { return S_OK; }
    STDMETHODIMP SetQueueWait(ULONG nMilliseconds) override {
        m_nQueueWaitMs = nMilliseconds;
        return S_OK;
    }

    // IQVNetRecvEvent
    STDMETHODIMP GetRecvEvent(HANDLE* phEvent) override {
        *phEvent = m_hRecvEvent;
        return S_OK;
    }
    STDMETHODIMP TakeRecvEvents(BOOL* pbClosed) override {
        *pbClosed = m_bPeerClosed ? TRUE : FALSE;
        ResetEvent(m_hRecvEvent);
        return S_OK;
    }
    // A peer that stays connected and sends nothing.
    void KeepPeer() {
        m_bPeerClosed = false;
        ResetEvent(m_hRecvEvent);
    }

    std::vector<SentRecord> Sent();
    // Blocks the next Sends until Unblock; WaitInSend waits (bounded) until
    // one is inside.
    void BlockSends();
    void Unblock();
    bool WaitInSend(DWORD dwTimeoutMs = 5000);

    std::atomic<ULONG> m_cRef{1};
    std::atomic<HRESULT> m_hrSend{S_OK};
    std::atomic<HRESULT> m_hrIsConnected{S_OK};
    std::atomic<HRESULT> m_hrQueuedDuration{S_OK};
    std::atomic<double> m_queuedDuration{0.0};
    std::atomic<int> m_cQueuedDurationCalls{0};
    std::atomic<bool> m_bDisconnected{false};
    std::atomic<int> m_cDisconnects{0};
    // Disconnect came while a Send was running.
    std::atomic<bool> m_bDisconnectDuringSend{false};
    std::atomic<bool> m_bDestroyed{false};
    // What SetQueueWait chose; the transport's own default until then.
    std::atomic<ULONG> m_nQueueWaitMs{75};

private:
    std::u16string m_address;
    std::atomic<bool> m_bInSend{false};
    // Guards m_sent; taken alone.
    vorn::Mutex m_mutex;
    std::vector<SentRecord> m_sent VORN_GUARDED_BY(m_mutex);
    std::atomic<bool> m_bPeerClosed{true};
    HANDLE m_hRecvEvent;
    HANDLE m_hUnblock;
    HANDLE m_hInSend;
    std::atomic<bool> m_bBlock{false};
};

// A committed allocator handing out samples of up to cbMax bytes.
class SampleSource {
public:
    explicit SampleSource(LONG cbMax = 65536, LONG cBuffers = 4);
    ~SampleSource();
    // A sample with the bytes and, when bMediaTimes, the media times.
    IMediaSample* Make(const std::vector<BYTE>& bytes, bool bMediaTimes, LONGLONG tStart = 0, LONGLONG tStop = 0);

private:
    IMemAllocator* m_pAllocator = nullptr;
};

// A sink with its worker, destroyed with its last reference.
CNetSnk* NewSink();
// A connection on the transport, added to the sink's list; the list holds
// the only reference.
CNetSnkConnection* AddConnection(CNetSnk* pSink, FakeTransport* pTransport, LONG lID);
LONG ConnectionCount(CNetSnk* pSink);
LONG ConnectionVersion(CNetSnk* pSink);

std::vector<BYTE> Bytes(size_t n, BYTE seed = 0);

}  // namespace snktest
