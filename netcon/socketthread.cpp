#include "netcon/socketthread.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "filtercommon/codenames.h"
#include "netcon/netconurl.h"
#include "objbase.h"
#include "interfaces/qvnetcon.h"
#include "filtercommon/stopwatch.h"
#include "filtercommon/trace.h"
#include "filtercommon/traceflags.h"

namespace {

const HRESULT kWouldBlock = HRESULT_FROM_WIN32(WSAEWOULDBLOCK);
const HRESULT kInProgress = HRESULT_FROM_WIN32(WSAEINPROGRESS);
const HRESULT kConnAborted = HRESULT_FROM_WIN32(WSAECONNABORTED);
const HRESULT kConnReset = HRESULT_FROM_WIN32(WSAECONNRESET);
const HRESULT kTimedOut = HRESULT_FROM_WIN32(WSAETIMEDOUT);

// Chunks that one gathered send takes at most (16 KB each).
constexpr int kMaxSendRun = 16;

// How long the worker waits before it tries a send again while a receive
// holds the socket's events.
constexpr DWORD kInProgressRetryMs = 10;

bool Tracing() { return (TraceFlags & TRACE_ON) != 0; }

int SocketNumber(SOCKET s) { return (int)s; }

// Milliseconds left of ms after elapsed; INFINITE stays.
DWORD Remaining(DWORD ms, DWORD elapsed) {
    if (ms == INFINITE) return INFINITE;
    return elapsed >= ms ? 0 : ms - elapsed;
}

int ClampLength(ULONG cb) { return cb > (ULONG)INT_MAX ? INT_MAX : (int)cb; }

}  // namespace

HRESULT WsaFailure(int error) { return error > 0 ? HRESULT_FROM_WIN32((DWORD)error) : E_FAIL; }

const char* CSocketThread::FormatNetworkEvents(LONG lEvents, char* psz, size_t cch) {
    static const struct {
        LONG flag;
        const char* name;
    } kNames[] = {
        {FD_READ, "FD_READ"},   {FD_WRITE, "FD_WRITE"}, {FD_CONNECT, "FD_CONNECT"},
        {FD_CLOSE, "FD_CLOSE"}, {FD_OOB, "FD_OOB"},     {FD_ACCEPT, "FD_ACCEPT"},
    };
    if (psz == nullptr || cch == 0) return "";
    if (lEvents == 0) {
        std::snprintf(psz, cch, "0x%08X", 0u);
        return psz;
    }
    // Each piece is cut at the end of the buffer: the length written so far
    // never passes cch - 1.
    size_t cchUsed = 0;
    psz[0] = 0;
    LONG lLeft = lEvents;
    for (const auto& entry : kNames) {
        if (!(lEvents & entry.flag)) continue;
        int n = std::snprintf(psz + cchUsed, cch - cchUsed, "%s%s", cchUsed ? " | " : "", entry.name);
        if (n > 0) cchUsed = std::min(cch - 1, cchUsed + (size_t)n);
        lLeft &= ~entry.flag;
    }
    if (lLeft != 0) std::snprintf(psz + cchUsed, cch - cchUsed, "%s0x%08X", cchUsed ? " | " : "", (unsigned)lLeft);
    return psz;
}

