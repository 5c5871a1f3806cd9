#include "tests/netsnk/snktest.h"
#include "annotatedmutex.h"

namespace snktest {

FakeTransport::FakeTransport(const char16_t* address) : m_address(address ? address : u"") {
    m_hRecvEvent = CreateEvent(NULL, TRUE, TRUE, NULL);
    m_hUnblock = CreateEvent(NULL, TRUE, FALSE, NULL);
    m_hInSend = CreateEvent(NULL, TRUE, FALSE, NULL);
}

FakeTransport::~FakeTransport() {
    CloseHandle(m_hRecvEvent);
    CloseHandle(m_hUnblock);
    CloseHandle(m_hInSend);
}

STDMETHODIMP FakeTransport::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IQVNetConnection1 || riid == IID_IQVNetConnection) {
        *ppv = static_cast<IQVNetConnection*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IQVNetQueueWait) {
        *ppv = static_cast<IQVNetQueueWait*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IQVNetRecvEvent) {
        *ppv = static_cast<IQVNetRecvEvent*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) FakeTransport::Release() {
    // The test owns the object; the count only shows who still holds it.
    return --m_cRef;
}

STDMETHODIMP FakeTransport::Send(BYTE* pb, ULONG cb, ULONG* pcbSent, ULONG, LONGLONG tStart, LONGLONG tStop) {
    m_bInSend = true;
    if (m_bBlock) {
        SetEvent(m_hInSend);
        WaitForSingleObject(m_hUnblock, 10000);
    }
    HRESULT hr = m_hrSend.load();
    if (m_bDisconnected) hr = S_FALSE;
    if (hr == S_OK) {
        vorn::MutexLock lock(m_mutex);
        m_sent.push_back({std::vector<BYTE>(pb, pb + cb), tStart, tStop});
    }
    if (pcbSent) *pcbSent = hr == S_OK ? cb : 0;
    m_bInSend = false;
    return hr;
}

STDMETHODIMP FakeTransport::Recv(BYTE*, ULONG, ULONG* pcb, ULONG) {
    if (pcb) *pcb = 0;
    return S_OK;
}

STDMETHODIMP FakeTransport::Disconnect() {
    if (m_bInSend) m_bDisconnectDuringSend = true;
    m_bDisconnected = true;
    ++m_cDisconnects;
    return S_OK;
}

STDMETHODIMP FakeTransport::GetPeerName(LPWSTR* ppszPeer) {
    if (ppszPeer == nullptr) return E_POINTER;
    *ppszPeer = nullptr;
    if (m_address.empty()) return E_FAIL;
    const size_t cb = (m_address.size() + 1) * sizeof(WCHAR);
    *ppszPeer = (LPWSTR)CoTaskMemAlloc(cb);
    std::memcpy(*ppszPeer, m_address.c_str(), cb);
    return S_OK;
}

STDMETHODIMP FakeTransport::GetQueuedDuration(double* p) {
    m_cQueuedDurationCalls++;
    HRESULT hr = m_hrQueuedDuration.load();
    if (SUCCEEDED(hr)) *p = m_queuedDuration.load();
    return hr;
}

std::vector<SentRecord> FakeTransport::Sent() {
    vorn::MutexLock lock(m_mutex);
    return m_sent;
}

void FakeTransport::BlockSends() {
    ResetEvent(m_hUnblock);
    ResetEvent(m_hInSend);
    m_bBlock = true;
}

void FakeTransport::Unblock() {
    m_bBlock = false;
    SetEvent(m_hUnblock);
}

bool FakeTransport::WaitInSend(DWORD dwTimeoutMs) {
    return WaitForSingleObject(m_hInSend, dwTimeoutMs) == WAIT_OBJECT_0;
}

SampleSource::SampleSource(LONG cbMax, LONG cBuffers) {
    HRESULT hr = S_OK;
    CMemAllocator* p = new CMemAllocator(NAME("snktest"), nullptr, &hr);
    p->NonDelegatingQueryInterface(IID_IMemAllocator, (void**)&m_pAllocator);
    ALLOCATOR_PROPERTIES request = {cBuffers, cbMax, 1, 0}, actual = {};
    m_pAllocator->SetProperties(&request, &actual);
    m_pAllocator->Commit();
}

SampleSource::~SampleSource() {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
}

IMediaSample* SampleSource::Make(const std::vector<BYTE>& bytes, bool bMediaTimes, LONGLONG tStart, LONGLONG tStop) {
    IMediaSample* pSample = nullptr;
    if (FAILED(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0))) return nullptr;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    std::memcpy(pb, bytes.data(), bytes.size());
    pSample->SetActualDataLength((LONG)bytes.size());
    if (bMediaTimes) pSample->SetMediaTime(&tStart, &tStop);
    return pSample;
}

CNetSnk* NewSink() {
    HRESULT hr = S_OK;
    CNetSnk* pSink = new CNetSnk(NAME("test sink"), nullptr, &hr);
    pSink->NonDelegatingAddRef();
    return pSink;
}

CNetSnkConnection* AddConnection(CNetSnk* pSink, FakeTransport* pTransport, LONG lID) {
    CNetSnkConnection* p = new CNetSnkConnection(pTransport, lID);
    p->Interface()->AddRef();
    p->Add(pSink);
    return p;
}

LONG ConnectionCount(CNetSnk* pSink) {
    LONG n = -1;
    pSink->get_ConnectionCount(&n);
    return n;
}

LONG ConnectionVersion(CNetSnk* pSink) {
    LONG n = -1;
    pSink->get_ConnectionVersion(&n);
    return n;
}

std::vector<BYTE> Bytes(size_t n, BYTE seed) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (BYTE)(seed + i * 7);
    return v;
}

}  // namespace snktest
