// CQVTcpipConnectionPoint: a listening TCP endpoint. GetConnection accepts
// one client at a time and hands it out as a CQVTcpipConnection whose socket
// thread is already running. Created only by CQVTcpipProtocol.
//
// Close may come from another thread while GetConnection waits (the sink
// stops this way). The socket and its event then stay open until the last
// thread inside GetConnection has left: Close wakes the waiter, which ends
// with WSAEINTR, and whichever of the two leaves last frees both. So no
// thread ever waits on a freed event or accepts on a closed socket.
//
// At the process's descriptor limit accept fails with WSAEMFILE and leaves
// the client queued, so FD_ACCEPT holds and an accept loop that tried again
// at once would spin. GetConnection then backs off instead: it waits
// kLimitRetryMs (a Close still ends the wait at once) and returns WSAEMFILE,
// traced once per stretch at the limit; the caller's next call tries again,
// so a queued client is taken within that time of a descriptor freeing.
#pragma once

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "netcon/netconids.h"
#include "interfaces/qvnetcon.h"
#include "winsock2.h"

class CQVTcpipConnectionPoint : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CQVTcpipConnectionPoint, &CLSID_QVTcpipConnectionPoint>,
                                public IQVNetConnectionPoint {
public:
    CQVTcpipConnectionPoint();
    ~CQVTcpipConnectionPoint();
    CQVTcpipConnectionPoint(const CQVTcpipConnectionPoint&) = delete;
    CQVTcpipConnectionPoint& operator=(const CQVTcpipConnectionPoint&) = delete;

    DECLARE_NOT_AGGREGATABLE(CQVTcpipConnectionPoint)
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CQVTcpipConnectionPoint)
    COM_INTERFACE_ENTRY(IQVNetConnectionPoint)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
    END_COM_MAP()

    HRESULT FinalConstruct();
    // Releasing the last reference stops listening.
    void FinalRelease();

    // Opens the listening socket; called once, before the point is handed
    // out. A failure leaves nothing open.
    HRESULT Listen(LPCWSTR pszURL);

    // How long GetConnection waits before it tries again once accept has
    // found no descriptor free.
    static constexpr DWORD kLimitRetryMs = 100;

    // IQVNetConnectionPoint
    STDMETHOD(GetConnection)(IQVNetConnection** ppConnection, ULONG nTimeout) override;
    STDMETHOD(Close)() override;
    STDMETHOD(CancelBlockingCall)() override;

private:
    // FALSE with the reason in the thread's Winsock error: WSAETIMEDOUT,
    // WSAEINPROGRESS for a second waiter, WSAEINTR when Close came.
    BOOL WaitForAccept(LONG lEventMask, DWORD dwMilliseconds);
    // Enters a call that uses the socket; FALSE once Close has come.
    BOOL AddUser();
    // Leaves it; the last user after a Close frees the socket.
    void ReleaseUser();
    // Frees the socket, its event and the Winsock start-up. With m_csSocket
    // held.
    void FreeSocketLocked();
    BOOL IsClosing();
    // The back-off at the descriptor limit: waits up to dwMilliseconds or
    // until Close comes. FALSE (WSAEINTR) when it came.
    BOOL WaitOutLimit(DWORD dwMilliseconds);

    IUnknown* m_pUnkMarshaler;
    LONG m_nWaiters;  // interlocked: threads inside WaitForAccept; one may wait
    SOCKET m_socket;
    WSAEVENT m_hSocketEvent;
    WSANETWORKEVENTS m_netEvents;  // owned by the one waiter
    // Guards m_socket and m_hSocketEvent against being freed, m_cUsers and
    // m_bClosing. The point's only lock, so it has no place in an order:
    // held for bookkeeping and the freeing of the socket, never across a
    // wait.
    CRITICAL_SECTION m_csSocket;
    LONG m_cUsers;    // threads inside GetConnection
    BOOL m_bClosing;  // Close came; the last user frees the socket
    // Manual-reset, set by Close: ends a back-off at once. Made by Listen,
    // freed with the socket.
    HANDLE m_hClosed;
    // Interlocked: 1 from the first accept that found no descriptor until
    // one succeeds, so that the condition is traced once per stretch.
    LONG m_bAtLimit;
};