CSocketThread::CSocketThread(HRESULT* phr)
    : CAMThread(phr),
      CThreadBufferQueue(kSocketQueueInitialSize, kSocketQueueMaxSize, phr),
      m_nWaiters(0),
      m_hrLastError(0),
      m_socket(INVALID_SOCKET),
      m_hSocketEvent(NULL),
      m_evSend(FALSE, phr),
      m_cWakes(0),
      m_directSend{&CSocketThread::SendDirect, this, &CSocketThread::WaitDirect} {
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    if ((HANDLE)m_evSend == NULL && phr != NULL && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CSocketThread::~CSocketThread() {
    // The connection stops the worker before deleting this object; one that
    // did not (a failed construction, a test) is stopped here, so that no
    // worker outlives the members it uses.
    if (ThreadExists()) {
        if (GetCurrentThreadId() != GetThreadId()) CallWorker(CMD_EXIT);
        Close();
    }
    CloseSocket(TRUE);
    FreeQueue();
}

DWORD CSocketThread::ThreadProc() {
    // Started by a send that left bytes queued: drain them at once.
    if (m_bRunOnStart.exchange(false)) RunLoop();
    for (;;) {
        const DWORD dwRequest = GetRequest();
        switch (dwRequest) {
            case CMD_RUN:
                // Producers write straight to the socket from the reply on,
                // so a caller of CMD_RUN finds the loop's sends in force.
                SetDirectSend(&m_directSend);
                Reply(S_OK);
                RunLoop();
                TracePrint("\nCSocketThread::ThreadProc: CMD_RUN Completed\n");
                break;
            case CMD_NOOP:
                Reply(S_OK);
                break;
            case CMD_EXIT:
                Reply(S_OK);
                TracePrint("\nCSocketThread::ThreadProc: + CMD_EXIT! Calling Disconnect");
                Disconnect();
                TracePrint("\nCSocketThread::ThreadProc: - CMD_EXIT!\n");
                return 0;
            default:
                Reply((DWORD)E_NOTIMPL);
                break;
        }
    }
}

void CSocketThread::RunLoop() {
    // Producers write straight to the socket only while this loop runs (or
    // before the worker first starts, when the first leftover starts it), so
    // that whatever the socket leaves over has a writer; once it returns,
    // after any command, every record is queued again, and nothing is sent
    // until the next CMD_RUN. Ended under the queue's lock: a direct send in
    // progress finishes first.
    struct DirectSendScope {
        CSocketThread* pThread;
        ~DirectSendScope() { pThread->SetDirectSend(NULL); }
    } directSend{this};
    SetDirectSend(&m_directSend);
    // The request event first: a pending command wins over queued data.
    HANDLE ahWait[2] = {m_EventSend, (HANDLE)m_evSend};
    // Records queued while no run loop was draining (before this CMD_RUN, or
    // after a command ended the last one) woke nobody that is still
    // waiting: look at the ring once before sleeping.
    m_evSend.Set();
    for (;;) {
        const DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0) {
            TracePrint("\nCSocketThread::RunLoop: A command has been received. Abort RunLoop");
            return;
        }
        if (dwWait != WAIT_OBJECT_0 + 1) {
            TracePrint("\nCSocketThread::RunLoop: WaitForMultipleObjects unexpectedly returned %d. Abort RunLoop",
                       (int)dwWait);
            return;
        }
        m_cWakes.fetch_add(1, std::memory_order_relaxed);
        if (FAILED(SendQueued())) {
            EmptySendQueue();
            return;
        }
    }
}

HRESULT CSocketThread::SendQueued() {
    // The time-out of the head chunk bounds the time without progress, so a
    // slow reader that keeps taking bytes is not cut off, and a stalled one
    // is after that many milliseconds.
    CStopwatch sinceProgress;
    QueueEntry head;
    for (;;) {
        // Whole runs of chunks while the socket takes them; a wait for
        // FD_WRITE only when it takes nothing.
        BOOL bProgress = FALSE, bEmpty = FALSE;
        HRESULT hr = SendRun(&bProgress, &bEmpty);
        if (FAILED(hr)) return hr;
        if (bEmpty) return S_OK;
        if (bProgress) {
            sinceProgress.Restart();
            continue;
        }
        // The head waits in flight: pruning leaves it alone, and a pending
        // command that cuts the wait short leaves it at the head with its
        // offset, so the stream goes on without a hole if sending resumes,
        // and CMD_EXIT frees it with the rest.
        if (PeekHead(&head) != S_OK) return S_OK;
        hr = WaitWritable(Remaining(head.nTimeout, sinceProgress.GetElapsedMs()));
        if (hr == S_FALSE) return S_FALSE;
        if (hr == kWouldBlock) continue;
        if (FAILED(hr)) return hr;
    }
}

// The run is taken in flight under the queue's lock and written without it:
// Queue neither prunes, refills nor appends to a chunk in flight, so the
// producer copies its next records while the kernel copies these, and only
// the socket thread removes chunks. The socket is non-blocking (event
// selection), so the send never waits.
HRESULT CSocketThread::SendRun(BOOL* pbProgress, BOOL* pbEmpty) {
    *pbProgress = FALSE;
    *pbEmpty = FALSE;
    QueueEntry run[kMaxSendRun];
    ULONG cbHeadSent = 0;
    const int n = TakeRun(run, kMaxSendRun, &cbHeadSent);
    if (n == 0) {
        *pbEmpty = TRUE;
        return S_OK;
    }
    WSABUF pieces[kMaxSendRun];
    for (int i = 0; i < n; i++) {
        const ULONG cbSkip = i == 0 ? cbHeadSent : 0;
        pieces[i].buf = (CHAR*)run[i].pbData + cbSkip;
        pieces[i].len = run[i].cbUsed - cbSkip;
    }
    DWORD cbWritten = 0;
    if (WSASend(m_socket, pieces, (DWORD)n, &cbWritten, 0, NULL, NULL) != 0) {
        const int error = WSAGetLastError();
        FinishRun(0);
        // Nothing taken: FD_WRITE is armed again, and the caller waits for it.
        if (error == WSAEWOULDBLOCK) return S_OK;
        const HRESULT hr = WsaFailure(error);
        StoreError(hr);
        TracePrint("\nCSocketThread::SendRun: Last WSA Error=%s\n", TraceHResultName(hr));
        return hr;
    }
    FinishRun(cbWritten);
    *pbProgress = cbWritten > 0;
    return S_OK;
}

ULONG CSocketThread::SendDirect(void* pContext, const BYTE* pb, ULONG cb) {
    CSocketThread* pThis = (CSocketThread*)pContext;
    WSABUF piece;
    piece.len = cb;
    piece.buf = (CHAR*)pb;
    DWORD cbWritten = 0;
    // A would-block leaves FD_WRITE armed, but the worker sends again before
    // it waits and so arms it itself. Any other failure is left to the
    // worker's send of the same bytes, which stores and reports it as for
    // every queued record.
    if (WSASend(pThis->m_socket, &piece, 1, &cbWritten, 0, NULL, NULL) != 0) return 0;
    return cbWritten;
}

HRESULT CSocketThread::WaitDirect(void* pContext, DWORD ms) {
    CSocketThread* pThis = (CSocketThread*)pContext;
    const HRESULT hr = pThis->EventWait(FD_WRITE, ms);
    // A time-out or a receive in the slot says nothing about the socket:
    // the worker goes on with the rest under the record's own time-out.
    if (FAILED(hr) && hr != kTimedOut && hr != kInProgress) pThis->StoreError(hr);
    return hr;
}

HRESULT CSocketThread::WaitWritable(ULONG ms) {
    if (Tracing())
        TracePrint("\nCSocketThread::SendChunk(%d) failed. Calling EventWait(FD_WRITE, %d)", (int)HeadBytesLeft(),
                   (int)ms);
    HRESULT hr = EventWait(FD_WRITE, ms);
    if (hr == kInProgress && ms != 0) {
        // A receive holds the socket's events. That says nothing about the
        // socket: try again shortly (a pending command still ends it at once);
        // the caller's time budget bounds the retries.
        if (WaitForSingleObject(m_EventSend, ms < kInProgressRetryMs ? ms : kInProgressRetryMs) == WAIT_OBJECT_0)
            return S_FALSE;
        return kWouldBlock;
    }
    if (hr == kInProgress) hr = kTimedOut;
    if (hr != S_OK) {
        TracePrint("\nCSocketThread::SendChunk: EventWait(FD_WRITE) failed %s\n", TraceHResultName(hr));
        if (FAILED(hr)) StoreError(hr);
        return hr;
    }
    return S_OK;
}

ULONG CSocketThread::HeadBytesLeft() {
    QueueEntry head;
    ULONG cbSent = 0;
    if (PeekHead(&head, &cbSent) != S_OK) return 0;
    return head.cbUsed - cbSent;
}

BOOL CSocketThread::EnterWaiterSlot() {
    if (InterlockedIncrement(&m_nWaiters) == 1) return TRUE;
    InterlockedDecrement(&m_nWaiters);
    return FALSE;
}

HRESULT CSocketThread::EventWait(LONG lEventMask, DWORD dwMilliseconds) {
    if (!EnterWaiterSlot()) return kInProgress;
    HRESULT hr = EventWaitHeld(lEventMask, dwMilliseconds);
    LeaveWaiterSlot();
    return hr;
}

HRESULT CSocketThread::EventWaitHeld(LONG lEventMask, DWORD dwMilliseconds) {
    const bool bQuiet = lEventMask == FD_READ || lEventMask == FD_WRITE;
    const int s = SocketNumber(m_socket);
    HANDLE ahWait[2] = {m_hSocketEvent, m_EventSend};
    // The events texts of the trace lines: the awaited mask and what came.
    char szMask[kcchNetworkEvents];
    char szSeen[kcchNetworkEvents];
    CStopwatch watch;
    for (;;) {
        if (m_bAborted.load()) return kConnAborted;
        const DWORD dwLeft = Remaining(dwMilliseconds, watch.GetElapsedMs());
        if (dwLeft == 0) return kTimedOut;
        const DWORD dwWait = WSAWaitForMultipleEvents(2, ahWait, FALSE, dwLeft, FALSE);
        if (dwWait == WSA_WAIT_EVENT_0 + 1) {
            if (Tracing())
                TracePrint("\nCSocketThread::EventWait(%d, %s) - A command has been received! Aborting wait", s,
                           FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)));
            return S_FALSE;
        }
        if (dwWait == WSA_WAIT_TIMEOUT) {
            if (Tracing())
                TracePrint("\nCSocketThread::EventWait(%d, %s, %d) - Timeout!", s,
                           FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)), (int)dwMilliseconds);
            return kTimedOut;
        }
        // A wait that cannot be made (no event, a closed handle) would fail
        // again at once: under an unlimited wait it would spin for ever.
        if (dwWait != WSA_WAIT_EVENT_0) return WsaFailure((int)GetLastError());

        std::memset(&m_netEvents, 0, sizeof(m_netEvents));
        if (!bQuiet && Tracing())
            TracePrint("\nCSocketThread::EventWait(%d, %s) - Wait Succeeded", s,
                       FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)));
        // The enumeration resets the event; one that fails leaves it set.
        if (WSAEnumNetworkEvents(m_socket, m_hSocketEvent, &m_netEvents) != 0) return WsaFailure(WSAGetLastError());
        // After the reset: an Abort that set the event before it is seen now,
        // one after it sets the event again for the next wait.
        if (m_bAborted.load()) return kConnAborted;
        const LONG lEvents = m_netEvents.lNetworkEvents;
        if (lEvents & FD_CLOSE) {
            if (Tracing())
                TracePrint("\nCSocketThread::EventWait(%d): FD_CLOSE detected! EventsDetected=%s", s,
                           FormatNetworkEvents(lEvents, szSeen, sizeof(szSeen)));
            return kConnReset;
        }
        if (lEvents & lEventMask) {
            if (!bQuiet && Tracing())
                TracePrint("\nCSocketThread::EventWait(%d, %s) - Event signaled! Events detected: %s", s,
                           FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)),
                           FormatNetworkEvents(lEvents, szSeen, sizeof(szSeen)));
            return S_OK;
        }
        if (Tracing()) {
            if (lEvents != 0)
                TracePrint("\nCSocketThread::EventWait(%d, %s) - Event not signaled! Events detected=%s", s,
                           FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)),
                           FormatNetworkEvents(lEvents, szSeen, sizeof(szSeen)));
            else if (!bQuiet)
                TracePrint("\nCSocketThread::EventWait(%d, %s) - Event not signaled! lNetworkEvents=0", s,
                           FormatNetworkEvents(lEventMask, szMask, sizeof(szMask)));
            for (int i = 0; i < FD_MAX_EVENTS; i++) {
                if (m_netEvents.iErrorCode[i] != 0)
                    TracePrint("\n        m_netEvents.iErrorCode[%d]=%d", i, m_netEvents.iErrorCode[i]);
            }
        }
    }
}

