#include "platform/net/sockettable.h"
#include "annotatedmutex.h"

namespace vorn::net {

// Generations run 1..kGenerationMask, so no handle is ever 0.
uint32_t SocketTable::NextGeneration(uint32_t generation) { return generation >= kGenerationMask ? 1 : generation + 1; }

SocketTable& SocketTable::Instance() {
    static SocketTable* table = new SocketTable;
    return *table;
}

int SocketTable::Startup() {
    vorn::MutexLock hold(m_lock);
    return ++m_startups;
}

bool SocketTable::Cleanup(std::vector<std::shared_ptr<NetSocket>>* orphans) {
    vorn::MutexLock hold(m_lock);
    if (m_startups == 0) return false;
    if (--m_startups > 0) return true;
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        if (!slot.socket) continue;
        orphans->push_back(std::move(slot.socket));
        slot.socket.reset();
        slot.generation = NextGeneration(slot.generation);
        m_free.push_back(i);
    }
    return true;
}

bool SocketTable::Started() const {
    vorn::MutexLock hold(m_lock);
    return m_startups > 0;
}

uintptr_t SocketTable::Insert(std::shared_ptr<NetSocket> socket) {
    vorn::MutexLock hold(m_lock);
    // A socket made while the last WSACleanup ran (an accept on another
    // thread) is not taken in: the table holds sockets only while started.
    if (m_startups == 0) return 0;
    uint32_t index;
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
    } else {
        if (m_slots.size() >= kMaxSlots) return 0;
        index = static_cast<uint32_t>(m_slots.size());
        m_slots.emplace_back();
    }
    Slot& slot = m_slots[index];
    slot.socket = std::move(socket);
    return (static_cast<uintptr_t>(slot.generation) << kIndexBits) | index;
}

bool SocketTable::DecodeLocked(uintptr_t handle, uint32_t* index) const {
    const uintptr_t generation = handle >> kIndexBits;
    *index = static_cast<uint32_t>(handle & (kMaxSlots - 1));
    return generation != 0 && generation <= kGenerationMask && *index < m_slots.size() &&
           m_slots[*index].generation == generation && m_slots[*index].socket;
}

std::shared_ptr<NetSocket> SocketTable::Lookup(uintptr_t handle) const {
    vorn::MutexLock hold(m_lock);
    uint32_t index;
    if (!DecodeLocked(handle, &index)) return nullptr;
    return m_slots[index].socket;
}

std::shared_ptr<NetSocket> SocketTable::Remove(uintptr_t handle) {
    vorn::MutexLock hold(m_lock);
    uint32_t index;
    if (!DecodeLocked(handle, &index)) return nullptr;
    Slot& slot = m_slots[index];
    std::shared_ptr<NetSocket> socket = std::move(slot.socket);
    slot.socket.reset();
    slot.generation = NextGeneration(slot.generation);
    m_free.push_back(index);
    return socket;
}

}  // namespace vorn::net
