// CNetSnk: the network sink filter, "VORN Network Sink (2.0)". Its only pin
// takes the multiplexer's packet stream; when the graph pauses with the pin
// connected, the filter's worker opens a listening connection point for the
// address given as its file name (zksf://host:port) and accepts clients;
// those that must first agree on encryption or log on do so beside the
// accept loop (CAdmission), and every input sample goes to every admitted
// client. Stop ends the handshakes in progress and closes the point and
// every client.
//
// Applications name the address through IFileSinkFilter and configure the
// sink through the dual interface IQVNetSnk (users, refused addresses, logon
// and encryption switches, the connection list).
//
// Lock order: m_csFilter (the base class holds it across Pause and Stop,
// and so across the worker calls; the worker never takes it) ->
// CAMThread::m_AccessLock -> m_csConnectionPoint -> m_csFanOut -> m_ListLock
// -> a connection's m_csTransport -> the transport's locks. m_csFileName,
// m_csRestrictions and m_csUsers are leaves, each taken alone; the
// admission's lock is taken alone but for the transport's abort lock, which
// an eviction takes under it. A fan-out pass over many clients runs on the pool's helper
// threads as well (fanoutpool.h): they work for the streaming thread, which
// holds m_csFanOut until they are done, and take only what it would take in
// their place (m_ListLock to close a client, its m_csTransport, the
// transport's locks).
#pragma once

#include "filtercommon/camthread.h"
#include "filtercommon/filterdispatch.h"
#include "interfaces/qvnetcon.h"
#include "interfaces/qvnetsnk.h"
#include "netsnk/fanoutpool.h"
#include "netsnk/readwritelock.h"
#include "streams.h"

class CNetSnk;
class CNetSnkConnection;

class CNetSnkInputPin : public CBaseInputPin {
public:
    CNetSnkInputPin(CNetSnk* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Asks for one buffer of kcbInputBuffer bytes. The multiplexer cuts its
    // packets into samples of its buffer's size (8192 bytes unless the pin
    // downstream asks for more), and the fan-out hands each sample to every
    // client as one send: a packet that arrives in one piece costs each
    // client one send, where 8192-byte pieces cost one per piece.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

    // Holds every packet of a 1080p stream at some 20 Mbit/s, key frames
    // included; a larger packet still goes out whole, in pieces of this
    // size.
    static constexpr LONG kcbInputBuffer = 1 << 20;

private:
    CNetSnk* m_pSink;
};

// One entry of the user table.
class CUser {
public:
    CUser() : m_bstrName(NULL), m_bstrPassword(NULL) {}
    virtual ~CUser();
    CUser(const CUser&) = delete;
    CUser& operator=(const CUser&) = delete;

