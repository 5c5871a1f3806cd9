/*
 * Implements the bounded hand-off under one mutex. Push waits on m_cvRoom until the packet and
 * byte bounds leave room, and also until the span bound does unless the consumer is marked
 * stalled. Pop waits on m_cvData, and each packet it takes wakes the producer. A stall is recorded
 * only when a whole stall wait ends with m_nPopped unchanged, and the next Pop clears it. Close
 * and Reset swap the packets into a local deque, so they are freed only after the mutex is
 * released.
 */
#include "platform/media/source/packetqueue.h"
#include "annotatedmutex.h"

CPacketQueue::CPacketQueue(size_t maxPackets, size_t maxBytes, REFERENCE_TIME maxSpan, std::chrono::milliseconds stall)
    : m_maxPackets(maxPackets),
      m_maxBytes(maxBytes),
      m_maxSpan(maxSpan),
      m_stall(stall),
      m_bytes(0),
      m_nPopped(0),
      m_bStalled(false),
      m_bEnd(false),
      m_bClosed(false) {}

bool CPacketQueue::HasRoom(size_t cb) const {
    // An empty queue takes any packet. With a 1 MB byte bound, a 4 MB packet goes into an empty
    // queue, and the next Push waits until that packet is popped.
    return m_packets.empty() || (m_packets.size() < m_maxPackets && m_bytes + cb <= m_maxBytes);
}

bool CPacketQueue::WithinSpan(const MediaPacket& packet) const {
    if (m_packets.empty() || !packet.hasStart) return true;
    const MediaPacket& oldest = m_packets.front();
    // Untimed or reordered packets are not measured.
    if (!oldest.hasStart || packet.start <= oldest.start) return true;
    // Only reached with packet.start > oldest.start, so the unsigned difference is the exact
    // distance even where the signed subtraction of far-apart times would overflow.
    return static_cast<unsigned long long>(packet.start) - static_cast<unsigned long long>(oldest.start) <=
           static_cast<unsigned long long>(m_maxSpan);
}

bool CPacketQueue::Push(MediaPacket&& packet) {
    const size_t cb = packet.packet ? static_cast<size_t>(packet.packet->size) : 0;
    vorn::MutexLock lock(m_mutex);
    for (;;) {
        if (m_bClosed) return false;
        // Every wake re-checks closed and room from the top, so a spurious or Close wake is
        // handled the same way.
        if (!HasRoom(cb)) {
            lock.Wait(m_cvRoom);
            continue;
        }
        // A stalled consumer skips the span check, which leaves only the packet and byte bounds.
        if (m_bStalled || WithinSpan(packet)) break;
        // A timeout alone does not mark a stall. If any Pop happened during the wait, the consumer
        // is alive and the loop waits again.
        const uint64_t popped = m_nPopped;
        if (lock.WaitFor(m_cvRoom, m_stall) == std::cv_status::timeout && m_nPopped == popped) {
            m_bStalled = true;
        }
    }
    // cb was taken before the move, so m_bytes grows by exactly what Pop will later subtract.
    m_packets.push_back(std::move(packet));
    m_bytes += cb;
    m_cvData.notify_one();
    return true;
}

void CPacketQueue::PushEnd() {
    vorn::MutexLock lock(m_mutex);
    m_bEnd = true;
    m_cvData.notify_one();
}

CPacketQueue::Result CPacketQueue::Pop(MediaPacket* pPacket) {
    vorn::MutexLock lock(m_mutex);
    // End is reported only once the queue is drained, so packets pushed before PushEnd still come
    // out.
    lock.Wait(m_cvData, [&]() VORN_REQUIRES(m_mutex) { return m_bClosed || m_bEnd || !m_packets.empty(); });
    // Closed takes precedence over queued packets, which stay in place until Close frees them.
    if (m_bClosed) return Result::Closed;
    if (m_packets.empty()) return Result::End;
    *pPacket = std::move(m_packets.front());
    m_packets.pop_front();
    m_bytes -= pPacket->packet ? static_cast<size_t>(pPacket->packet->size) : 0;
    m_nPopped++;
    // Any pop restores the span bound.
    m_bStalled = false;
    m_cvRoom.notify_one();
    return Result::Packet;
}

void CPacketQueue::Close() {
    std::deque<MediaPacket> dropped;
    {
        vorn::MutexLock lock(m_mutex);
        m_bClosed = true;
        dropped.swap(m_packets);
        m_bytes = 0;
        m_cvRoom.notify_all();
        m_cvData.notify_all();
    }
}

void CPacketQueue::Reset() {
    std::deque<MediaPacket> dropped;
    vorn::MutexLock lock(m_mutex);
    dropped.swap(m_packets);
    m_bytes = 0;
    m_nPopped = 0;
    m_bStalled = false;
    m_bEnd = false;
    m_bClosed = false;
}
