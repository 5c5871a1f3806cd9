// The COM runtime: initialisation, class lookup and creation through the
// registry, task memory, GUID text forms, the free-threaded marshaler, the
// process-local running object table with item monikers and bind contexts,
// and the interfaces these use.
//
// Apartments are bookkeeping only: every object is called directly from any
// thread, as if all threads had joined the multithreaded apartment.
#pragma once

#include "unknwn.h"

// ---------------------------------------------------------------------------
// Initialisation

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

// Counts per thread. The first call of a thread returns S_OK, later ones
// S_FALSE, and one with another apartment model than the thread's first
// RPC_E_CHANGED_MODE (which does not count). Every successful call needs one
// CoUninitialize.
VORNAPI HRESULT CoInitialize(LPVOID pvReserved);
VORNAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// When the last initialisation of the process ends, libraries whose
// DllCanUnloadNow answers S_OK are unloaded.
VORNAPI void CoUninitialize(void);

// ---------------------------------------------------------------------------
// Class lookup and creation

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2

// Only in-process servers exist: a context without CLSCTX_INPROC_SERVER gives
// REGDB_E_CLASSNOTREG. Classes registered with CoRegisterClassObject are
// found first; otherwise HKCR\CLSID\{clsid}\InprocServer32 names the shared
// object (an absolute path, or a bare file name looked up beside the platform
// library), which is loaded once per process with RTLD_LOCAL.
// Creation fails with CO_E_NOTINITIALIZED on a thread that has not
// initialised COM, unless some thread of the process holds the
// multithreaded apartment open (Windows's implicit MTA).
VORNAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
VORNAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
VORNAPI HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                      LPDWORD lpdwRegister);
VORNAPI HRESULT CoRevokeClassObject(DWORD dwRegister);
// Unloads every loaded server library whose DllCanUnloadNow returns S_OK.
VORNAPI void CoFreeUnusedLibraries(void);
VORNAPI void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// ---------------------------------------------------------------------------
// Task memory: a block allocated here may be freed by any component.

VORNAPI LPVOID CoTaskMemAlloc(SIZE_T cb);
VORNAPI LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
VORNAPI void CoTaskMemFree(LPVOID pv);

// ---------------------------------------------------------------------------
// GUIDs and their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (upper-case hex, 38 characters)

// Returns the characters written including the terminator (39), or 0 when
// cchMax is too small.
VORNAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The string is task memory, freed by the caller with CoTaskMemFree.
VORNAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
VORNAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// A braced GUID in either case, or a ProgID registered under
// HKCR\<ProgID>\CLSID; CO_E_CLASSSTRING for anything else.
VORNAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
VORNAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// A braced GUID only; E_INVALIDARG otherwise.
VORNAPI HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// A random (version 4) GUID.
VORNAPI HRESULT CoCreateGuid(GUID* pguid);

// ---------------------------------------------------------------------------
// Streams (declared for the interfaces that take them)

#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STGM_READ 0x00000000
#define STGM_WRITE 0x00000001
#define STGM_READWRITE 0x00000002
#define STGM_SHARE_EXCLUSIVE 0x00000010
#define STGM_CREATE 0x00001000

typedef struct tagSTATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
} STATSTG;

DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct ISequentialStream : public IUnknown {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;
};
VORN_INTERFACE_IID(ISequentialStream, IID_ISequentialStream);

struct IStream : public ISequentialStream {
    STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) PURE;
    STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) PURE;
    STDMETHOD(Commit)(DWORD grfCommitFlags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
    STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) PURE;
    STDMETHOD(Clone)(IStream** ppstm) PURE;
};
typedef IStream* LPSTREAM;
VORN_INTERFACE_IID(IStream, IID_IStream);

// ---------------------------------------------------------------------------
// Marshaling. Every object lives in one free-threaded apartment, so the
// free-threaded marshaler only has to be there: its IMarshal methods return
// E_NOTIMPL.

#define MSHCTX_LOCAL 0
#define MSHCTX_NOSHAREDMEM 1
#define MSHCTX_DIFFERENTMACHINE 2
#define MSHCTX_INPROC 3
#define MSHLFLAGS_NORMAL 0
#define MSHLFLAGS_TABLESTRONG 1
#define MSHLFLAGS_TABLEWEAK 2