HRESULT CSocketThread::Recv(BYTE* pb, ULONG cb, ULONG nTimeout, ULONG* pcbReceived) {
    *pcbReceived = 0;
    CAutoLock lock(&m_RecvLock);
    const int cbRecv = ClampLength(cb);
    CStopwatch watch;
    bool bCloseSeen = false;
    for (;;) {
        const int n = ::recv(m_socket, (char*)pb, cbRecv, 0);
        if (n >= 0) {
            // 0: the peer closed in order; end of data.
            *pcbReceived = (ULONG)n;
            return S_OK;
        }
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            // Only hard errors are stored: a time-out or a poll that found
            // nothing says nothing about the socket, and a stored error fails
            // every later Send.
            HRESULT hr = WsaFailure(error);
            StoreError(hr);
            TracePrint("\nCSocketThread::Recv: recv failed %s", TraceHResultName(hr));
            return hr;
        }
        // 0 and values from 0x80000000 on, INFINITE among them, poll.
        if ((LONG)nTimeout <= 0) return S_OK;
        if (bCloseSeen) return kConnReset;
        HRESULT hr = EventWait(FD_READ, Remaining(nTimeout, watch.GetElapsedMs()));
        if (hr == kConnReset) {
            // FD_CLOSE: one more recv tells data that came with the close, an
            // orderly end (0) and a reset apart.
            bCloseSeen = true;
            continue;
        }
        if (hr != S_OK) return hr;
    }
}

