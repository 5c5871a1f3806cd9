// The object root every framework object derives from, and the COM map that
// its QueryInterface walks.
//
// A COM map is a static table, one row per interface, ended by an empty row.
// Each row names an IID and a function that produces the interface from the
// object: a cast for the object's own interfaces, a QueryInterface on an
// aggregated inner object (COM_INTERFACE_ENTRY_AGGREGATE: how IMarshal is
// answered through the free-threaded marshaler), or a function of the
// class's own. The first row must be one of the object's own interfaces: it
// is the object's IUnknown.
#pragma once

#include <climits>

#include "objbase.h"
#include "platform/atl/threadmodel.h"

namespace vorn::atl {

// Produces the interface for `iid` from the object at `pThis` (the class
// that declares the map), AddRef'ed, or fails; `dw` is the row's argument.
typedef HRESULT(WINAPI InterfaceFunc)(void* pThis, REFIID iid, void** ppv, DWORD_PTR dw);

// The object's own interface, without a reference.
typedef IUnknown*(WINAPI InterfaceCast)(void* pThis);

// A row of a COM map: pCast for the object's own interfaces, pFunc for all
// others; a row with neither ends the map.
struct InterfaceEntry {
    const IID* piid;
    DWORD_PTR dw;
    InterfaceFunc* pFunc;
    InterfaceCast* pCast;
};

}  // namespace vorn::atl

class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    void SetVoid(void*) {}
    // DECLARE_PROTECT_FINAL_CONSTRUCT replaces these with a real reference,
    // so that FinalConstruct may hand out and release this object safely.
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}

    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) {
        return m_pOuterUnknown->QueryInterface(iid, ppvObject);
    }

    // Walks a COM map. IID_IUnknown answers the first row. A row whose IID
    // matches ends the walk with its result; NULL IIDs (blind rows) are
    // asked for every IID and end the walk only when they succeed.
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const vorn::atl::InterfaceEntry* pEntries, REFIID iid,
                                                 void** ppvObject) {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (iid == IID_IUnknown) return Answer(pThis, pEntries, iid, ppvObject);
        for (; pEntries->pFunc || pEntries->pCast; ++pEntries) {
            const bool blind = pEntries->piid == nullptr;
            if (!blind && *pEntries->piid != iid) continue;
            HRESULT hr = Answer(pThis, pEntries, iid, ppvObject);
            if (hr == S_OK || (!blind && FAILED(hr))) return hr;
        }
        return E_NOINTERFACE;
    }

    static HRESULT Answer(void* pThis, const vorn::atl::InterfaceEntry* entry, REFIID iid, void** ppvObject) {
        if (!entry->pCast) return entry->pFunc(pThis, iid, ppvObject, entry->dw);
        IUnknown* itf = entry->pCast(pThis);
        itf->AddRef();
        *ppvObject = itf;
        return S_OK;
    }

    // The reference count of a plain object; the count is negative while the
    // object is being destroyed, so that a stray AddRef/Release pair in
    // FinalRelease cannot destroy it twice.
    LONG m_dwRef = 0;
    // The controlling unknown of a contained (aggregated) object.
    IUnknown* m_pOuterUnknown = nullptr;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;
    typedef typename ThreadModel::AutoCriticalSection _CritSec;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

    // Holds the object's lock for a scope.
    class ObjectLock {
    public:
        explicit ObjectLock(CComObjectRootEx* p) : m_p(p) { m_p->Lock(); }
        ~ObjectLock() { m_p->Unlock(); }
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;

    private:
        CComObjectRootEx* m_p;
    };

private:
    // The object's own lock (Lock/Unlock, ObjectLock): guards what the
    // derived class says; the framework itself never takes it. Recursive.
    _CritSec m_critsec;
};

#define DECLARE_PROTECT_FINAL_CONSTRUCT()                     \
    void InternalFinalConstructAddRef() { InternalAddRef(); } \
    void InternalFinalConstructRelease() { InternalRelease(); }

// The unknown that aggregated inner objects (the free-threaded marshaler)
// must be created for: the object itself, or its outer object when it is
// aggregated (CComContainedObject overrides it).
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
public:                                   \
    virtual IUnknown* GetControllingUnknown() { return GetUnknown(); }

#define BEGIN_COM_MAP(x)                                                      \
public:                                                                       \
    typedef x ComMapClass;                                                    \
    IUnknown* GetUnknown() { return ComMapEntries()->pCast(this); }           \
    HRESULT ComMapQueryInterface(REFIID iid, void** ppvObject) {              \
        return InternalQueryInterface(this, ComMapEntries(), iid, ppvObject); \
    }                                                                         \
    static const vorn::atl::InterfaceEntry* WINAPI ComMapEntries() {          \
        static const vorn::atl::InterfaceEntry entries[] = {
// An interface the class derives from, found through vorn::IidOf<x>().
#define COM_INTERFACE_ENTRY(x) COM_INTERFACE_ENTRY_IID(vorn::IidOf<x>(), x)

#define COM_INTERFACE_ENTRY_IID(iid, x) \
    {&(iid), 0, nullptr, [](void* pThis) -> IUnknown* { return static_cast<x*>(static_cast<ComMapClass*>(pThis)); }},

// An interface reached through one of several bases that derive from it.
#define COM_INTERFACE_ENTRY2(x, x2) \
    {&vorn::IidOf<x>(), 0, nullptr, \
     [](void* pThis) -> IUnknown* { return static_cast<x*>(static_cast<x2*>(static_cast<ComMapClass*>(pThis))); }},

// An interface of an aggregated inner object: punk names the member that
// holds the inner object's non-delegating IUnknown. No inner object, no
// interface.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                          \
    {&(iid), 0,                                                           \
     [](void* pThis, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {     \
         IUnknown* inner = static_cast<ComMapClass*>(pThis)->punk;        \
         return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE; \
     },                                                                   \
     nullptr},

// A row answered by func(pThis, iid, ppv, dw); iid NULL asks it for every IID.
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&(iid), DWORD_PTR(dw), func, nullptr},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func) {nullptr, DWORD_PTR(dw), func, nullptr},

// The class stays abstract: CComObject, CComAggObject or CComContainedObject
// supplies IUnknown. Declaring it here also makes AddRef and Release
// unambiguous in classes with several interfaces.
#define END_COM_MAP()                                                      \
    { nullptr, 0, nullptr, nullptr }                                       \
    }                                                                      \
    ;                                                                      \
    return entries;                                                        \
    }                                                                      \
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override = 0; \
    STDMETHOD_(ULONG, AddRef)() override = 0;                              \
    STDMETHOD_(ULONG, Release)() override = 0;
