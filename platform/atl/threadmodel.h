// Thread models and critical sections of the object framework. Every object
// of our components is free-threaded, so CComMultiThreadModel is the one in
// use: reference counts change with interlocked operations, and an object's
// own lock is a recursive critical section.
#pragma once

#include "kernel.h"

class CComCriticalSection {
public:
    HRESULT Init() {
        InitializeCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Term() {
        DeleteCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Lock() {
        EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() {
        LeaveCriticalSection(&m_sec);
        return S_OK;
    }

private:
    // Guards whatever its owner says it guards; recursive, as Windows's.
    CRITICAL_SECTION m_sec;
};

class CComAutoCriticalSection : public CComCriticalSection {
public:
    CComAutoCriticalSection() { Init(); }
    ~CComAutoCriticalSection() { Term(); }
    CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
    CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;
};

class CComFakeCriticalSection {
public:
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }
    HRESULT Lock() { return S_OK; }
    HRESULT Unlock() { return S_OK; }
};

class CComMultiThreadModelNoCS {
public:
    static ULONG WINAPI Increment(LONG* p) { return ULONG(InterlockedIncrement(p)); }
    static ULONG WINAPI Decrement(LONG* p) { return ULONG(InterlockedDecrement(p)); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return ULONG(InterlockedIncrement(p)); }
    static ULONG WINAPI Decrement(LONG* p) { return ULONG(InterlockedDecrement(p)); }
    typedef CComAutoCriticalSection AutoCriticalSection;
    typedef CComCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return ULONG(++(*p)); }
    static ULONG WINAPI Decrement(LONG* p) { return ULONG(--(*p)); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComSingleThreadModel ThreadModelNoCS;
};

typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;
