/*
 * Listens on one IPv4 TCP socket and hands each accepted client out as a new CQVTcpipConnection.
 * Listen opens the socket, its Winsock event and the close event in that order, and every later
 * failure undoes them through Close. GetConnection counts itself as a user under m_csSocket for
 * its accept loop, so a Close from another thread only marks the point as closing and wakes it.
 * The last of Close and ReleaseUser then frees the socket, both events and the Winsock start-up
 * together. WaitForAccept admits one waiter at a time, and WaitOutLimit holds back retries while
 * no descriptor is free.
 */
#include "netcon/qvtcpipconnectionpoint.h"

#include <cstring>
#include <string>

#include "netcon/netconurl.h"
#include "netcon/qvtcpipconnection.h"
#include "netcon/socketthread.h"
#include "filtercommon/stopwatch.h"
#include "filtercommon/trace.h"
#include "filtercommon/traceflags.h"

namespace {

// The URL for trace lines; the run-time's printf has no wide "%S".
std::string TraceUrl(LPCWSTR pszURL) {
    // The URL is converted only while tracing is on, so an untraced failure pays for no
    // conversion; a null URL gives an empty string.
    if (!(TraceFlags & TRACE_ON) || pszURL == NULL) return std::string();
    return vorn::Utf16ToUtf8(pszURL);
}

}  // namespace

CQVTcpipConnectionPoint::CQVTcpipConnectionPoint()
    : m_pUnkMarshaler(NULL),
      m_nWaiters(0),
      m_socket(INVALID_SOCKET),
      m_hSocketEvent(NULL),
      m_cUsers(0),
      m_bClosing(FALSE),
      m_hClosed(NULL),
      m_bAtLimit(0) {
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    // The lock is made here and deleted in the destructor, so the Close that FinalRelease calls
    // can always take it.
    InitializeCriticalSection(&m_csSocket);
}

CQVTcpipConnectionPoint::~CQVTcpipConnectionPoint() { DeleteCriticalSection(&m_csSocket); }

HRESULT CQVTcpipConnectionPoint::FinalConstruct() {
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CQVTcpipConnectionPoint::FinalRelease() {
    Close();
    if (m_pUnkMarshaler != NULL) {
        m_pUnkMarshaler->Release();
        m_pUnkMarshaler = NULL;
    }
}

HRESULT CQVTcpipConnectionPoint::Listen(LPCWSTR pszURL) {
    WSADATA wsaData;
    // Each successful start-up is matched by the WSACleanup in FreeSocketLocked, which runs when
    // the stored socket is freed.
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) return E_FAIL;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        // The socket is not stored yet, so Close would not clean up; the start-up is undone here
        // instead.
        WSACleanup();
        return hr;
    }
    EnterCriticalSection(&m_csSocket);
    // The socket is stored before the events exist, so every later failure can leave through
    // Close, which frees only a stored socket. Clearing m_bClosing lets AddUser admit callers.
    m_socket = s;
    m_bClosing = FALSE;
    LeaveCriticalSection(&m_csSocket);

    // Each failure below takes its error before Close, whose calls may
    // change the thread's last error.
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    m_hSocketEvent = WSACreateEvent();
    if (m_hSocketEvent == NULL) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        Close();
        return hr;
    }
    m_hClosed = CreateEvent(NULL, TRUE, FALSE, NULL);
    if (m_hClosed == NULL) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        Close();
        return hr;
    }
    NetConUrlParts url;
    HRESULT hr = CrackNetConUrl(pszURL, &url);
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    const char* pszHost = url.szHost[0] != 0 ? url.szHost : "0.0.0.0";
    const USHORT nPort = url.nPort != 0 ? url.nPort : QVNET_DEFAULT_PORT;

    const int nNoDelay = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&nNoDelay, sizeof(nNoDelay));
    // WSAEventSelect also puts the socket in non-blocking mode, which is why accept in
    // GetConnection fails with WSAEWOULDBLOCK instead of blocking.
    if (WSAEventSelect(s, m_hSocketEvent, kAllNetworkEvents) != 0) {
        hr = WsaFailure(WSAGetLastError());
        Close();
        return hr;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = inet_addr(pszHost);
    if (bind(s, (const sockaddr*)&address, sizeof(address)) != 0) {
        const int error = WSAGetLastError();
        TracePrint("\nCQVTcpipConnectionPoint::Listen(%s): bind failed winsock error=%d", TraceUrl(pszURL).c_str(),
                   error);
        Close();
        return WsaFailure(error);
    }
    if (listen(s, SOMAXCONN) != 0) {
        const int error = WSAGetLastError();
        TracePrint("\nCQVTcpipConnectionPoint::Listen(%s): listen failed winsock error=%d", TraceUrl(pszURL).c_str(),
                   error);
        TracePrint("\nNetCon::Listen returned error %d", error);
        Close();
        return WsaFailure(error);
    }
    TracePrint("\nNetCon::Listen Succeeded!");
    return S_OK;
}

