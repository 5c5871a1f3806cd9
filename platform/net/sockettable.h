// The process's SOCKET handles and the WSAStartup count.
//
// A SOCKET is a slot number with a generation in the bits above it, so that
// a closed or forged handle is refused (WSAENOTSOCK) and a reused slot never
// answers for an old handle. Values stay below 2^31, so components that trace
// a socket with %d print it as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/netsocket.h"
#include "annotatedmutex.h"

namespace vorn::net {

class SocketTable {
public:
    // One table per process; never destroyed, so that threads still running
    // at exit find it intact.
    static SocketTable& Instance();

    // WSAStartup: the new count.
    int Startup();
    // WSACleanup: false when the count is already 0. When the count drops to
    // 0 every socket still open is taken out of the table and handed back,
    // for the caller to close, as Windows closes them.
    bool Cleanup(std::vector<std::shared_ptr<NetSocket>>* orphans);
    bool Started() const;

    // 0 when the table is full or Winsock is not started.
    uintptr_t Insert(std::shared_ptr<NetSocket> socket);
    std::shared_ptr<NetSocket> Lookup(uintptr_t handle) const;
    std::shared_ptr<NetSocket> Remove(uintptr_t handle);

private:
    SocketTable() = default;
    bool DecodeLocked(uintptr_t handle, uint32_t* index) const VORN_REQUIRES(m_lock);
    static uint32_t NextGeneration(uint32_t generation);

    static constexpr unsigned kIndexBits = 20;
    static constexpr uint32_t kMaxSlots = 1u << kIndexBits;
    static constexpr uint32_t kGenerationMask = 0x7FF;

    struct Slot {
        uint32_t generation = 1;
        std::shared_ptr<NetSocket> socket;
    };

    // Guards m_slots, m_free and m_startups. A leaf lock: nothing else is
    // locked while it is held (sockets are closed after it is released).
    mutable vorn::Mutex m_lock;
    std::vector<Slot> m_slots VORN_GUARDED_BY(m_lock);
    std::vector<uint32_t> m_free VORN_GUARDED_BY(m_lock);
    int m_startups VORN_GUARDED_BY(m_lock) = 0;
};

}  // namespace vorn::net
