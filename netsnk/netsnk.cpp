#include "netsnk/netsnk.h"

#include <cstdlib>
#include <new>

#include "filtercommon/codenames.h"
#include "netsnk/admission.h"
#include "platform/atl/comptr.h"
#include "netsnk/netsnkconnection.h"
#include "netsnk/netsnkurl.h"
#include "filtercommon/trace.h"
#include "wincrypt.h"

namespace {

// A connected sink that was never given an address has nothing to listen
// on.
const HRESULT kNoAddress = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// How long one accept waits before the loop looks for a request.
const ULONG kAcceptWaitMs = 1000;

// One sample's pass over the fan-out copy; the pool's threads each take
// stripes of it. The copy is the sink's, under its fan-out lock, which the
// streaming thread holds until the last stripe is done.
struct FanOutPass {
    IMediaSample* pSample;
    CNetSnkConnection** ppConnections;
};

void DeliverSlice(void* pContext, LONG iBegin, LONG iEnd) {
    const FanOutPass* pPass = (const FanOutPass*)pContext;
    for (LONG i = iBegin; i < iEnd; i++) {
        CNetSnkConnection* p = pPass->ppConnections[i];
        HRESULT hr = p->Deliver(pPass->pSample);
        if (FAILED(hr)) {
            TracePrint("\nNetSnk::Receive: p->Deliver failed %s", TraceHResultName(hr));
            p->Close();
        }
        // May be the last reference when the client was closed meanwhile:
        // its destructor leaves the list, which no one here holds.
        p->Interface()->Release();
        pPass->ppConnections[i] = NULL;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Input pin

CNetSnkInputPin::CNetSnkInputPin(CNetSnk* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Network Sink Input Pin"), pFilter, pLock, phr, u"Input"), m_pSink(pFilter) {}

HRESULT CNetSnkInputPin::CheckMediaType(const CMediaType* pmt) { return m_pSink->CheckMediaType(pmt); }

HRESULT CNetSnkInputPin::Active() {
    HRESULT hr = m_pSink->StartStreaming();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CNetSnkInputPin::Inactive() {
    m_pSink->StopStreaming();
    return CBaseInputPin::Inactive();
}

STDMETHODIMP CNetSnkInputPin::EndOfStream() {
    m_pSink->NotifyEndOfStream();
    return S_OK;
}

STDMETHODIMP CNetSnkInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    CheckPointer(pProps, E_POINTER);
    // One buffer is enough: Receive has copied or sent the bytes for every
    // client before it returns the sample.
    pProps->cBuffers = 1;
    pProps->cbBuffer = kcbInputBuffer;
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    return S_OK;
}

STDMETHODIMP CNetSnkInputPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (FAILED(hr)) {
        TracePrint("\nCNetSnkInputPin::Receive failed 0x%08X", (unsigned)hr);
        return hr;
    }
    return m_pSink->Receive(pSample);
}

// ---------------------------------------------------------------------------
// Construction

CUser::~CUser() {
    SysFreeString(m_bstrName);
    if (m_bstrPassword != NULL) SecureZeroMemory(m_bstrPassword, SysStringByteLen(m_bstrPassword));
    SysFreeString(m_bstrPassword);
}

CUnknown* WINAPI CNetSnk::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CNetSnk* pSink = new (std::nothrow) CNetSnk(NAME("VORN Network Sink (2.0)"), pUnk, phr);
    if (pSink == NULL && phr != NULL) *phr = E_OUTOFMEMORY;
    return pSink;
}

CNetSnk::CNetSnk(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, CLSID_QVNetSnk),
      CAMThread(phr),
      m_pInputPin(NULL),
      m_lConnectionCount(0),
      m_pFirstConnection(NULL),
      m_pLastConnection(NULL),
      m_lConnectionVersion(0),
      m_pszFileName(NULL),
      m_lLastConnectionID(0),
      m_restrictions(NULL),
      m_cRestrictionCapacity(0),
      m_cRestrictions(0),
      m_bRequireLogin(FALSE),
      m_useEncryption(NetSnk_Encryption_None),
      m_users(NULL),
      m_cUserCapacity(0),
      m_cUsers(0),
      m_pConnectionPoint(NULL) {
    HRESULT hrPin = S_OK;
    m_pInputPin = new (std::nothrow) CNetSnkInputPin(this, &m_csFilter, &hrPin);
    if (m_pInputPin == NULL) {
        if (phr != NULL) *phr = E_OUTOFMEMORY;
        return;
    }
    // A worker that does not start makes every request fail with E_FAIL,
    // and so every Pause of a connected sink.
    Create();
}

CNetSnk::~CNetSnk() {
    CComPtr<IQVNetConnectionPoint> pPoint;
    pPoint.Attach(GetConnectionPoint());
    if (pPoint != NULL) pPoint->Close();
    pPoint.Release();
    if (ThreadExists()) {
        CallWorker(RequestExit);
        CAMThread::Close();
    }
    // The accept loop closes every client when it ends; what an application
    // still holds is cut loose, so that its later release does not unlink
    // itself from this object's memory.
    CloseAllConnections();
    {
        CAutoExclusiveLock lock(&m_ListLock);
        while (m_pFirstConnection != NULL) m_pFirstConnection->Detach();
    }
    delete m_pInputPin;
    m_pInputPin = NULL;
    delete[] m_pszFileName;
    m_pszFileName = NULL;
    RemoveAllRestrictions();
    std::free(m_restrictions);
    RemoveAllUsers();
    std::free(m_users);
    std::free(m_ppFanOut);
}

STDMETHODIMP CNetSnk::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IQVNetSnk || riid == IID_IQVNetSnk2 || riid == IID_IQVNetSnk1 || riid == IID_IDispatch)
        return GetInterface(static_cast<IQVNetSnk*>(this), ppv);
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CNetSnk::GetPin(int n) { return n == 0 ? m_pInputPin : NULL; }

HRESULT CNetSnk::CheckMediaType(const CMediaType* pmt) {
    if (pmt == NULL) return E_POINTER;
    return (*pmt->Type() == MEDIATYPE_Stream && *pmt->Subtype() == MEDIASUBTYPE_NetMuxStream) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// IFileSinkFilter

STDMETHODIMP CNetSnk::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
    WCHAR* pszCopy = NULL;
    if (pszFileName != NULL) {
        const size_t cch = (size_t)lstrlenW(pszFileName) + 1;
        pszCopy = new (std::nothrow) WCHAR[cch];
        if (pszCopy == NULL) {
            CAutoLock lock(&m_csFileName);
            delete[] m_pszFileName;
            m_pszFileName = NULL;
            return E_OUTOFMEMORY;
        }
        for (size_t i = 0; i < cch; i++) pszCopy[i] = pszFileName[i];
    }
    CAutoLock lock(&m_csFileName);
    delete[] m_pszFileName;
    m_pszFileName = pszCopy;
    return S_OK;
}

STDMETHODIMP CNetSnk::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    if (ppszFileName != NULL) {
        CAutoLock lock(&m_csFileName);
        *ppszFileName = NULL;
        if (m_pszFileName != NULL) {
            const size_t cch = (size_t)lstrlenW(m_pszFileName) + 1;
            *ppszFileName = (LPOLESTR)CoTaskMemAlloc(cch * sizeof(WCHAR));
            if (*ppszFileName == NULL) return E_OUTOFMEMORY;
            for (size_t i = 0; i < cch; i++) (*ppszFileName)[i] = m_pszFileName[i];
        }
    }
    if (pmt != NULL) {
        std::memset((void*)pmt, 0, sizeof(*pmt));
        pmt->majortype = MEDIATYPE_Stream;
        pmt->subtype = MEDIASUBTYPE_NetMuxStream;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// State changes

HRESULT CNetSnk::StartStreaming() { return (HRESULT)CallWorker(RequestRun); }

HRESULT CNetSnk::StopStreaming() {
    CComPtr<IQVNetConnectionPoint> pPoint;
    pPoint.Attach(GetConnectionPoint());
    if (pPoint != NULL) pPoint->Close();
    pPoint.Release();
    CallWorker(RequestStop);
    // After a pass in progress; a stopped sink keeps no idle threads.
    CAutoLock fanOut(&m_csFanOut);
    m_fanOutPool.End();
    return S_OK;
}

HRESULT CNetSnk::NotifyEndOfStream() {
    NotifyEvent(EC_COMPLETE, S_OK, (LONG_PTR) static_cast<IBaseFilter*>(this));
    return S_OK;
}

IQVNetConnectionPoint* CNetSnk::GetConnectionPoint() {
    CAutoLock lock(&m_csConnectionPoint);
    if (m_pConnectionPoint != NULL) m_pConnectionPoint->AddRef();
    return m_pConnectionPoint;
}

// ---------------------------------------------------------------------------
// Worker

DWORD CNetSnk::ThreadProc() {
    for (;;) {
        const DWORD dwRequest = GetRequest();
        switch (dwRequest) {
            case RequestRun:
                RunLoop();
                break;
            case RequestStop:
                Reply(S_OK);
                break;
            case RequestExit:
                Reply(S_OK);
                return 0;
            default:
                Reply((DWORD)E_NOTIMPL);
                break;
        }
    }
}

void CNetSnk::RunLoop() {
    // The address as it stands now; SetFileName may replace it at any time.
    std::u16string url;
    HRESULT hr;
    {
        CAutoLock lock(&m_csFileName);
        hr = m_pszFileName != NULL ? FormListenUrl(m_pszFileName, &url) : kNoAddress;
    }
    if (hr == kNoAddress) {
        TracePrint("\nCNetSnk::RunLoop: no address to listen on (no file name set)");
        Reply((DWORD)hr);
        return;
    }
    if (FAILED(hr)) {
        Reply((DWORD)hr);
        return;
    }
    {
        CComPtr<IQVNetProtocolManager> pManager;
        hr = CoCreateInstance(CLSID_QVNetProtocolManager, NULL, CLSCTX_ALL, IID_PPV_ARGS(&pManager));
        if (FAILED(hr)) {
            Reply((DWORD)hr);
            return;
        }
        CAutoLock lock(&m_csConnectionPoint);
        hr = pManager->CreateConnectionPoint(url.data(), &m_pConnectionPoint);
        if (FAILED(hr)) m_pConnectionPoint = NULL;
    }
    if (FAILED(hr)) {
        TracePrint("\nCNetSnk::RunLoop: pManager->CreateConnectionPoint failed %s", TraceHResultName(hr));
        Reply((DWORD)hr);
        return;
    }
    Reply(S_OK);

    CAdmission admission(this);
    while (!CheckRequest(NULL, 0)) {
        CComPtr<IQVNetConnection> pConnection;
        {
            CComPtr<IQVNetConnectionPoint> pPoint;
            pPoint.Attach(GetConnectionPoint());
            if (pPoint == NULL) {
                // Closed by Stop: wait for its request.
                WaitForSingleObject(m_EventSend, kAcceptWaitMs);
                continue;
            }
            hr = pPoint->GetConnection(&pConnection, kAcceptWaitMs);
        }
        if (FAILED(hr) || pConnection == NULL) continue;

        const LONG lID = (__atomic_load_n(&m_lLastConnectionID, __ATOMIC_RELAXED) + 1) & 0x7fffffff;
        __atomic_store_n(&m_lLastConnectionID, lID, __ATOMIC_RELAXED);
        CNetSnkConnection* p = new (std::nothrow) CNetSnkConnection(pConnection, lID);
        if (p == NULL) {
            TracePrint("\nNetSnk::RunLoop: new CNetSnkConnection(pConnection, %d) returned NULL!", (int)lID);
            pConnection->Disconnect();
            continue;
        }
        p->Interface()->AddRef();
        pConnection.Release();

        if (IsAddressRestricted(p->AddressText())) {
            p->Interface()->Release();
            continue;
        }
        TracePrint("\nNetSnk::RunLoop: Accepting connection(%d)...", (int)lID);
        const BOOL bEncrypt = __atomic_load_n(&m_useEncryption, __ATOMIC_RELAXED) == NetSnk_Encryption_RC4;
        const BOOL bLogon = __atomic_load_n(&m_bRequireLogin, __ATOMIC_RELAXED) ? TRUE : FALSE;
        if (bEncrypt || bLogon) {
            // The handshake goes on beside this loop, which takes in the next
            // client at once; admission takes over the first reference.
            admission.Admit(p, bEncrypt, bLogon);
        } else {
            // The list takes over the first reference.
            p->Add(this);
        }
    }

    // No handshake may add its client after the list is closed.
    admission.EndAll();
    CloseAllConnections();
    CAutoLock lock(&m_csConnectionPoint);
    if (m_pConnectionPoint != NULL) {
        m_pConnectionPoint->Close();
        m_pConnectionPoint->Release();
        m_pConnectionPoint = NULL;
    }
}

// ---------------------------------------------------------------------------
// Connection list

CNetSnkConnection* CNetSnk::GetFirstConnection() {
    CAutoSharedLock lock(&m_ListLock);
    if (!lock.IsHeld()) return NULL;
    CNetSnkConnection* p = m_pFirstConnection;
    if (p != NULL) p->Interface()->AddRef();
    return p;
}

CNetSnkConnection* CNetSnk::GetLastConnection() {
    CAutoSharedLock lock(&m_ListLock);
    if (!lock.IsHeld()) return NULL;
    CNetSnkConnection* p = m_pLastConnection;
    if (p != NULL) p->Interface()->AddRef();
    return p;
}

HRESULT CNetSnk::CloseAllConnections() {
    CAutoExclusiveLock lock(&m_ListLock);
    CNetSnkConnection* p = GetFirstConnection();
    while (p != NULL) {
        CNetSnkConnection* pNext = p->GetNextConnection();
        p->Close();
        p->Interface()->Release();
        p = pNext;
    }
    return S_OK;
}

HRESULT CNetSnk::Receive(IMediaSample* pSample) {
    CAutoLock fanOut(&m_csFanOut);
    LONG n = 0;
    {
        // References taken under the lock keep every copied connection alive
        // through the pass, whatever Close or Remove do to the list meanwhile.
        CAutoSharedLock lock(&m_ListLock);
        if (!lock.IsHeld()) {
            TracePrint("\nNetSnk::Receive: list lock failed %s", TraceHResultName(E_OUTOFMEMORY));
            return S_OK;
        }
        if (m_lConnectionCount > m_cFanOutCapacity) {
            // Grown in steps, kept for the next samples.
            const LONG cNew = m_lConnectionCount + m_lConnectionCount / 2 + 16;
            void* pv = std::realloc(m_ppFanOut, sizeof(CNetSnkConnection*) * (size_t)cNew);
            if (pv == NULL) {
                TracePrint("\nNetSnk::Receive: fan-out copy failed %s", TraceHResultName(E_OUTOFMEMORY));
                return S_OK;
            }
            m_ppFanOut = (CNetSnkConnection**)pv;
            m_cFanOutCapacity = cNew;
        }
        for (CNetSnkConnection* p = m_pFirstConnection; p != NULL && n < m_cFanOutCapacity; p = p->m_pNext) {
            p->Interface()->AddRef();
            m_ppFanOut[n++] = p;
        }
    }
    // Sends only queue, and never wait on a client's full queue (see the
    // connection's constructor), so each delivery is a copy or one write.
    FanOutPass pass = {pSample, m_ppFanOut};
    m_fanOutPool.Run(n, DeliverSlice, &pass);
    return S_OK;
}

LONG CNetSnk::FanOutHelperCount() {
    CAutoLock fanOut(&m_csFanOut);
    return m_fanOutPool.HelperCount();
}