    BSTR m_bstrName;
    BSTR m_bstrPassword;
};

class CNetSnk : public CBaseFilter,
                public CAMThread,
                public IFileSinkFilter,
                public CFilterDispatchImpl<IQVNetSnk, &IID_IQVNetSnk> {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CNetSnk(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CNetSnk() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // IFileSinkFilter
    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // IQVNetSnk1, IQVNetSnk2, IQVNetSnk
#define VORN_NETSNK_DECLARE(member, dispid, params) STDMETHODIMP member params override;
    VORN_QVNETSNK1_MEMBERS(VORN_NETSNK_DECLARE)
    VORN_QVNETSNK2_MEMBERS(VORN_NETSNK_DECLARE)
    VORN_QVNETSNK_MEMBERS(VORN_NETSNK_DECLARE)
#undef VORN_NETSNK_DECLARE

    // The fan-out: the sample to every listed connection; a connection whose
    // delivery fails is closed. Always S_OK. The list lock is held only to
    // copy the list: delivering and closing run without it, so admitting a
    // client never waits for a pass. With many clients the pass is shared
    // with the fan-out pool's helpers; either way every client has been
    // handed the sample when it returns.
    virtual HRESULT Receive(IMediaSample* pSample);
    // Helper threads the fan-out has running now.
    LONG FanOutHelperCount();
    virtual HRESULT CheckMediaType(const CMediaType* pmt);

    // Input pin's state changes.
    HRESULT StartStreaming();
    HRESULT StopStreaming();
    HRESULT NotifyEndOfStream();

    // The listening point with a reference, or NULL when not listening.
    IQVNetConnectionPoint* GetConnectionPoint();
    // Whether a peer address is among the refused ones (case-insensitive).
    BOOL IsAddressRestricted(LPCWSTR pszAddress);
    HRESULT CloseAllConnections();
    // Oldest and newest listed connections with a reference, or NULL.
    CNetSnkConnection* GetFirstConnection();
    CNetSnkConnection* GetLastConnection();

    CReadWriteLock* ListLock() { return &m_ListLock; }

    // A copy of the password of the first user whose name equals pszName
    // code unit by code unit up to the NUL (case-sensitive); NULL when there
    // is none. The caller wipes and frees it.
    BSTR FindUserPassword(LPCWSTR pszName);

    // Worker requests.
    enum : DWORD { RequestRun = 1, RequestStop = 2, RequestExit = 3 };

protected:
    DWORD ThreadProc() override;
    void RunLoop();

private:
    friend class CNetSnkConnection;

    // Guards m_pConnectionPoint: its creation by the worker, its early
    // Close by Stop or destruction, its final Close by the worker. After
    // m_csFilter and the worker's access lock, before m_ListLock.
    CCritSec m_csConnectionPoint;
    // The filter's lock, shared with the input pin; outermost.
    CCritSec m_csFilter;
    CNetSnkInputPin* m_pInputPin;

    // Serialises fan-outs (only the streaming thread runs them) and guards
    // the copy of the list each one walks, which is kept to be reused.
    // Before m_ListLock.
    CCritSec m_csFanOut;
    CNetSnkConnection** m_ppFanOut VORN_GUARDED_BY(m_csFanOut) = NULL;
    LONG m_cFanOutCapacity VORN_GUARDED_BY(m_csFanOut) = 0;
    // Started by the first pass that wants helpers, ended by Stop and by
    // destruction.
    CFanOutPool m_fanOutPool VORN_GUARDED_BY(m_csFanOut);

    // The connection list (see netsnkconnection.h for the rules).
    CReadWriteLock m_ListLock;
    LONG m_lConnectionCount VORN_GUARDED_BY(m_ListLock);
    CNetSnkConnection* m_pFirstConnection VORN_GUARDED_BY(m_ListLock);
    CNetSnkConnection* m_pLastConnection VORN_GUARDED_BY(m_ListLock);
    LONG m_lConnectionVersion VORN_GUARDED_BY(m_ListLock);

    // Guards m_pszFileName, which SetFileName replaces while the worker may
    // be reading it. A leaf.
    CCritSec m_csFileName;
    WCHAR* m_pszFileName VORN_GUARDED_BY(m_csFileName);

    // Written by the worker, read without a lock by any thread (the
    // multiplexer's output pin through automation), so every access is
    // atomic. Only the worker writes it.
    volatile LONG m_lLastConnectionID;

    // Guards the restriction table; a leaf.
    CCritSec m_csRestrictions;
    BSTR* m_restrictions VORN_GUARDED_BY(m_csRestrictions);
    LONG m_cRestrictionCapacity VORN_GUARDED_BY(m_csRestrictions);
    LONG m_cRestrictions VORN_GUARDED_BY(m_csRestrictions);
    // Set by the application's thread, read by the accept worker for each
    // new client: atomic loads and stores, no lock.
    volatile BOOL m_bRequireLogin;
    volatile NetSnk_Encryption m_useEncryption;

    // Guards the user table; a leaf.
    CCritSec m_csUsers;
    CUser** m_users VORN_GUARDED_BY(m_csUsers);
    LONG m_cUserCapacity VORN_GUARDED_BY(m_csUsers);
    LONG m_cUsers VORN_GUARDED_BY(m_csUsers);

    IQVNetConnectionPoint* m_pConnectionPoint VORN_GUARDED_BY(m_csConnectionPoint);
};