HRESULT CSocketThread::QueueSend(const BYTE* pbBuffer, ULONG cbBuffer, ULONG nTimeout, LONGLONG tStart,
                                 LONGLONG tStop) {
    HRESULT hr = LastError();
    if (FAILED(hr)) return hr;
    const SendRecord record = {pbBuffer, cbBuffer, nTimeout, tStart, tStop};
    BOOL bWasEmpty = FALSE;
    hr = Queue(&record, &bWasEmpty);
    if (FAILED(hr)) return hr;
    // The worker drains until it finds the ring empty under the queue's
    // lock, so a record added to a ring that still holds data is picked up
    // by the drain in progress (or by the wake already pending): only the
    // first record into an empty ring wakes it. A record that the socket
    // took whole on this thread (Queue's direct send) queues nothing and
    // wakes nobody, so a client that keeps up costs no wake-up at all.
    if (bWasEmpty) {
        const HRESULT hrStart = StartWorker();
        if (FAILED(hrStart)) return hrStart;
        m_evSend.Set();
    }
    return hr;
}

HRESULT CSocketThread::StartWorker() {
    if (ThreadExists()) return S_OK;
    // The new worker enters its run loop by itself: a CMD_RUN would stand
    // pending for a moment, and a receive waiting meanwhile would take it
    // for the exit of a Disconnect. Create refuses while another producer's
    // worker holds the handle: that one runs the loop, which looks at the
    // ring when it starts.
    m_bRunOnStart.store(true);
    if (Create(kcbSocketThreadStack) || ThreadExists()) return S_OK;
    m_bRunOnStart.store(false);
    TracePrint("\nCSocketThread::StartWorker: no thread could be started");
    StoreError(E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
}

HRESULT CSocketThread::TakeRecvEvents(BOOL* pbClosed) {
    *pbClosed = FALSE;
    if (m_bAborted.load()) return kConnAborted;
    if (!EnterWaiterSlot()) return kInProgress;
    WSANETWORKEVENTS events;
    std::memset(&events, 0, sizeof(events));
    const int rc = WSAEnumNetworkEvents(m_socket, m_hSocketEvent, &events);
    const int error = rc != 0 ? WSAGetLastError() : 0;
    LeaveWaiterSlot();
    if (rc != 0) return WsaFailure(error);
    // After the reset, as in EventWait.
    if (m_bAborted.load()) return kConnAborted;
    if (events.lNetworkEvents & FD_CLOSE) *pbClosed = TRUE;
    return S_OK;
}

void CSocketThread::Abort() {
    if (m_socket == INVALID_SOCKET) return;
    TracePrint("\nCSocketThread::Abort - Socket: %d", SocketNumber(m_socket));
    StoreError(kConnAborted);
    m_bAborted.store(true);
    // A shutdown, not a close: the descriptor stays the owner's to close, so
    // no other socket can take its number under a call in progress. As on
    // Windows, shutting down records no network event of its own, so the
    // waiter is woken through the event itself.
    shutdown(m_socket, SD_BOTH);
    if (m_hSocketEvent != NULL) WSASetEvent(m_hSocketEvent);
}

BOOL CSocketThread::IsBroken() {
    const HRESULT hr = LastError();
    return m_socket == INVALID_SOCKET || hr == kConnAborted || hr == kConnReset;
}

HRESULT CSocketThread::GetPeerName(LPWSTR* ppszPeer) {
    if (ppszPeer == NULL) return E_POINTER;
    *ppszPeer = NULL;
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    int cbAddress = sizeof(address);
    if (getpeername(m_socket, (sockaddr*)&address, &cbAddress) != 0) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        return hr;
    }
    const char* pszDotted = inet_ntoa(address.sin_addr);
    if (pszDotted == NULL) return E_FAIL;
    const int cch = MultiByteToWideChar(CP_ACP, 0, pszDotted, -1, NULL, 0);
    if (cch <= 0) return E_FAIL;
    LPWSTR pszPeer = (LPWSTR)CoTaskMemAlloc((size_t)cch * sizeof(WCHAR));
    if (pszPeer == NULL) return E_OUTOFMEMORY;
    MultiByteToWideChar(CP_ACP, 0, pszDotted, -1, pszPeer, cch);
    *ppszPeer = pszPeer;
    return S_OK;
}

