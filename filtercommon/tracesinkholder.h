// CTraceSinkHolder: a component's way to the process's shared trace sink.
//
// Every component has one holder, g_TraceSinkHolder, made when the component
// is loaded and destroyed when it is unloaded. The first trace line of a
// component that traces to the file looks the sink up in the trace mapping, a
// small named file mapping private to the process; the first component of
// the process creates the sink there. The holder keeps the mapping open while
// it holds a reference, which keeps the mapping, and so the sink's address,
// alive for the components that come later.
//
// The mapping is one TraceMappingView. Its slot for the sink's address is
// pointer-sized (a 64-bit process cannot keep an address in 32 bits); every
// user of the layout is a component of this system built from this header.
// The spin lock in it serialises creating, finding and freeing the sink among
// the components of the process.
//
// Lock order: the holder's m_cs, then the mapping's spin lock (GetSink);
// the spin lock, then the sink's own lock (a holder releasing the sink, which
// does not take m_cs). While waiting for the spin lock a thread only sleeps.
#pragma once

#include "filtercommon/basebuffer.h"
#include "windows.h"

class CTraceSink;

struct TraceMappingView {
    // The process's sink or NULL; read and written under the spin lock.
    CTraceSink* pSink;
    // The spin lock: guards pSink and a sink's last release; after a holder's
    // m_cs and before the sink's own lock. Its holder raised it from 0 to 1.
    volatile LONG cSpinLock;
    LONG reserved;
};
static_assert(sizeof(TraceMappingView) == 16, "the trace mapping layout is shared by every component");

// The trace mapping's name: "%08X.%d.%S" of the process identifier, 322 and
// the trace file's path, with every '\' made '/'.
HRESULT FormatTraceMappingName(CBaseBuffer* pName);

void LockTraceMapping(TraceMappingView* pView);
void UnlockTraceMapping(TraceMappingView* pView);

class CTraceSinkHolder {
public:
    CTraceSinkHolder();
    // Releases this component's reference under the spin lock (the last one
    // frees the sink and clears the mapping's slot), then closes the mapping.
    ~CTraceSinkHolder();
    CTraceSinkHolder(const CTraceSinkHolder&) = delete;
    CTraceSinkHolder& operator=(const CTraceSinkHolder&) = delete;

    // The shared sink, found or created on first use; NULL when the mapping
    // or the sink cannot be had (the next call tries again).
    CTraceSink* GetSink();

    // Lets go of the sink. pView is a view of the mapping, or NULL when none
    // could be mapped: then the reference cannot be released safely (without
    // the spin lock another component could find a sink being freed), so it
    // is kept, and the sink lives to the end of the process; only this
    // component's pending text and flush timer are shut down.
    void ReleaseSink(TraceMappingView* pView);

    // Guards m_hMapping and the lookup in GetSink; first in the lock order.
    CRITICAL_SECTION m_cs;
    // Open while this component holds a reference to the sink, else NULL.
    HANDLE m_hMapping;
    // This component's reference: set under m_cs, cleared when the component
    // lets go, read without a lock.
    CTraceSink* volatile m_pTraceSink;
    // Set once the destructor has run, for trace lines from code that runs
    // at unload after it: they find no sink.
    volatile bool m_bClosed;

private:
    void Attach();
};

extern CTraceSinkHolder g_TraceSinkHolder;