STDMETHODIMP CQVTcpipConnectionPoint::GetConnection(IQVNetConnection** ppConnection, ULONG nTimeout) {
    if (ppConnection == NULL) return E_POINTER;
    *ppConnection = NULL;
    // Once Close has come, or before Listen has stored a socket, no new caller is admitted and the
    // answer is WSAENOTSOCK.
    if (!AddUser()) return WsaFailure(WSAENOTSOCK);
    SOCKET s = INVALID_SOCKET;
    HRESULT hr = S_OK;
    for (;;) {
        // This is checked on every round, so a Close that comes between a wake-up and the next
        // accept ends the loop with WSAEINTR.
        if (IsClosing()) {
            hr = WsaFailure(WSAEINTR);
            break;
        }
        s = accept(m_socket, NULL, NULL);
        if (s != INVALID_SOCKET) {
            // Clearing the flag on success lets the next stretch at the limit be traced again.
            if (InterlockedExchange(&m_bAtLimit, 0) != 0)
                TracePrint("\nCQVTcpipConnectionPoint::GetConnection: descriptors free again, accepting");
            break;
        }
        const int error = WSAGetLastError();
        if (error == WSAEMFILE) {
            if (InterlockedExchange(&m_bAtLimit, 1) == 0)
                TracePrint(
                    "\nCQVTcpipConnectionPoint::GetConnection: accept failed winsock error=%d (no descriptor "
                    "free); trying again every %d ms",
                    error, (int)kLimitRetryMs);
            // The back-off is the smaller of the time-out and kLimitRetryMs: with nTimeout 30 it
            // waits 30 ms, and with 5000 it waits 100 ms. The call then returns WSAEMFILE while
            // the point is still open, or WSAEINTR after a Close.
            hr = WaitOutLimit(nTimeout < kLimitRetryMs ? nTimeout : kLimitRetryMs) ? WsaFailure(error)
                                                                                   : WsaFailure(WSAEINTR);
            break;
        }
        if (error != WSAEWOULDBLOCK) {
            hr = WsaFailure(error);
            break;
        }
        // Each wait is given the whole time-out again.
        if (!WaitForAccept(FD_ACCEPT, nTimeout)) {
            // A successful wait, including one woken by FD_CLOSE, goes round to accept again; a
            // failed one returns the reason WaitForAccept left in the Winsock error.
            hr = WsaFailure(WSAGetLastError());
            break;
        }
    }
    // The user leaves before the connection is built, because the accepted socket is separate from
    // the listening one and a Close that frees the listening socket does not close it.
    ReleaseUser();
    if (FAILED(hr)) return hr;

    TracePrint("\nCQVTcpipConnectionPoint::GetConnection: I have received and accepted a request for connection...");
    CComPtr<CComObject<CQVTcpipConnection>> pConnection;
    hr = CQVTcpipConnection::Create(&pConnection);
    if (FAILED(hr)) {
        // Nothing owns the accepted socket yet, so it is closed here; from the call below on,
        // Attach deals with it.
        closesocket(s);
        return hr;
    }
    hr = pConnection->Attach(s);
    // On failure the CComPtr releases the new connection, and its final release disconnects it.
    if (FAILED(hr)) return hr;
    *ppConnection = pConnection.Detach();
    return S_OK;
}

STDMETHODIMP CQVTcpipConnectionPoint::Close() {
    EnterCriticalSection(&m_csSocket);
    // A second Close, or a Close on a point that never listened or was already freed, does
    // nothing.
    if (m_socket != INVALID_SOCKET && !m_bClosing) {
        m_bClosing = TRUE;
        // With no caller inside GetConnection, the socket is freed at once; otherwise the last
        // ReleaseUser frees it.
        if (m_cUsers == 0)
            FreeSocketLocked();
        else if (m_hSocketEvent != NULL)
            WSASetEvent(m_hSocketEvent);             // wakes the waiter, which frees the socket on its way out
        if (m_hClosed != NULL) SetEvent(m_hClosed);  // ends a back-off
    }
    LeaveCriticalSection(&m_csSocket);
    return S_OK;
}

STDMETHODIMP CQVTcpipConnectionPoint::CancelBlockingCall() { return S_OK; }

