// The connection server's interfaces: the protocol manager that maps a URL
// scheme to a protocol object, the protocol objects themselves, the listening
// connection point and the connection. All derive from IUnknown and are called
// through their tables of functions (no dispatch); the slot order below is
// the order every implementation and caller relies on and must not change.
//
// The objects aggregate the free-threaded marshaler: any thread may call them
// directly. Results are HRESULTs; Winsock errors come in their FACILITY_WIN32
// form, (e & 0xFFFF) | 0x80070000, so a caller can test the time-out
// 0x8007274C, reset 0x80072746, abort 0x80072745, in-progress 0x80072734 and
// would-block 0x80072733 by value.
//
// URLs have the form qvtcpip://a.b.c.d:port. The host is a dotted IPv4
// address (names are not resolved); no port means 27015; a listening point
// without a host listens on all local addresses.
#pragma once

#include "objbase.h"
#include "interfaces/vornids.h"

// The Winsock errors that callers of these interfaces test, as HRESULTs.
inline constexpr HRESULT QVNET_E_WOULDBLOCK = (HRESULT)0x80072733;
inline constexpr HRESULT QVNET_E_INPROGRESS = (HRESULT)0x80072734;
inline constexpr HRESULT QVNET_E_CONNABORTED = (HRESULT)0x80072745;
inline constexpr HRESULT QVNET_E_CONNRESET = (HRESULT)0x80072746;
inline constexpr HRESULT QVNET_E_TIMEDOUT = (HRESULT)0x8007274C;

// The port of a URL that names none.
inline constexpr USHORT QVNET_DEFAULT_PORT = 27015;

// One connected peer. Implemented by the connection server's TCP connection
// and by wrappers around it (the sink's encrypting connection).
struct IQVNetConnection1 : public IUnknown {
    // Queues cbBuffer bytes for sending; S_OK means queued, not yet sent.
    // nTimeout (ms) is the longest the socket may take to accept them before
    // the connection fails with QVNET_E_TIMEDOUT; tStart and tStop (100 ns)
    // are the media times the bytes belong to. All or nothing: *pcbSent is
    // cbBuffer on S_OK, else 0 (pcbSent may be NULL). S_FALSE: the connection
    // is closing and nothing was queued. A failure of the socket is returned
    // by this and every later Send. cbBuffer 0 always gives S_OK.
    STDMETHOD(Send)
    (BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbSent, ULONG nTimeout, LONGLONG tStart, LONGLONG tStop) PURE;
    // Up to cbBuffer bytes; waits up to nTimeout ms when none are there
    // (0, and values of 0x80000000 and above, poll without waiting). S_OK
    // with 0 bytes: end of data (the peer closed), or nothing there for a
    // poll. QVNET_E_TIMEDOUT: nothing within nTimeout. A reset or aborted
    // connection returns that error. S_FALSE: ended by the connection being
    // disconnected. pcbReceived must not be NULL.
    STDMETHOD(Recv)(BYTE* pbBuffer, ULONG cbBuffer, ULONG* pcbReceived, ULONG nTimeout) PURE;
    // Stops the connection's socket thread and closes its socket; what is
    // still queued may be lost. Must not run while another call on the same
    // connection is in progress. A second call does nothing.
    STDMETHOD(Disconnect)() PURE;
    // S_OK while the socket is open and not reset or aborted; S_FALSE after.
    STDMETHOD(IsConnected)() PURE;
    // The peer's dotted IPv4 address in CoTaskMemAlloc memory that the
    // caller frees.
    STDMETHOD(GetPeerName)(LPWSTR* ppszPeer) PURE;
    // Does nothing; S_OK.
    STDMETHOD(CancelBlockingCall)() PURE;
};
VORN_INTERFACE_IID(IQVNetConnection1, IID_IQVNetConnection1);

struct IQVNetConnection : public IQVNetConnection1 {
    // The media time still queued: the stop time of the newest queued bytes
    // minus the start time of the oldest, in 100 ns; 0.0 when nothing is.
    STDMETHOD(GetQueuedDuration)(double* pDuration) PURE;
    // Waits up to a second for the peer to send something; S_OK.
    STDMETHOD(FlushBuffers)() PURE;
};
VORN_INTERFACE_IID(IQVNetConnection, IID_IQVNetConnection);