HRESULT CSocketThread::FlushBuffers() {
    TracePrint("\nCSocketThread::FlushBuffers: + EventWait(FD_READ, 1000)");
    HRESULT hr = EventWait(FD_READ, 1000);
    TracePrint("\nCSocketThread::FlushBuffers: - EventWait(FD_READ, 1000) returned %s", TraceHResultName(hr));
    return S_OK;
}

HRESULT CSocketThread::Connect(LPCWSTR pszURL, ULONG nTimeout) {
    Disconnect();
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) return E_FAIL;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        WSACleanup();
        return hr;
    }
    m_socket = s;
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    m_hSocketEvent = WSACreateEvent();
    if (m_hSocketEvent == NULL) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        TracePrint("\nCSocketThread::Connect: WSACreateEvent failed! Calling Disconnect");
        Disconnect();
        return hr;
    }
    const int cbBuffer = kcbSocketBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&cbBuffer, sizeof(cbBuffer));

    NetConUrlParts url;
    HRESULT hr = CrackNetConUrl(pszURL, &url);
    if (FAILED(hr)) {
        StoreError(hr);
        TracePrint("\nCSocketThread::Connect: InternetCrackUrl failed! Calling Disconnect");
        Disconnect();
        return hr;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(url.nPort != 0 ? url.nPort : QVNET_DEFAULT_PORT);
    address.sin_addr.s_addr = inet_addr(url.szHost);

    if (WSAEventSelect(s, m_hSocketEvent, kAllNetworkEvents) != 0) {
        hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        TracePrint("\nNetCon::Connect failed1 lastHR=%s! Calling Disconnect...", TraceHResultName(hr));
        Disconnect();
        return hr;
    }
    TracePrint("\nCSocketThread::Connect: calling connect(%d)", SocketNumber(s));
    // Names are not resolved: a host that is no dotted address never
    // reaches the network.
    int rc = SOCKET_ERROR;
    int error = WSAEADDRNOTAVAIL;
    if (address.sin_addr.s_addr != INADDR_NONE) {
        rc = connect(s, (const sockaddr*)&address, sizeof(address));
        if (rc != 0) error = WSAGetLastError();
    }
    if (rc == 0) {
        StartTransfer();
        TracePrint("\nNetCon::Connect(%d) succeeded!", SocketNumber(s));
        return S_OK;
    }
    if (error != WSAEWOULDBLOCK) {
        hr = WsaFailure(error);
        StoreError(hr);
        TracePrint("\nNetCon::Connect failed1 lastHR=%s! Calling Disconnect...", TraceHResultName(hr));
        Disconnect();
        return hr;
    }
    hr = EventWait(FD_CONNECT, (nTimeout == 0) ? INFINITE : nTimeout);
    if (hr != S_OK) {
        // No command is sent while a connect runs; should one come, the
        // connect still must not read as a success.
        if (!FAILED(hr)) hr = HRESULT_FROM_WIN32(WSAEINTR);
        TracePrint("\nNetCon::Connect failed2 %s! Calling Disconnect...", TraceHResultName(hr));
        Disconnect();
        return hr;
    }
    const int connectError = m_netEvents.iErrorCode[FD_CONNECT_BIT];
    hr = connectError != 0 ? WsaFailure(connectError) : S_OK;
    StoreError(hr);
    if (FAILED(hr)) {
        TracePrint("\nNetCon::Connect failed3 lastHR=%s! Calling Disconnect...", TraceHResultName(hr));
        Disconnect();
        return hr;
    }
    StartTransfer();
    TracePrint("\nNetCon::Connect(%d) succeeded!", SocketNumber(s));
    return S_OK;
}

