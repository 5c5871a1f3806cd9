// CQVTcpipConnection: IQVNetConnection over TCP, one object per connected
// peer, on top of one CSocketThread. The TCP protocol creates it for an
// outgoing connection and the listening connection point for each accepted
// client; it is not creatable through COM.
//
// m_pSocketThd is read without a lock: Disconnect must not run while another
// call on the same connection is in progress, and the owner keeps it so (the
// final release runs when no call is left). Abort is the one call that may
// come from another thread at any time, Disconnect included: it uses the
// socket thread under m_csAbort, which Disconnect holds while it takes the
// socket thread away. All other synchronisation is the socket thread's and
// its queue's.
#pragma once

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "netcon/netconids.h"
#include "interfaces/qvnetcon.h"
#include "netcon/socketthread.h"

class CQVTcpipConnection : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CQVTcpipConnection, &CLSID_QVTcpipConnection>,
                           public IQVNetConnection,
                           public IQVNetQueueWait,
                           public IQVNetAbort,
                           public IQVNetRecvEvent {
public:
    CQVTcpipConnection() = default;
    CQVTcpipConnection(const CQVTcpipConnection&) = delete;
    CQVTcpipConnection& operator=(const CQVTcpipConnection&) = delete;

    DECLARE_NOT_AGGREGATABLE(CQVTcpipConnection)
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    // Not IQVNetConnection1: connections are handed over as IQVNetConnection.
    BEGIN_COM_MAP(CQVTcpipConnection)
    COM_INTERFACE_ENTRY(IQVNetConnection)
    COM_INTERFACE_ENTRY(IQVNetQueueWait)
    COM_INTERFACE_ENTRY(IQVNetAbort)
    COM_INTERFACE_ENTRY(IQVNetRecvEvent)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
    END_COM_MAP()

    HRESULT FinalConstruct();
    // Releasing the last reference always stops the socket thread.
    void FinalRelease();

    // A new object with one reference, or the creation's failure.
    static HRESULT Create(CComObject<CQVTcpipConnection>** ppConnection);

    // Takes on an accepted socket, which is closed when this fails. A socket
    // thread that could not be built stays until the final release.
    HRESULT Attach(SOCKET s);
    HRESULT Connect(LPCWSTR pszURL, ULONG nTimeout);

    // IQVNetConnection1
    STDMETHOD(Send)
    (BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart, LONGLONG tStop) override;
    STDMETHOD(Recv)(BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbReceived, ULONG nTimeout) override;
    STDMETHOD(Disconnect)() override;
    STDMETHOD(IsConnected)() override;
    STDMETHOD(GetPeerName)(LPWSTR* ppszPeer) override;
    STDMETHOD(CancelBlockingCall)() override;
    // IQVNetConnection
    STDMETHOD(GetQueuedDuration)(double* pDuration) override;
    STDMETHOD(FlushBuffers)() override;
    // IQVNetQueueWait. Kept across Connect and Attach: the socket thread
    // is made by either, and takes the value then.
    STDMETHOD(SetQueueWait)(ULONG nMilliseconds) override;
    // IQVNetAbort
    STDMETHOD(Abort)() override;
    // IQVNetRecvEvent
    STDMETHOD(GetRecvEvent)(HANDLE* phEvent) override;
    STDMETHOD(TakeRecvEvents)(BOOL* pbClosed) override;

private:
    HRESULT MakeSocketThread();

    IUnknown* m_pUnkMarshaler = NULL;
    CSocketThread* m_pSocketThd = NULL;
    // Held by Abort for its whole use of m_pSocketThd and by Disconnect
    // while it takes m_pSocketThd away, so that an Abort never reaches a
    // socket thread being deleted. A leaf: nothing else is taken under it
    // (the socket thread's Abort takes no lock of its own).
    CCritSec m_csAbort;
    // What SetQueueWait chose, for a socket thread made later; set by the
    // owner before it shares the connection with other threads.
    ULONG m_nQueueWaitMs = kQueueRemoveWaitMs;
};