DEFINE_GUID(IID_IMarshal, 0x00000003, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IMarshal : public IUnknown {
    STDMETHOD(GetUnmarshalClass)
    (REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags, CLSID* pCid) PURE;
    STDMETHOD(GetMarshalSizeMax)
    (REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags, DWORD* pSize) PURE;
    STDMETHOD(MarshalInterface)
    (IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags) PURE;
    STDMETHOD(UnmarshalInterface)(IStream* pStm, REFIID riid, void** ppv) PURE;
    STDMETHOD(ReleaseMarshalData)(IStream* pStm) PURE;
    STDMETHOD(DisconnectObject)(DWORD dwReserved) PURE;
};
typedef IMarshal* LPMARSHAL;
VORN_INTERFACE_IID(IMarshal, IID_IMarshal);

// The marshaler is created aggregated by punkOuter (with NULL it is its own
// controlling unknown) and *ppunkMarshal is its non-delegating IUnknown,
// which the outer object keeps and releases when it is destroyed.
VORNAPI HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);

// ---------------------------------------------------------------------------
// Persistence

DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersistStream, 0x00000109, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IPersist : public IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};
typedef IPersist* LPPERSIST;
VORN_INTERFACE_IID(IPersist, IID_IPersist);

struct IPersistStream : public IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* pStm) PURE;
    STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) PURE;
};
typedef IPersistStream* LPPERSISTSTREAM;
VORN_INTERFACE_IID(IPersistStream, IID_IPersistStream);

// ---------------------------------------------------------------------------
// Enumerators

DEFINE_GUID(IID_IEnumUnknown, 0x00000100, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IEnumString, 0x00000101, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IEnumMoniker, 0x00000102, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IEnumUnknown : public IUnknown {
    STDMETHOD(Next)(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumUnknown** ppenum) PURE;
};
typedef IEnumUnknown* LPENUMUNKNOWN;
VORN_INTERFACE_IID(IEnumUnknown, IID_IEnumUnknown);

struct IEnumString : public IUnknown {
    STDMETHOD(Next)(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumString** ppenum) PURE;
};
typedef IEnumString* LPENUMSTRING;
VORN_INTERFACE_IID(IEnumString, IID_IEnumString);

struct IMoniker;

struct IEnumMoniker : public IUnknown {
    STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumMoniker** ppenum) PURE;
};
typedef IEnumMoniker* LPENUMMONIKER;
VORN_INTERFACE_IID(IEnumMoniker, IID_IEnumMoniker);

// ---------------------------------------------------------------------------
// Monikers, bind contexts and the running object table

#define ROTFLAGS_REGISTRATIONKEEPSALIVE 0x1
#define ROTFLAGS_ALLOWANYCLIENT 0x2

#define MKSYS_NONE 0
#define MKSYS_GENERICCOMPOSITE 1
#define MKSYS_FILEMONIKER 2
#define MKSYS_ANTIMONIKER 3
#define MKSYS_ITEMMONIKER 4
#define MKSYS_POINTERMONIKER 5
#define MKSYS_CLASSMONIKER 7

#define MKRREDUCE_ONE (3 << 16)
#define MKRREDUCE_TOUSER (2 << 16)
#define MKRREDUCE_THROUGHUSER (1 << 16)
#define MKRREDUCE_ALL 0

typedef struct tagBIND_OPTS {
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
} BIND_OPTS, *LPBIND_OPTS;

DEFINE_GUID(IID_IBindCtx, 0x0000000E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IRunningObjectTable, 0x00000010, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IRunningObjectTable;

struct IBindCtx : public IUnknown {
    STDMETHOD(RegisterObjectBound)(IUnknown* punk) PURE;
    STDMETHOD(RevokeObjectBound)(IUnknown* punk) PURE;
    STDMETHOD(ReleaseBoundObjects)() PURE;
    STDMETHOD(SetBindOptions)(BIND_OPTS* pbindopts) PURE;
    STDMETHOD(GetBindOptions)(BIND_OPTS* pbindopts) PURE;
    STDMETHOD(GetRunningObjectTable)(IRunningObjectTable** pprot) PURE;
    STDMETHOD(RegisterObjectParam)(LPOLESTR pszKey, IUnknown* punk) PURE;
    STDMETHOD(GetObjectParam)(LPOLESTR pszKey, IUnknown** ppunk) PURE;
    STDMETHOD(EnumObjectParam)(IEnumString** ppenum) PURE;
    STDMETHOD(RevokeObjectParam)(LPOLESTR pszKey) PURE;
};
typedef IBindCtx* LPBC;
typedef IBindCtx* LPBINDCTX;
VORN_INTERFACE_IID(IBindCtx, IID_IBindCtx);

struct IMoniker : public IPersistStream {
    STDMETHOD(BindToObject)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) PURE;
    STDMETHOD(BindToStorage)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) PURE;
    STDMETHOD(Reduce)(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) PURE;
    STDMETHOD(ComposeWith)(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) PURE;
    STDMETHOD(Enum)(BOOL fForward, IEnumMoniker** ppenumMoniker) PURE;
    STDMETHOD(IsEqual)(IMoniker* pmkOtherMoniker) PURE;
    STDMETHOD(Hash)(DWORD* pdwHash) PURE;
    STDMETHOD(IsRunning)(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) PURE;
    STDMETHOD(GetTimeOfLastChange)(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) PURE;
    STDMETHOD(Inverse)(IMoniker** ppmk) PURE;
    STDMETHOD(CommonPrefixWith)(IMoniker* pmkOther, IMoniker** ppmkPrefix) PURE;
    STDMETHOD(RelativePathTo)(IMoniker* pmkOther, IMoniker** ppmkRelPath) PURE;
    STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) PURE;
    STDMETHOD(ParseDisplayName)
    (IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) PURE;
    STDMETHOD(IsSystemMoniker)(DWORD* pdwMksys) PURE;
};
typedef IMoniker* LPMONIKER;
VORN_INTERFACE_IID(IMoniker, IID_IMoniker);

