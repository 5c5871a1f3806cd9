// CSocketThread: the TCP socket of one connection and the worker thread that
// writes to it what callers queue. The worker starts with the first record
// the socket does not take at once: a connection whose sends all go straight
// to the socket (a client dropped during its handshake) never makes a
// thread.
//
// The socket is non-blocking, with all its network events selected onto one
// event object. Every blocking step is a wait on that event together with the
// worker's request event, so a thread command (the exit request of the
// connection's Disconnect) ends any wait at once. While the run loop runs
// (and before the worker has started), a Send that finds nothing queued or
// being written goes straight to the socket with one send that never waits,
// on the caller's thread; a caller allowed to wait (a remove wait other than
// 0) then goes on writing its record itself, waiting for FD_WRITE in the
// waiter slot like the worker. What the socket does not take is queued (the
// CThreadBufferQueue base) and wakes the worker (starting it the first
// time), which writes it as it writes every queued record. So a
// connection whose reader keeps up costs no copy and no hand-over. Receiving,
// connecting, attaching an accepted socket and the queries run on the
// callers' threads.
//
// Only one thread at a time may wait on the socket's events (m_nWaiters); a
// second one gets WSAEINPROGRESS instead of stealing the other's events. A
// receive returns it; the worker tries its send again shortly instead, since
// a waiting receive is no failure of the socket.
//
// Lock order: m_RecvLock, then the queue lock; in practice no thread holds
// both (Recv never touches the queue). CAMThread::m_AccessLock is taken only
// by callers of CallWorker, never by the worker.
#pragma once

#include <atomic>

#include "platform/dshow/base/amevent.h"
#include "filtercommon/camthread.h"
#include "platform/dshow/base/critsec.h"
#include "netcon/threadbufferqueue.h"
#include "winsock2.h"

// Thread commands.
inline constexpr DWORD CMD_RUN = 1;
inline constexpr DWORD CMD_NOOP = 2;
inline constexpr DWORD CMD_EXIT = 3;

// A connection queues at most 128 chunks (2 MB); a new one starts with 16.
inline constexpr int kSocketQueueInitialSize = 16;
inline constexpr int kSocketQueueMaxSize = 128;
// The socket thread's whole stack: it waits, sends from the queue's chunks
// and traces, all with small frames. A sink serving a thousand clients runs
// a thousand of these, which at the default 8 MiB would reserve 8 GiB.
inline constexpr SIZE_T kcbSocketThreadStack = 256 * 1024;
// Socket buffer sizes, each direction.
inline constexpr int kcbSocketBuffer = 65536;
// The network events every socket of the component selects.
inline constexpr LONG kAllNetworkEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// A Winsock error as an HRESULT for a failure: the FACILITY_WIN32 form, and
// E_FAIL when no error was recorded, so that a failure never reads as S_OK.
HRESULT WsaFailure(int error);

class CSocketThread : public CAMThread, public CThreadBufferQueue {
public:
    // E_OUTOFMEMORY in *phr when an event cannot be made. The worker is
    // started by the first send that leaves bytes queued.
    explicit CSocketThread(HRESULT* phr);
    // Stops a worker that is still running, then closes what is left.
    ~CSocketThread() override;

    // Opens an outgoing connection and starts transferring. nTimeout limits
    // the wait for the connect's outcome; 0 and INFINITE wait as long as the
    // TCP stack tries.
    HRESULT Connect(LPCWSTR pszURL, ULONG nTimeout);
    // Takes on an accepted socket and starts transferring. INVALID_SOCKET
    // leaves the thread without a socket.
    HRESULT Attach(SOCKET s);
    // Gives up the socket without closing it, and the queue.
    HRESULT Detach();
    // Closes the socket and frees the queue. Runs on the worker (CMD_EXIT)
    // or inside Connect and Attach, never concurrently with the worker.
    HRESULT Disconnect();

    // The stored error when it is a failure; otherwise queues the bytes and
    // wakes the worker, starting it first when it has not run yet
    // (E_OUTOFMEMORY, stored, when it cannot start).
    HRESULT QueueSend(const BYTE* pbBuffer, ULONG cbBuffer, ULONG nTimeout, LONGLONG tStart, LONGLONG tStop);
    HRESULT Recv(BYTE* pb, ULONG cb, ULONG nTimeout, ULONG* pcbReceived);
    // S_OK when an awaited event came; 1 when a thread command is pending;
    // WSAECONNRESET on FD_CLOSE; WSAETIMEDOUT; WSAEINPROGRESS when another
    // thread waits already.
    HRESULT EventWait(LONG lEventMask, DWORD dwMilliseconds);
    HRESULT GetPeerName(LPWSTR* ppszPeer);
    HRESULT FlushBuffers();
    // Cuts the connection from this side, from any thread, while the owner
    // keeps the socket open (it does not run beside Disconnect): a wait on
    // the socket's events in progress on another thread ends with
    // WSAECONNABORTED, as does every later one, the stored WSAECONNABORTED
    // breaks the connection for every later call, and the peer sees its end
    // of the stream.
    void Abort();
    // The socket's event for a caller that watches many connections, and
    // the reset that takes what it recorded (IQVNetRecvEvent).
    HANDLE RecvEvent() const { return (HANDLE)m_hSocketEvent; }
    HRESULT TakeRecvEvents(BOOL* pbClosed);
    // Starts the worker in its run loop when it has not started; S_OK when
    // it runs. Sends call it; so may an owner that wants it running.
    HRESULT StartWorker();
    BOOL IsBroken();
    HRESULT LastError() const { return m_hrLastError.load(std::memory_order_relaxed); }
    // How many times the run loop woke to drain the ring.
    ULONG WakeCount() const { return m_cWakes.load(std::memory_order_relaxed); }
    // Whether a thread waits on the socket's events now. Unlike a probing
    // EventWait it leaves the waiter slot alone, so a thread about to wait
    // never finds it taken by the one asking.
    BOOL HasWaiter() { return InterlockedCompareExchange(&m_nWaiters, 0, 0) > 0; }