HRESULT CSocketThread::Attach(SOCKET s) {
    Detach();
    if (s == INVALID_SOCKET) return S_OK;
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        closesocket(s);
        return E_FAIL;
    }
    m_socket = s;
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    m_hSocketEvent = WSACreateEvent();
    if (m_hSocketEvent == NULL) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        TracePrint("\nCCSocketThread::Attach: WSACreateEvent failed! Calling Disconnect");
        Disconnect();
        return hr;
    }
    const int cbBuffer = kcbSocketBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&cbBuffer, sizeof(cbBuffer));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char*)&cbBuffer, sizeof(cbBuffer));
    // Replaces the selection the accepted socket took over from its
    // listener.
    if (WSAEventSelect(s, m_hSocketEvent, kAllNetworkEvents) != 0) {
        HRESULT hr = WsaFailure(WSAGetLastError());
        StoreError(hr);
        Disconnect();
        return hr;
    }
    StoreError(S_OK);
    StartTransfer();
    TracePrint("\nCSocketThread::Attach - Socket: %d", SocketNumber(s));
    return S_OK;
}

void CSocketThread::StartTransfer() {
    // A failed allocation leaves no ring: Sends then answer S_FALSE.
    AllocQueue();
    if (ThreadExists()) {
        CallWorker(CMD_RUN);
        return;
    }
    // Until the worker runs, what the socket does not take at once starts it
    // (QueueSend), so every record still has a writer.
    SetDirectSend(&m_directSend);
}