// What MkParseDisplayName asks of the class a "@ProgID:" display name names.
DEFINE_GUID(IID_IParseDisplayName, 0x0000011A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IParseDisplayName : public IUnknown {
    STDMETHOD(ParseDisplayName)(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) PURE;
};
typedef IParseDisplayName* LPPARSEDISPLAYNAME;
VORN_INTERFACE_IID(IParseDisplayName, IID_IParseDisplayName);

struct IRunningObjectTable : public IUnknown {
    STDMETHOD(Register)(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) PURE;
    STDMETHOD(Revoke)(DWORD dwRegister) PURE;
    STDMETHOD(IsRunning)(IMoniker* pmkObjectName) PURE;
    STDMETHOD(GetObject)(IMoniker* pmkObjectName, IUnknown** ppunkObject) PURE;
    STDMETHOD(NoteChangeTime)(DWORD dwRegister, FILETIME* pfiletime) PURE;
    STDMETHOD(GetTimeOfLastChange)(IMoniker* pmkObjectName, FILETIME* pfiletime) PURE;
    STDMETHOD(EnumRunning)(IEnumMoniker** ppenumMoniker) PURE;
};
typedef IRunningObjectTable* LPRUNNINGOBJECTTABLE;
VORN_INTERFACE_IID(IRunningObjectTable, IID_IRunningObjectTable);

// The table is process-local: one per process, shared by all threads.
VORNAPI HRESULT GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot);
VORNAPI HRESULT CreateBindCtx(DWORD reserved, LPBC* ppbc);
// An item moniker's display name is the delimiter followed by the item;
// two item monikers are equal when their items are equal ignoring case.
VORNAPI HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, LPMONIKER* ppmk);
// Parses what an item moniker displays: a delimiter character ('!' or '/')
// followed by the item; or "@ProgID:..." by handing the whole name to the
// IParseDisplayName of the class registered under that ProgID (an unknown
// ProgID is MK_E_SYNTAX, the parser's failure is returned). Anything else
// fails with MK_E_SYNTAX.
VORNAPI HRESULT MkParseDisplayName(LPBC pbc, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk);

// ---------------------------------------------------------------------------
// Services and sites

DEFINE_GUID(IID_IServiceProvider, 0x6D5140C1, 0x7436, 0x11CE, 0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA);
DEFINE_GUID(IID_IObjectWithSite, 0xFC4801A3, 0x2BA9, 0x11CF, 0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52);

struct IServiceProvider : public IUnknown {
    STDMETHOD(QueryService)(REFGUID guidService, REFIID riid, void** ppvObject) PURE;
};
typedef IServiceProvider* LPSERVICEPROVIDER;
VORN_INTERFACE_IID(IServiceProvider, IID_IServiceProvider);

struct IObjectWithSite : public IUnknown {
    STDMETHOD(SetSite)(IUnknown* pUnkSite) PURE;
    STDMETHOD(GetSite)(REFIID riid, void** ppvSite) PURE;
};
typedef IObjectWithSite* LPOBJECTWITHSITE;
VORN_INTERFACE_IID(IObjectWithSite, IID_IObjectWithSite);

// ---------------------------------------------------------------------------
// Registration helpers of our own for in-process servers.

// Writes HKCR\CLSID\{clsid} with the default value `name` and its
// InprocServer32 subkey: the default value is the full path of the shared
// object `module` (GetModuleFileName), ThreadingModel = `threadingModel`
// (omitted when NULL). Registry failures are returned as HRESULTs.
VORNAPI HRESULT VornRegisterInprocServer(REFCLSID rclsid, LPCSTR name, HMODULE module, LPCSTR threadingModel);
// Deletes HKCR\CLSID\{clsid} and everything below it; S_OK also when the key
// was not there.
VORNAPI HRESULT VornUnregisterInprocServer(REFCLSID rclsid);
