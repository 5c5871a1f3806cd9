// CNetDmxSecurityMgr, "VORN Network Demultiplexer Security Manager": lets an
// application register its key callback (IQVNetDmxSecurity) in the running
// object table, for the demultiplexers of one graph or of the whole process.
// It keeps no state; the registrations live in the table until revoked or
// until the process ends, so the manager may be released right after use.
// It can be aggregated.
//
// The monikers are item monikers "!QVNetDmxSecurity fg <graph> pid <pid>"
// and "!QVNetDmxSecurity pid <pid>", where <graph> is the address of the
// graph's IFilterGraph interface in hexadecimal, all of its bits.
#pragma once

#include "interfaces/qvnetdmx.h"
#include "streams.h"

class CNetDmxSecurityMgr : public CUnknown, public IQVNetDmxSecurityMgr {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    explicit CNetDmxSecurityMgr(LPUNKNOWN pUnk);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP RegisterGraphSecurity(NetDmxSecurityMgr_Register regFlags, IUnknown* pGraph,
                                       IQVNetDmxSecurity* pSecurity, ULONG* pdwRegister) override;
    STDMETHODIMP RegisterProcessSecurity(NetDmxSecurityMgr_Register regFlags, IQVNetDmxSecurity* pSecurity,
                                         ULONG* pdwRegister) override;
    STDMETHODIMP RevokeSecurity(ULONG dwRegister) override;
};

// The moniker under which a callback for the graph pGraph is registered.
HRESULT CreateGraphSecurityMoniker(IUnknown* pGraph, IMoniker** ppMoniker);
// The moniker of this process's registration.
HRESULT CreateProcessSecurityMoniker(IMoniker** ppMoniker);
// The callback registered under pMoniker.
HRESULT LookUpSecurity(IMoniker* pMoniker, IQVNetDmxSecurity** ppSecurity);
