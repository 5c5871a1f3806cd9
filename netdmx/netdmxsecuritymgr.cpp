/*
 * Registers IQVNetDmxSecurity callbacks in the COM running object table under item monikers, and
 * finds them again. RegisterGraphSecurity builds a per-graph moniker with
 * CreateGraphSecurityMoniker, and RegisterProcessSecurity builds a per-process one with
 * CreateProcessSecurityMoniker. Both pass the moniker and the callback to the file-local Register,
 * and RevokeSecurity takes the cookie it returns. LookUpSecurity takes one of the same monikers
 * and fetches the registered object back from the table. The manager holds no state of its own,
 * and each call fetches the table afresh.
 */
#include "netdmx/netdmxsecuritymgr.h"

#include <cstdio>
#include <new>

#include "platform/atl/comptr.h"

namespace {

// Widens each byte to an OLECHAR and takes at most 95 of them, so the zeroed array keeps the
// string terminated. The item is joined to the delimiter "!".
HRESULT ItemMoniker(const char* pszItem, IMoniker** ppMoniker) {
    OLECHAR wszItem[96] = {};
    for (int i = 0; pszItem[i] && i < 95; i++) wszItem[i] = (OLECHAR)(unsigned char)pszItem[i];
    return CreateItemMoniker(u"!", wszItem, ppMoniker);
}

HRESULT Register(NetDmxSecurityMgr_Register regFlags, IMoniker* pMoniker, IQVNetDmxSecurity* pSecurity,
                 ULONG* pdwRegister) {
    CComPtr<IRunningObjectTable> pTable;
    HRESULT hr = GetRunningObjectTable(0, &pTable);
    if (FAILED(hr)) return hr;
    DWORD dwRegister = 0;
    // Only the keep-alive bit of regFlags reaches the table, and any other bit is dropped. The
    // cookie is stored whenever pdwRegister is given, even when Register fails, and dwRegister
    // starts from 0.
    hr = pTable->Register((DWORD)regFlags & ROTFLAGS_REGISTRATIONKEEPSALIVE, pSecurity, pMoniker, &dwRegister);
    if (pdwRegister) *pdwRegister = dwRegister;
    return hr;
}

}  // namespace

// phr is written only when allocation fails; on success it is left as the caller set it.
CUnknown* WINAPI CNetDmxSecurityMgr::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CNetDmxSecurityMgr* pMgr = new (std::nothrow) CNetDmxSecurityMgr(pUnk);
    if (!pMgr && phr) *phr = E_OUTOFMEMORY;
    return pMgr;
}

CNetDmxSecurityMgr::CNetDmxSecurityMgr(LPUNKNOWN pUnk)
    : CUnknown("VORN Network Demultiplexer Security Manager", pUnk) {}

STDMETHODIMP CNetDmxSecurityMgr::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IQVNetDmxSecurityMgr) return GetInterface(static_cast<IQVNetDmxSecurityMgr*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CNetDmxSecurityMgr::RegisterGraphSecurity(NetDmxSecurityMgr_Register regFlags, IUnknown* pGraph,
                                                       IQVNetDmxSecurity* pSecurity, ULONG* pdwRegister) {
    CheckPointer(pGraph, E_POINTER);
    CheckPointer(pSecurity, E_POINTER);
    CComPtr<IMoniker> pMoniker;
    HRESULT hr = CreateGraphSecurityMoniker(pGraph, &pMoniker);
    if (FAILED(hr)) return hr;
    return Register(regFlags, pMoniker, pSecurity, pdwRegister);
}

STDMETHODIMP CNetDmxSecurityMgr::RegisterProcessSecurity(NetDmxSecurityMgr_Register regFlags,
                                                         IQVNetDmxSecurity* pSecurity, ULONG* pdwRegister) {
    CheckPointer(pSecurity, E_POINTER);
    CComPtr<IMoniker> pMoniker;
    HRESULT hr = CreateProcessSecurityMoniker(&pMoniker);
    if (FAILED(hr)) return hr;
    return Register(regFlags, pMoniker, pSecurity, pdwRegister);
}

STDMETHODIMP CNetDmxSecurityMgr::RevokeSecurity(ULONG dwRegister) {
    CComPtr<IRunningObjectTable> pTable;
    HRESULT hr = GetRunningObjectTable(0, &pTable);
    if (FAILED(hr)) return hr;
    return pTable->Revoke(dwRegister);
}

HRESULT CreateGraphSecurityMoniker(IUnknown* pGraph, IMoniker** ppMoniker) {
    CheckPointer(pGraph, E_POINTER);
    CheckPointer(ppMoniker, E_POINTER);
    *ppMoniker = nullptr;
    CComPtr<IFilterGraph> pFilterGraph;
    HRESULT hr = pGraph->QueryInterface(IID_PPV_ARGS(&pFilterGraph));
    if (FAILED(hr)) return hr;
    // The whole address: two graphs must never share a name.
    char szItem[80];
    // Example: an IFilterGraph at 0x1a2b in process 0x10 gives "QVNetDmxSecurity fg 00001a2b pid
    // 00000010". The longest form, with 16 hex digits, still fits the 80 bytes.
    std::snprintf(szItem, sizeof(szItem), "QVNetDmxSecurity fg %08llx pid %08x",
                  (unsigned long long)(ULONG_PTR)pFilterGraph.p, (unsigned)GetCurrentProcessId());
    // The name keeps only the address, so the graph reference is dropped before the moniker is
    // made.
    pFilterGraph.Release();
    return ItemMoniker(szItem, ppMoniker);
}

HRESULT CreateProcessSecurityMoniker(IMoniker** ppMoniker) {
    CheckPointer(ppMoniker, E_POINTER);
    *ppMoniker = nullptr;
    char szItem[48];
    std::snprintf(szItem, sizeof(szItem), "QVNetDmxSecurity pid %08x", (unsigned)GetCurrentProcessId());
    return ItemMoniker(szItem, ppMoniker);
}

HRESULT LookUpSecurity(IMoniker* pMoniker, IQVNetDmxSecurity** ppSecurity) {
    CheckPointer(pMoniker, E_POINTER);
    CheckPointer(ppSecurity, E_POINTER);
    *ppSecurity = nullptr;
    CComPtr<IUnknown> pObject;
    {
        CComPtr<IRunningObjectTable> pTable;
        HRESULT hr = GetRunningObjectTable(0, &pTable);
        if (FAILED(hr)) return hr;
        // The table is released at the end of the inner block, before the object is queried. A
        // GetObject failure, as for a moniker with nothing registered, is returned unchanged.
        hr = pTable->GetObject(pMoniker, &pObject);
        if (FAILED(hr)) return hr;
    }
    return pObject->QueryInterface(IID_PPV_ARGS(ppSecurity));
}