    // Room for the longest events text (every name and leftover bits: 76
    // bytes) and its terminator.
    static constexpr size_t kcchNetworkEvents = 100;
    // "FD_READ | FD_CLOSE", written into the caller's buffer (socket threads
    // trace at the same time, so the text is never kept here); returns psz.
    static const char* FormatNetworkEvents(LONG lEvents, char* psz, size_t cch);

protected:
    DWORD ThreadProc() override;
    void RunLoop();
    // The queue's direct send: one non-blocking send of the record's bytes
    // on the caller's thread, under the queue's lock.
    static ULONG SendDirect(void* pContext, const BYTE* pb, ULONG cb);
    // The queue's wait for a producer that writes its record on itself: the
    // socket's FD_WRITE through EventWait, so that a receive holding the
    // waiter slot or a pending command sends the producer back to queueing.
    // Stores a failure of the socket as the worker's wait does.
    static HRESULT WaitDirect(void* pContext, DWORD ms);
    HRESULT SendQueued();
    // One gathered, non-blocking send of the run of chunks from the head on,
    // taken in flight, and the removal of what it wrote. S_OK with
    // *pbProgress when it wrote bytes; S_OK without when the socket took
    // nothing (or nothing is queued: *pbEmpty); a failure of the socket.
    HRESULT SendRun(BOOL* pbProgress, BOOL* pbEmpty);
    // Waits up to ms for FD_WRITE after a send that the socket did not take.
    // S_OK when it came; S_FALSE when a command is pending; WSAEWOULDBLOCK
    // when a receive held the socket's events and the send should be tried
    // again; a failure (WSAETIMEDOUT, WSAECONNRESET) is stored.
    HRESULT WaitWritable(ULONG ms);
    // Bytes of the head chunk not yet written, for the traces.
    ULONG HeadBytesLeft();
    // Allocates the queue and lets sends go straight to the socket; a
    // worker that already runs (a new Connect or Attach) is restarted.
    void StartTransfer();
    void CloseSocket(BOOL bClose);
    void StoreError(HRESULT hr) { m_hrLastError.store(hr, std::memory_order_relaxed); }
    // The single waiter slot on the socket's events: FALSE, and nothing
    // held, when another thread has it.
    BOOL EnterWaiterSlot();
    void LeaveWaiterSlot() { InterlockedDecrement(&m_nWaiters); }
    // Waits for the end of a socket's event wait while holding the waiter
    // slot.
    HRESULT EventWaitHeld(LONG lEventMask, DWORD dwMilliseconds);

    LONG m_nWaiters;  // interlocked: threads in the waiter slot
    // The last hard failure seen on the socket, or 0. Written and read by the
    // worker and the callers without a lock; the last writer wins.
    std::atomic<HRESULT> m_hrLastError;
    // Written only while the worker is idle (Connect, Attach) or by the
    // worker itself on CMD_EXIT; read by the worker and the callers, whom the
    // owner keeps from running while the socket is given up.
    SOCKET m_socket;
    WSAEVENT m_hSocketEvent;
    WSANETWORKEVENTS m_netEvents;  // owned by the thread holding the waiter slot
    CAMEvent m_evSend;             // auto-reset: set when a Send puts data into an empty ring
    // Set for good by Abort before it sets the socket's event; looked at by
    // every socket wait after each wake-up, so that the waiter that reset
    // the event still sees it.
    std::atomic<bool> m_bAborted{false};
    std::atomic<ULONG> m_cWakes;  // the run loop's wake-ups by m_evSend
    // Set by StartWorker before it creates the worker, which then enters its
    // run loop without a command.
    std::atomic<bool> m_bRunOnStart{false};
    // Handed to the queue while the run loop runs; set in the constructor.
    DirectSend m_directSend;
    // Serialises Recv, held for the whole call including its wait. Taken
    // before the queue lock, never with it in practice.
    CCritSec m_RecvLock;
};
