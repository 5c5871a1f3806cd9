// The network demultiplexer's interfaces.
//
// IQVNetDmx1 and IQVNetDmx derived from it are dual automation interfaces,
// described by the component's type library QVNetDmxLib; their members
// follow IDispatch's seven slots in declaration order, which the type
// library's member order repeats and which must not change.
//
// IQVNetDmxSecurity is implemented by an application that plays encrypted
// streams: the filter asks it for the key text. The filter finds it through
// the graph's site (IServiceProvider, service SID_QVNetDmxSecurity) or in the
// running object table, where IQVNetDmxSecurityMgr, a small class of the
// component, registers it for one graph or for the whole process.
#pragma once

#include "oleauto.h"
#include "interfaces/vornids.h"

// DISPIDs of the type library. A property's get and put share theirs.
enum : DISPID {
    DISPID_NETDMX_BITRATE = 1,
    DISPID_NETDMX_READMESSAGE = 2,
    DISPID_NETDMX_OUTPUTFILENAME = 3,
    DISPID_NETDMX_RESETTODEFAULTS = 4,
    DISPID_NETDMX_AUTOLIVETOLERANCE = 5,
};

struct IQVNetDmx1 : public IDispatch {
    // Received bits per second since streaming started.
    STDMETHOD(get_BitRate)(LONG* pVal) PURE;
    // The oldest text message received and not yet read, for the caller to
    // free; NULL when none waits. S_OK in both cases.
    STDMETHOD(ReadMessage)(BSTR* pMessage) PURE;
    // The file that the received stream is recorded into while the filter
    // runs; NULL or empty: no recording. Setting it closes an open recording.
    STDMETHOD(get_OutputFileName)(BSTR* pVal) PURE;
    STDMETHOD(put_OutputFileName)(BSTR newVal) PURE;
    // Clears the recording file name; an open recording receives nothing
    // more and stays open until the filter stops or a name is set.
    STDMETHOD(ResetToDefaults)() PURE;
};
VORN_INTERFACE_IID(IQVNetDmx1, IID_IQVNetDmx1);

struct IQVNetDmx : public IQVNetDmx1 {
    // Seconds. Non-zero lets a starving live source raise EC_STARVATION.
    // Negative values are refused with E_INVALIDARG.
    STDMETHOD(get_AutoLiveTolerance)(DOUBLE* pVal) PURE;
    STDMETHOD(put_AutoLiveTolerance)(DOUBLE newVal) PURE;
};
VORN_INTERFACE_IID(IQVNetDmx, IID_IQVNetDmx);

// Not an automation interface. GetKey returns the key text allocated with
// CoTaskMemAlloc; the filter frees it as soon as it has used it.
struct IQVNetDmxSecurity : public IUnknown {
    STDMETHOD(GetKey)(IUnknown* pGraph, IUnknown* pFilter, LPWSTR* pKey) PURE;
};
VORN_INTERFACE_IID(IQVNetDmxSecurity, IID_IQVNetDmxSecurity);

// The value ANDed with 1 is the running object table's registration flags
// (1: ROTFLAGS_REGISTRATIONKEEPSALIVE).
enum NetDmxSecurityMgr_Register : LONG {
    NetDmxSecurityMgr_Register_Default = 0,
    NetDmxSecurityMgr_Register_KeepAlive = 1,
};

// Registrations live in the running object table until revoked or until the
// registering process ends; the manager itself keeps no state.
struct IQVNetDmxSecurityMgr : public IUnknown {
    // For the filters of one graph (pGraph answers IFilterGraph).
    STDMETHOD(RegisterGraphSecurity)
    (NetDmxSecurityMgr_Register regFlags, IUnknown* pGraph, IQVNetDmxSecurity* pSecurity, ULONG* pdwRegister) PURE;
    // For every filter of this process that finds no graph registration.
    STDMETHOD(RegisterProcessSecurity)
    (NetDmxSecurityMgr_Register regFlags, IQVNetDmxSecurity* pSecurity, ULONG* pdwRegister) PURE;
    STDMETHOD(RevokeSecurity)(ULONG dwRegister) PURE;
};
VORN_INTERFACE_IID(IQVNetDmxSecurityMgr, IID_IQVNetDmxSecurityMgr);
