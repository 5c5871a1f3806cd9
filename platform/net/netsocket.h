// One TCP/IPv4 socket behind a SOCKET handle: a host descriptor plus the
// state that Windows keeps for WSAEventSelect.
//
// Results are host errno values (0 for success); the Winsock layer turns them
// into WSA codes. This header names no host socket type, so the Winsock layer,
// whose header declares the Windows ones, can include it.
//
// Event selection without a background thread: a selected socket is a source
// of its event (kernel::EventSource). A thread that waits on the event polls
// the descriptor for what the socket is still interested in and calls
// OnReady, which records network events and sets the event. Calls that change
// what the socket waits for (recv, accept, a send that would block, connect,
// listen, shutdown) record what already holds (a send that would block leaves
// that to the next wait or enumeration, which poll first) and ask current
// waiters to poll again, so nothing is lost between a call and a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <memory>

#include "platform/kernel/kobject.h"
#include "annotatedmutex.h"

namespace vorn::net {

// Bit numbers of the network events, as WSAEventSelect numbers them.
enum EventBit : int {
    kReadBit = 0,
    kWriteBit = 1,
    kOobBit = 2,
    kAcceptBit = 3,
    kConnectBit = 4,
    kCloseBit = 5,
    kEventBitCount = 10,
};
constexpr uint32_t EventFlag(int bit) { return 1u << bit; }

struct NetworkEventRecord {
    uint32_t events = 0;
    int errors[kEventBitCount] = {};  // errno of each recorded event, 0 for success
};

// Options, already translated from the Windows numbering.
enum class SocketOption {
    ReuseAddress,
    KeepAlive,
    Broadcast,
    Linger,  // value: on/off, value2: seconds
    OobInline,
    SendBuffer,
    ReceiveBuffer,
    SendTimeout,  // milliseconds
    ReceiveTimeout,
    Error,  // read only
    Type,
    AcceptConn,
    NoDelay,
};

// Flags of send and recv, already translated.
enum MessageFlag : int { kMsgOob = 1, kMsgPeek = 2, kMsgDontRoute = 4, kMsgWaitAll = 8 };

// How shutdown closes: the values of SD_RECEIVE, SD_SEND, SD_BOTH.
enum ShutdownHow : int { kShutReceive = 0, kShutSend = 1, kShutBoth = 2 };

class NetSocket final : public kernel::EventSource, public std::enable_shared_from_this<NetSocket> {
public:
    // A blocking TCP/IPv4 socket, close-on-exec.
    static int Create(std::shared_ptr<NetSocket>* created);
    ~NetSocket() override;
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    // Ends the socket for its SOCKET handle: drops the event selection and
    // wakes calls blocked in it on other threads. The descriptor is closed
    // when the last reference goes (normally at once; a waiter that was
    // polling it lets go when it wakes).
    void Close();

    // Addresses are sockaddr_in bytes (the same in the Windows and the host
    // layout); lengths in bytes.
    int Bind(const void* address, size_t length);
    int Listen(int backlog);
    int Accept(void* address, int* length, std::shared_ptr<NetSocket>* accepted);
    // EINPROGRESS on a non-blocking socket while the connection is being made.
    int Connect(const void* address, size_t length);
    int Send(const void* buffer, size_t length, int flags, size_t* sent);
    // Send over several pieces in one system call.
    int SendGather(const iovec* pieces, size_t count, int flags, size_t* sent);
    int Receive(void* buffer, size_t length, int flags, size_t* received);
    int Shutdown(int how);
    int LocalAddress(void* address, int* length);
    int PeerAddress(void* address, int* length);

    int SetOption(SocketOption option, int value, int value2);
    int GetOption(SocketOption option, int* value, int* value2);
    int SetNonBlocking(bool nonBlocking);
    int BytesReadable(uint32_t* count);

    // event may be null only with mask 0 (which ends the selection).
    int EventSelect(kernel::Ref<kernel::Event> event, uint32_t mask);
    // Hands out and clears the record; resets eventToReset when given.
    int EnumNetworkEvents(kernel::Event* eventToReset, NetworkEventRecord* record);

    // For tests: the host descriptor.
    int Descriptor() const { return m_fd; }

    // kernel::EventSource
    bool Interest(pollfd& pfd, uint64_t* stamp) override;
    void OnReady(short revents, uint64_t stamp) override;

private:
    enum class State { Created, Connecting, Connected, ConnectFailed, Listening };