void CSocketThread::CloseSocket(BOOL bClose) {
    if (m_socket == INVALID_SOCKET) return;
    if (bClose)
        closesocket(m_socket);
    else
        WSAEventSelect(m_socket, NULL, 0);  // the event goes; the socket stays
    m_socket = INVALID_SOCKET;
    if (m_hSocketEvent != NULL) {
        WSACloseEvent(m_hSocketEvent);
        m_hSocketEvent = NULL;
    }
    std::memset(&m_netEvents, 0, sizeof(m_netEvents));
    WSACleanup();
}

HRESULT CSocketThread::Disconnect() {
    if (m_socket != INVALID_SOCKET)
        TracePrint("\nCSocketThread::Disconnect - Socket: %d, LastError=%s", SocketNumber(m_socket),
                   TraceHResultName(LastError()));
    CloseSocket(TRUE);
    FreeQueue();
    // Outside every lock of this connection, on the worker's own thread at
    // CMD_EXIT.
    CompactFreedQueueMemory();
    return S_OK;
}

HRESULT CSocketThread::Detach() {
    if (m_socket != INVALID_SOCKET)
        TracePrint("\nCSocketThread::Detach - Socket: %d, LastError=%s", SocketNumber(m_socket),
                   TraceHResultName(LastError()));
    CloseSocket(FALSE);
    FreeQueue();
    return S_OK;
}
