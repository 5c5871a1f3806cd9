#include "platform/media/source/packetqueue.h"

CPacketQueue::CPacketQueue(size_t maxPackets, size_t maxBytes)
    : m_maxPackets(maxPackets), m_maxBytes(maxBytes), m_bytes(0), m_bEnd(false), m_bClosed(false) {}

bool CPacketQueue::Push(MediaPacket&& packet) {
    const size_t cb = packet.packet ? static_cast<size_t>(packet.packet->size) : 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvRoom.wait(lock, [&] {
        return m_bClosed || m_packets.empty() || (m_packets.size() < m_maxPackets && m_bytes + cb <= m_maxBytes);
    });
    if (m_bClosed) return false;
    m_packets.push_back(std::move(packet));
    m_bytes += cb;
    m_cvData.notify_one();
    return true;
}

void CPacketQueue::PushEnd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnd = true;
    m_cvData.notify_one();
}

CPacketQueue::Result CPacketQueue::Pop(MediaPacket* pPacket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvData.wait(lock, [&] { return m_bClosed || m_bEnd || !m_packets.empty(); });
    if (m_bClosed) return Result::Closed;
    if (m_packets.empty()) return Result::End;
    *pPacket = std::move(m_packets.front());
    m_packets.pop_front();
    m_bytes -= pPacket->packet ? static_cast<size_t>(pPacket->packet->size) : 0;
    m_cvRoom.notify_one();
    return Result::Packet;
}

void CPacketQueue::Close() {
    std::deque<MediaPacket> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
        dropped.swap(m_packets);
        m_bytes = 0;
        m_cvRoom.notify_all();
        m_cvData.notify_all();
    }
}

void CPacketQueue::Reset() {
    std::deque<MediaPacket> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_packets);
    m_bytes = 0;
    m_bEnd = false;
    m_bClosed = false;
}