    explicit NetSocket(int fd);

    // All called with m_lock held.
    // Takes the host's view of the socket now, moves the state on (a connect
    // that ended, a peer that closed) and records what the enabled and
    // selected events find.
    void UpdateLocked() VORN_REQUIRES(m_lock);
    void UpdateConnectedLocked(short revents, bool* readable, bool* writable) VORN_REQUIRES(m_lock);
    void RecordLocked(int bit, int error) VORN_REQUIRES(m_lock);
    // Records what a connected socket's readiness found, and the lasting
    // facts (FD_CONNECT, FD_CLOSE).
    void RecordConnectedLocked(bool readable, bool writable) VORN_REQUIRES(m_lock);
    // Re-enables events (the effect of recv, accept, a blocked send, connect)
    // and, with update, records at once what already holds. Without it the
    // next wait on the event or WSAEnumNetworkEvents records it, as each of
    // them polls the socket first.
    void ArmLocked(uint32_t flags, bool update = true) VORN_REQUIRES(m_lock);
    void RefreshWaitersLocked() VORN_REQUIRES(m_lock);
    int FinishConnectLocked(int error) VORN_REQUIRES(m_lock);
    void NoteResetLocked(int error) VORN_REQUIRES(m_lock);
    bool PeerHasClosedLocked() const VORN_REQUIRES(m_lock);
    int TakePendingErrorLocked() VORN_REQUIRES(m_lock);

    const int m_fd;  // open until the destructor

    // Guards every member below. Lock order: a socket's lock comes before the
    // kernel's locks (it is held while setting the event and while adding or
    // removing the socket as a source of it); the kernel calls Interest and
    // OnReady with none of its locks held. Never held across a host call that
    // may block, and never two sockets' locks at once.
    vorn::Mutex m_lock;
    State m_state VORN_GUARDED_BY(m_lock) = State::Created;
    bool m_closed VORN_GUARDED_BY(m_lock) = false;
    bool m_nonBlocking VORN_GUARDED_BY(m_lock) = false;
    bool m_reuseAddress VORN_GUARDED_BY(m_lock) =
        false;  // as the application set it; stream sockets bind with it anyway
    bool m_bound VORN_GUARDED_BY(m_lock) = false;
    bool m_shutReceive VORN_GUARDED_BY(m_lock) = false;
    bool m_shutSend VORN_GUARDED_BY(m_lock) = false;
    int m_blockingCalls VORN_GUARDED_BY(m_lock) = 0;
    // Bumped by everything that may change what a poll of the socket finds
    // or what may be recorded from it (calls starting and ending, arming,
    // selecting, updates): a waiter's poll stamped with the current value
    // is as fresh as a new one (see OnReady).
    uint64_t m_serial VORN_GUARDED_BY(m_lock) = 0;

    // Event selection: the event, the selected events, the events that may
    // be recorded (re-enabled), and the record handed out by
    // EnumNetworkEvents.
    kernel::Ref<kernel::Event> m_event VORN_GUARDED_BY(m_lock);
    uint32_t m_mask VORN_GUARDED_BY(m_lock) = 0;
    uint32_t m_enabled VORN_GUARDED_BY(m_lock) = 0;
    NetworkEventRecord m_record VORN_GUARDED_BY(m_lock);

    // Facts that stay once seen: how connect ended (for FD_CONNECT, which
    // only a socket that called connect records), whether the peer has
    // closed (for FD_CLOSE), and the reset that ended the connection, which
    // recv and send keep reporting as Windows does.
    bool m_connectCalled VORN_GUARDED_BY(m_lock) = false;
    bool m_connectDone VORN_GUARDED_BY(m_lock) = false;
    int m_connectError VORN_GUARDED_BY(m_lock) = 0;
    bool m_peerClosed VORN_GUARDED_BY(m_lock) = false;
    int m_closeError VORN_GUARDED_BY(m_lock) = 0;
    bool m_hungUp VORN_GUARDED_BY(m_lock) = false;  // the host reports hang-up for good: nothing more to poll
    int m_resetError VORN_GUARDED_BY(m_lock) = 0;
    int m_pendingError VORN_GUARDED_BY(m_lock) = 0;  // SO_ERROR taken from the host and not yet read through getsockopt
};

}  // namespace vorn::net
