/*
 * Carries one TCP connection by forwarding each IQVNetConnection call to a CSocketThread that
 * Connect or Attach makes on first use and Disconnect deletes. A call that comes before a socket
 * thread exists, or after Disconnect took it away, fails with E_FAIL (IsConnected answers S_FALSE)
 * instead of touching a null pointer. The queue wait chosen by SetQueueWait is kept in the object
 * and handed to the socket thread when it is made. Only Abort and Disconnect take m_csAbort; the
 * other calls read m_pSocketThd as it stands.
 */
#include "netcon/qvtcpipconnection.h"

#include <new>

#include "filtercommon/trace.h"

// The aggregated free-threaded marshaler lets the interface pointer cross apartments directly, and
// if it cannot be made, creating the object fails.
HRESULT CQVTcpipConnection::FinalConstruct() {
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CQVTcpipConnection::FinalRelease() {
    // Disconnect runs first, so the socket thread is stopped while the object is still whole; for
    // a connection that never connected it just returns S_OK.
    Disconnect();
    if (m_pUnkMarshaler != NULL) {
        m_pUnkMarshaler->Release();
        m_pUnkMarshaler = NULL;
    }
}

// CreateInstance leaves the count at zero, and the AddRef gives the caller the one reference, so
// releasing that reference runs FinalRelease and the Disconnect in it.
HRESULT CQVTcpipConnection::Create(CComObject<CQVTcpipConnection>** ppConnection) {
    *ppConnection = NULL;
    CComObject<CQVTcpipConnection>* pConnection = NULL;
    HRESULT hr = CComObject<CQVTcpipConnection>::CreateInstance(&pConnection);
    if (FAILED(hr)) return hr;
    pConnection->AddRef();
    *ppConnection = pConnection;
    return S_OK;
}

HRESULT CQVTcpipConnection::MakeSocketThread() {
    // Returns at once when a socket thread exists, so Connect and Attach make it only once.
    if (m_pSocketThd != NULL) return S_OK;
    HRESULT hr = S_OK;
    // The constructor reports its own result through hr; if that result is a failure, the object
    // is still kept in m_pSocketThd until the final release.
    m_pSocketThd = new (std::nothrow) CSocketThread(&hr);
    if (m_pSocketThd == NULL) return E_OUTOFMEMORY;
    // Whatever SetQueueWait chose before this point reaches the new thread here.
    m_pSocketThd->SetRemoveWait(m_nQueueWaitMs);
    return hr;
}

HRESULT CQVTcpipConnection::Attach(SOCKET s) {
    HRESULT hr = MakeSocketThread();
    if (FAILED(hr)) {
        // This object closes the accepted socket only here, before any socket thread exists to
        // take it; after that the socket goes to the socket thread's Attach.
        if (s != INVALID_SOCKET) closesocket(s);
        return hr;
    }
    return m_pSocketThd->Attach(s);
}

HRESULT CQVTcpipConnection::Connect(LPCWSTR pszURL, ULONG nTimeout) {
    HRESULT hr = MakeSocketThread();
    if (FAILED(hr)) return hr;
    return m_pSocketThd->Connect(pszURL, nTimeout);
}

STDMETHODIMP CQVTcpipConnection::Send(BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart,
                                      LONGLONG tStop) {
    // pcbSent is cleared first, so every early return reports nothing sent; an empty buffer
    // succeeds without touching the socket thread.
    if (pcbSent != NULL) *pcbSent = 0;
    if (cbBuffer == 0) return S_OK;
    if (m_pSocketThd == NULL || m_pSocketThd->IsBroken()) return E_FAIL;
    HRESULT hr = m_pSocketThd->QueueSend(pbBuffer, cbBuffer, nTimeout, tStart, tStop);
    // The whole buffer counts as sent only on S_OK from the queue; any other success code, such as
    // S_FALSE, leaves the count at 0.
    if (hr == S_OK && pcbSent != NULL) *pcbSent = cbBuffer;
    return hr;
}

STDMETHODIMP CQVTcpipConnection::Recv(BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbReceived, ULONG nTimeout) {
    if (pcbReceived == NULL) return E_POINTER;
    *pcbReceived = 0;
    if (m_pSocketThd == NULL || m_pSocketThd->IsBroken()) return E_FAIL;
    // A null buffer is accepted only with a zero length, and it is passed on to the socket thread
    // as it is.
    if (pbBuffer == NULL && cbBuffer != 0) return E_POINTER;
    return m_pSocketThd->Recv(pbBuffer, cbBuffer, nTimeout, pcbReceived);
}

STDMETHODIMP CQVTcpipConnection::Disconnect() {
    TracePrint("\nCQVTcpipConnection::Disconnect");
    CSocketThread* pThread = NULL;
    {
        // The pointer is taken and cleared under m_csAbort, so an Abort either finishes with the
        // old socket thread before this goes on, or finds NULL.
        CAutoLock lock(&m_csAbort);
        pThread = m_pSocketThd;
        m_pSocketThd = NULL;
    }
    if (pThread == NULL) return S_OK;
    // The exit command ends any wait of the worker at once; the worker closes
    // the socket and frees the queue on its own thread before it ends. A
    // connection whose sends all went straight to the socket never started
    // its worker: the socket is closed here.
    if (pThread->ThreadExists()) {
        // A Disconnect that runs on the worker thread itself does not send the exit command to
        // itself.
        if (GetCurrentThreadId() != pThread->GetThreadId()) pThread->CallWorker(CMD_EXIT);
        pThread->Close();
    } else {
        pThread->Disconnect();
    }
    delete pThread;
    return S_OK;
}

STDMETHODIMP CQVTcpipConnection::Abort() {
    CAutoLock lock(&m_csAbort);
    // Holding m_csAbort keeps Disconnect from taking and deleting the socket thread while this
    // Abort is still using it.
    if (m_pSocketThd != NULL) m_pSocketThd->Abort();
    return S_OK;
}

STDMETHODIMP CQVTcpipConnection::GetRecvEvent(HANDLE* phEvent) {
    if (phEvent == NULL) return E_POINTER;
    *phEvent = NULL;
    if (m_pSocketThd == NULL) return E_FAIL;
    *phEvent = m_pSocketThd->RecvEvent();
    // A socket thread that has no receive event counts as a failure, and *phEvent is left NULL.
    return *phEvent != NULL ? S_OK : E_FAIL;
}

STDMETHODIMP CQVTcpipConnection::TakeRecvEvents(BOOL* pbClosed) {
    if (pbClosed == NULL) return E_POINTER;
    *pbClosed = FALSE;
    if (m_pSocketThd == NULL) return E_FAIL;
    return m_pSocketThd->TakeRecvEvents(pbClosed);
}

STDMETHODIMP CQVTcpipConnection::IsConnected() {
    return (m_pSocketThd == NULL || m_pSocketThd->IsBroken()) ? S_FALSE : S_OK;
}

STDMETHODIMP CQVTcpipConnection::GetPeerName(LPWSTR* ppszPeer) {
    if (m_pSocketThd == NULL) return E_FAIL;
    return m_pSocketThd->GetPeerName(ppszPeer);
}

STDMETHODIMP CQVTcpipConnection::CancelBlockingCall() { return S_OK; }

STDMETHODIMP CQVTcpipConnection::GetQueuedDuration(double* pDuration) {
    // With no socket thread this returns E_FAIL before the pointer is checked, so a null pDuration
    // then gives E_FAIL, not E_POINTER.
    if (m_pSocketThd == NULL) return E_FAIL;
    if (pDuration == NULL) return E_POINTER;
    // Starts at 0, so a GetDuration that sets nothing reports a duration of 0.
    LONGLONG duration = 0;
    m_pSocketThd->GetDuration(&duration);
    *pDuration = (double)duration;
    return S_OK;
}

STDMETHODIMP CQVTcpipConnection::FlushBuffers() {
    if (m_pSocketThd == NULL) return E_FAIL;
    return m_pSocketThd->FlushBuffers();
}

STDMETHODIMP CQVTcpipConnection::SetQueueWait(ULONG nMilliseconds) {
    m_nQueueWaitMs = nMilliseconds;
    if (m_pSocketThd != NULL) m_pSocketThd->SetRemoveWait(nMilliseconds);
    return S_OK;
}
