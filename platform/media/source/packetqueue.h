// CPacketQueue: the packets of one pin between the reader thread (one
// producer) and the pin's delivery thread (one consumer). It is bounded in
// packets and bytes, so that a file is never read far ahead of the slowest
// downstream pin; a packet is always taken into an empty queue, however
// large, so that the bound cannot stall the stream.
//
// Closing wakes both sides for good: the producer's packets are then
// dropped at once, which is how a pin that stopped early (downstream
// refused more data, or the filter stops) keeps the reader from waiting on
// it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/media/source/mediapacket.h"

class CPacketQueue {
public:
    CPacketQueue(size_t maxPackets, size_t maxBytes);

    // Waits for room; false when the queue is closed (the packet is freed).
    bool Push(MediaPacket&& packet);
    // Marks the end of the stream after the queued packets.
    void PushEnd();

    enum class Result { Packet, End, Closed };
    // Waits for a packet or the end. After Close: Closed, even with packets
    // left (they are freed).
    Result Pop(MediaPacket* pPacket);

    void Close();
    // Empty and open again, for the next run.
    void Reset();

private:
    const size_t m_maxPackets;
    const size_t m_maxBytes;
    // Guards every member below. Innermost: taken by the reader and the
    // delivery thread with no other lock of the filter held, and by Stop
    // under the filter lock.
    std::mutex m_mutex;
    std::condition_variable m_cvRoom;
    std::condition_variable m_cvData;
    std::deque<MediaPacket> m_packets;
    size_t m_bytes;
    bool m_bEnd;
    bool m_bClosed;
};
