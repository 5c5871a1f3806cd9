// CFanOutPool: helper threads that share one fan-out pass with the thread
// that runs it. With a thousand clients a pass is a thousand loopback
// sends, and each send mostly wakes its reader; one thread doing them all
// runs out of time for the stream's rate, while the sends to different
// sockets do not contend with one another. So a pass over many clients is
// cut into one contiguous share per thread (the calling thread and each
// helper), taken in stripes of kStripe entries from the share's counter;
// a thread done with its own share takes stripes of the others', so one
// that the machine holds back does not hold up the pass. Each entry is
// handled by exactly one thread. While the list stays the same, a client
// is sent to by the same thread pass after pass, and its socket's state
// stays in that thread's cache. Run returns when every entry has been
// handled, so what follows a pass (the next sample to the same client)
// comes after all of it.
//
// A pass over few clients runs on the caller alone, with no hand-off at
// all: one thread per kClientsPerThread clients, at most kMaxHelpers (and
// one fewer than the processors) beside the caller. Helpers are started the
// first time a pass wants them and kept until End; one that cannot be
// started leaves its share to the others.
//
// Run and End are never called at the same time (the sink holds its
// fan-out lock around both), so the pool's own state needs no lock: a pass
// is published to the helpers by their wake-up events and handed back by
// the counter of helpers still busy and the done event.
#pragma once

#include <atomic>

#include "windows.h"

class CFanOutPool {
public:
    static constexpr LONG kClientsPerThread = 64;
    static constexpr LONG kMaxHelpers = 4;
    static constexpr LONG kStripe = 16;

    // Handles entries [iBegin, iEnd) of a pass; called on any thread of the
    // pool, never twice for one entry.
    typedef void (*PFNSLICE)(void* pContext, LONG iBegin, LONG iEnd);

    CFanOutPool();
    ~CFanOutPool();
    CFanOutPool(const CFanOutPool&) = delete;
    CFanOutPool& operator=(const CFanOutPool&) = delete;

    // Every entry [0, n) handled once, on this thread and as many helpers as
    // n warrants, before it returns.
    void Run(LONG n, PFNSLICE pfn, void* pContext);
    // Ends every helper and waits for it; the next Run starts them again.
    void End();
    // Helpers running now (for the tests).
    LONG HelperCount() const { return m_cHelpers; }

private:
    struct Helper {
        CFanOutPool* pPool;
        // The share this helper starts with.
        LONG iShare;
        HANDLE hThread;
        // Auto-reset: one pass (or the end) for this helper.
        HANDLE hGo;
    };

    static DWORD WINAPI HelperProc(LPVOID pv);
    // Takes stripes of the current pass, of share iShare first, until none
    // is left.
    void Work(LONG iShare);
    // Starts helpers until there are cWanted (or one fails to start).
    void Grow(LONG cWanted);

    Helper m_helpers[kMaxHelpers];
    LONG m_cHelpers;
    // The most helpers this machine's processors are worth.
    LONG m_cHelpersMax;
    // Auto-reset: set by the last helper of a pass to finish.
    HANDLE m_hDone;
    // The pass: written by Run before it sets the wake-up events, read by
    // the helpers after their wait on them.
    PFNSLICE m_pfn;
    void* m_pContext;
    LONG m_cShares;
    // One thread's entries of the pass, [iNext, iEnd); the counters on
    // lines of their own, as each is mostly one thread's.
    struct alignas(64) Share {
        std::atomic<LONG> iNext{0};
        LONG iEnd = 0;
    };
    Share m_shares[kMaxHelpers + 1];
    // Helpers of the current pass that have not finished it.
    std::atomic<LONG> m_cBusy;
    // Set by End before it wakes the helpers.
    std::atomic<bool> m_bExit;
};