BOOL CQVTcpipConnectionPoint::WaitForAccept(LONG lEventMask, DWORD dwMilliseconds) {
    // A second thread that arrives while one waits is turned away with WSAEINPROGRESS, since
    // m_netEvents belongs to the one waiter.
    if (InterlockedIncrement(&m_nWaiters) > 1) {
        InterlockedDecrement(&m_nWaiters);
        WSASetLastError(WSAEINPROGRESS);
        return FALSE;
    }
    BOOL bEvent = FALSE;
    int error = 0;
    CStopwatch watch;
    for (;;) {
        if (IsClosing()) {
            error = WSAEINTR;
            break;
        }
        // Each wait is cut by the time already spent: with dwMilliseconds 1000 and 300 ms gone
        // after an event of no interest, the next wait is 700 ms.
        const DWORD dwElapsed = watch.GetElapsedMs();
        if (dwMilliseconds != INFINITE && dwElapsed >= dwMilliseconds) {
            error = WSAETIMEDOUT;
            break;
        }
        const DWORD dwLeft = dwMilliseconds == INFINITE ? INFINITE : dwMilliseconds - dwElapsed;
        const DWORD dwWait = WSAWaitForMultipleEvents(1, &m_hSocketEvent, FALSE, dwLeft, FALSE);
        if (dwWait == WSA_WAIT_TIMEOUT) {
            error = WSAETIMEDOUT;
            break;
        }
        if (dwWait != WSA_WAIT_EVENT_0) {
            // WSA_WAIT_FAILED lands here, and the reason is taken from the thread's last error.
            error = (int)GetLastError();
            break;
        }
        // Close wakes this wait by setting the socket event, so the flag is checked again before
        // the socket is touched.
        if (IsClosing()) {
            error = WSAEINTR;
            break;
        }
        // Passing the event also resets it, so an event that matched nothing does not end the next
        // wait at once.
        if (WSAEnumNetworkEvents(m_socket, m_hSocketEvent, &m_netEvents) != 0) {
            error = WSAGetLastError();
            break;
        }
        // FD_CLOSE also ends the wait with success, and the following accept reports what state
        // the socket is in.
        if (m_netEvents.lNetworkEvents & (lEventMask | FD_CLOSE)) {
            bEvent = TRUE;
            break;
        }
    }
    InterlockedDecrement(&m_nWaiters);
    // Only a failure sets the Winsock error; on success the caller's next accept sets its own.
    if (!bEvent) WSASetLastError(error);
    return bEvent;
}

BOOL CQVTcpipConnectionPoint::WaitOutLimit(DWORD dwMilliseconds) {
    // The caller is a user, so the event stays until it leaves.
    if (m_hClosed == NULL) return FALSE;
    // Whether the wait timed out or Close set the event, only m_bClosing decides the answer.
    WaitForSingleObject(m_hClosed, dwMilliseconds);
    return !IsClosing();
}

BOOL CQVTcpipConnectionPoint::AddUser() {
    EnterCriticalSection(&m_csSocket);
    // The check and the count happen under the same lock that Close takes, so a caller either
    // enters before the flag is set, and Close then leaves the freeing to it, or is turned away.
    const BOOL bOpen = m_socket != INVALID_SOCKET && !m_bClosing;
    if (bOpen) m_cUsers++;
    LeaveCriticalSection(&m_csSocket);
    return bOpen;
}

void CQVTcpipConnectionPoint::ReleaseUser() {
    EnterCriticalSection(&m_csSocket);
    // When the count reaches zero and Close has already come, this last user frees what Close left
    // open.
    if (--m_cUsers == 0 && m_bClosing) FreeSocketLocked();
    LeaveCriticalSection(&m_csSocket);
}

BOOL CQVTcpipConnectionPoint::IsClosing() {
    EnterCriticalSection(&m_csSocket);
    const BOOL bClosing = m_bClosing;
    LeaveCriticalSection(&m_csSocket);
    return bClosing;
}

void CQVTcpipConnectionPoint::FreeSocketLocked() {
    // Returns at once when already freed, so the Winsock start-up is cleaned up once for each
    // Listen that stored a socket.
    if (m_socket == INVALID_SOCKET) return;
    closesocket(m_socket);
    if (m_hSocketEvent != NULL) WSACloseEvent(m_hSocketEvent);
    m_hSocketEvent = NULL;
    if (m_hClosed != NULL) CloseHandle(m_hClosed);
    m_hClosed = NULL;
    m_socket = INVALID_SOCKET;
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    WSACleanup();
}