// Optional on a connection: how long a Send waits when the connection's queue
// is full. By default it waits up to 75 ms for the socket to take some bytes
// and then drops the oldest queued data to make room. A caller that feeds
// many connections from one thread sets 0: a full queue then drops its
// oldest data at once, so one peer that does not read never holds up the
// others; it still fails by its send time-out. Per connection, from the
// next Send on; S_OK.
struct IQVNetQueueWait : public IUnknown {
    STDMETHOD(SetQueueWait)(ULONG nMilliseconds) PURE;
};
VORN_INTERFACE_IID(IQVNetQueueWait, IID_IQVNetQueueWait);

// Optional on a connection: cuts it from this side at once. Unlike every
// other call it may come from any thread while another call on the same
// connection waits (a Recv waiting for bytes, a Send waiting for room): the
// waiting call returns, every later Send and Recv fails, and the peer sees
// the connection closed. It may also come while the owner disconnects;
// then it does nothing. The owner still disconnects and releases as
// before. S_OK.
struct IQVNetAbort : public IUnknown {
    STDMETHOD(Abort)() PURE;
};
VORN_INTERFACE_IID(IQVNetAbort, IID_IQVNetAbort);

// Optional on a connection: lets one thread watch the receiving side of many
// connections instead of waiting in each one's Recv. The event (a kernel
// event that WaitForMultipleObjects takes, owned by the connection until it
// disconnects; the caller never closes it) is set when bytes, the peer's
// close or an Abort may have come. TakeRecvEvents resets it and says whether
// the peer has closed or reset; what comes afterwards sets it again. The
// caller then takes what is there with Recv polls (time-out 0) until one
// returns nothing: a poll cannot tell the end of data from nothing yet, the
// closed flag can. TakeRecvEvents takes every recorded network event, so it
// is for a connection with nothing queued to send (a handshake's small
// packets go straight to the socket); QVNET_E_INPROGRESS when another thread
// waits on the socket's events now; QVNET_E_CONNABORTED after an Abort.
struct IQVNetRecvEvent : public IUnknown {
    STDMETHOD(GetRecvEvent)(HANDLE* phEvent) PURE;
    STDMETHOD(TakeRecvEvents)(BOOL* pbClosed) PURE;
};
VORN_INTERFACE_IID(IQVNetRecvEvent, IID_IQVNetRecvEvent);

// A listening endpoint.
struct IQVNetConnectionPoint : public IUnknown {
    // Accepts one client within nTimeout ms and hands it out with one
    // reference. QVNET_E_TIMEDOUT when none came; QVNET_E_INPROGRESS when
    // another thread is already waiting on this point. A Close from another
    // thread ends a waiting call with an error at once.
    STDMETHOD(GetConnection)(IQVNetConnection** ppConnection, ULONG nTimeout) PURE;
    // Stops listening; connections handed out earlier go on. S_OK, also
    // when already closed. Releasing the last reference closes too.
    STDMETHOD(Close)() PURE;
    // Does nothing; S_OK.
    STDMETHOD(CancelBlockingCall)() PURE;
};
VORN_INTERFACE_IID(IQVNetConnectionPoint, IID_IQVNetConnectionPoint);

// A transport protocol, created by the protocol manager from its table; the
// manager is its only caller and hands it the whole URL.
struct IQVNetProtocol : public IUnknown {
    // Waits up to nTimeout ms for the connect's outcome; 0 and INFINITE wait
    // as long as the TCP stack keeps trying.
    STDMETHOD(Connect)(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) PURE;
    STDMETHOD(CreateConnectionPoint)(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) PURE;
};
VORN_INTERFACE_IID(IQVNetProtocol, IID_IQVNetProtocol);

// The entry object (CLSID_QVNetProtocolManager). Its protocol table lives in
// the registry under the key Protocols of HKEY_CLASSES_ROOT\CLSID\{class}:
// one subkey per URL scheme with the string value "CLSID" naming
// the protocol class. Every call reads the table afresh.
struct IQVNetProtocolManager : public IUnknown {
    // Enters (or replaces) the scheme's row. E_INVALIDARG for an empty name
    // or one holding a backslash, which could not be a row of the table.
    STDMETHOD(RegisterProtocol)(LPWSTR pszName, REFCLSID rclsid) PURE;
    // Removes the scheme's row; the registry's not-found error as an
    // HRESULT (0x80070002) when it has none.
    STDMETHOD(UnregisterProtocol)(LPWSTR pszName) PURE;
    // The protocol of the URL's scheme opens an outgoing connection.
    STDMETHOD(Connect)(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) PURE;
    // The protocol of the URL's scheme opens a listening endpoint.
    STDMETHOD(CreateConnectionPoint)(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) PURE;
};
VORN_INTERFACE_IID(IQVNetProtocolManager, IID_IQVNetProtocolManager);
