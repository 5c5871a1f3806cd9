// The queue between the source's reader and a pin's delivery thread: how far
// the reader may run ahead of a pin whose downstream keeps taking packets,
// and of one whose downstream has stopped taking them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/media/source/packetqueue.h"

namespace {

using namespace std::chrono_literals;

constexpr REFERENCE_TIME kSecond = 10000000;

MediaPacket At(REFERENCE_TIME start) {
    MediaPacket p;
    p.packet.reset(av_packet_alloc());
    p.hasStart = true;
    p.start = start;
    return p;
}

std::future<bool> PushLater(CPacketQueue* q, REFERENCE_TIME start) {
    return std::async(std::launch::async, [q, start] { return q->Push(At(start)); });
}

// A wait that should end at once is given plenty of time on a loaded
// machine; one that must not end is watched for a short while.
constexpr auto kEnds = 10s;
constexpr auto kHolds = 150ms;

TEST(PacketQueue, AConsumerThatKeepsTakingHoldsTheReaderToTheSpan) {
    CPacketQueue q(100, 1 << 20, kSecond, 10s);
    ASSERT_TRUE(q.Push(At(0)));
    ASSERT_TRUE(q.Push(At(kSecond / 2)));
    ASSERT_TRUE(q.Push(At(kSecond)));  // exactly the span
    auto beyond = PushLater(&q, kSecond + kSecond / 2);
    EXPECT_EQ(beyond.wait_for(kHolds), std::future_status::timeout);
    MediaPacket p;
    ASSERT_EQ(q.Pop(&p), CPacketQueue::Result::Packet);
    EXPECT_EQ(p.start, 0);
    ASSERT_EQ(beyond.wait_for(kEnds), std::future_status::ready);
    EXPECT_TRUE(beyond.get());

    // Untimed packets and packets earlier than the oldest are not measured.
    MediaPacket untimed;
    untimed.packet.reset(av_packet_alloc());
    EXPECT_TRUE(q.Push(std::move(untimed)));
    EXPECT_TRUE(q.Push(At(0)));
}

TEST(PacketQueue, AStalledConsumerLiftsTheSpanButNotThePacketBound) {
    CPacketQueue q(3, 1 << 20, kSecond, 300ms);
    ASSERT_TRUE(q.Push(At(0)));
    // Nobody takes: after the stall time the packet goes in anyway, and so
    // does the next, up to the packet bound.
    auto far = PushLater(&q, 60 * kSecond);
    ASSERT_EQ(far.wait_for(kEnds), std::future_status::ready);
    EXPECT_TRUE(far.get());
    EXPECT_TRUE(q.Push(At(61 * kSecond)));
    auto full = PushLater(&q, 62 * kSecond);
    EXPECT_EQ(full.wait_for(kHolds), std::future_status::timeout);

    // A Pop frees a place, and a consumer that takes again brings the span
    // back: 63 s is far beyond the oldest (61 s), so that push waits (for a
    // stall time at least, longer than it is watched here).
    MediaPacket p;
    ASSERT_EQ(q.Pop(&p), CPacketQueue::Result::Packet);
    ASSERT_EQ(full.wait_for(kEnds), std::future_status::ready);
    ASSERT_EQ(q.Pop(&p), CPacketQueue::Result::Packet);
    EXPECT_EQ(p.start, 60 * kSecond);
    auto held = PushLater(&q, 63 * kSecond);
    EXPECT_EQ(held.wait_for(kHolds), std::future_status::timeout);
    q.Close();
    ASSERT_EQ(held.wait_for(kEnds), std::future_status::ready);
    EXPECT_FALSE(held.get());
}

}  // namespace
