// CPacketQueue: the packets of one pin between the reader thread (one
// producer) and the pin's delivery thread (one consumer). It is bounded in
// packets and bytes, so that a file is never read far ahead of the slowest
// downstream pin; a packet is always taken into an empty queue, however
// large, so that the bound cannot stall the stream.
//
// It is also bounded in stream time: while the consumer keeps taking
// packets, the queue holds no more than a short span of the stream (from its
// oldest timed packet to the packet offered). A slow pin then holds the
// reader back instead of letting the other pins run ahead of it by as much
// as the packet and byte bounds allow: a filter downstream that interleaves
// the pins (and waits for the laggard) sees them close together. A consumer
// that has taken nothing for a while (a downstream filter that waits for
// another pin's data, a paused renderer) lifts the span bound until it takes
// a packet again, so a file whose streams lie far apart is still read up to
// the packet and byte bounds.
//
// Closing wakes both sides for good: the producer's packets are then
// dropped at once, which is how a pin that stopped early (downstream
// refused more data, or the filter stops) keeps the reader from waiting on
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include "platform/media/source/mediapacket.h"
#include "annotatedmutex.h"

class CPacketQueue {
public:
    // maxSpan in stream time (100 ns); stall: how long a consumer may take
    // nothing before the span bound is lifted.
    CPacketQueue(size_t maxPackets, size_t maxBytes, REFERENCE_TIME maxSpan,
                 std::chrono::milliseconds stall = std::chrono::milliseconds(200));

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
    // Room for cb more bytes within the packet and byte bounds.
    bool HasRoom(size_t cb) const VORN_REQUIRES(m_mutex);
    // Whether the packet fits within the span bound. With m_mutex held.
    bool WithinSpan(const MediaPacket& packet) const VORN_REQUIRES(m_mutex);

    const size_t m_maxPackets;
    const size_t m_maxBytes;
    const REFERENCE_TIME m_maxSpan;
    const std::chrono::milliseconds m_stall;
    // Guards every member below. Innermost: taken by the reader and the
    // delivery thread with no other lock of the filter held, and by Stop
    // under the filter lock.
    vorn::Mutex m_mutex;
    std::condition_variable m_cvRoom;
    std::condition_variable m_cvData;
    std::deque<MediaPacket> m_packets VORN_GUARDED_BY(m_mutex);
    size_t m_bytes VORN_GUARDED_BY(m_mutex);
    // Packets taken so far, and whether the consumer took none during a
    // whole stall wait (which lifts the span bound until its next Pop).
    uint64_t m_nPopped VORN_GUARDED_BY(m_mutex);
    bool m_bStalled VORN_GUARDED_BY(m_mutex);
    bool m_bEnd VORN_GUARDED_BY(m_mutex);
    bool m_bClosed VORN_GUARDED_BY(m_mutex);
};
