// Pacing to the bit-rate limit and measuring the bit rate, on a clock that
// moves only when the test moves it.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/netmux/muxfixture.h"
#include "netmux/timearith.h"

namespace muxtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr REFERENCE_TIME kStart = 1000000;

class Pacing : public MuxFixture {
protected:
    void SetUp() override {
        MuxFixture::SetUp();
        m_mux->SetPacingClock(&m_clock);
        AddSink();
    }
    // A message packet of exactly cb bytes (11, or 13 and more, odd).
    HRESULT WritePacketOf(size_t cb) {
        std::u16string text(cb == 11 ? 0 : (cb - 13) / 2, u'z');
        BSTR bstr = SysAllocStringLen(text.data(), (UINT)text.size());
        HRESULT hr = m_mux->WriteMessage(bstr);
        SysFreeString(bstr);
        return hr;
    }

    vorn::test::ManualClock m_clock{kStart};
};

TEST_F(Pacing, BitRateIsBytesOverClockTimeSinceTheStart) {
    ASSERT_EQ(Pause(), S_OK);
    LONG rate = -1;
    ASSERT_EQ(m_mux->get_BitRate(&rate), S_OK);
    EXPECT_EQ(rate, 0);
    ASSERT_EQ(WritePacketOf(11), S_OK);
    ASSERT_EQ(WritePacketOf(1000000 - 11), S_OK);
    m_clock.Advance(10000000);
    ASSERT_EQ(m_mux->get_BitRate(&rate), S_OK);
    EXPECT_EQ(rate, 8000000);
}

TEST_F(Pacing, EachPieceWaitsForItsShareOfTheLimit) {
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(m_mux->put_BitRateLimit(1000000), S_OK);
    // Far ahead: every advise fires at once, only the requests are looked at.
    m_clock.Set(kStart + 1000000000000LL);
    ASSERT_EQ(WritePacketOf(11), S_OK);
    ASSERT_EQ(WritePacketOf(125000 - 11), S_OK);
    size_t n = m_clock.Requests().size();
    ASSERT_EQ(WritePacketOf(11), S_OK);
    std::vector<vorn::test::ManualClock::Request> requests = m_clock.Requests();
    ASSERT_EQ(requests.size(), n + 1);
    EXPECT_EQ(requests[n].base, kStart);
    EXPECT_EQ(requests[n].stream, (125000 + 11) * 80);

    // The same limit again keeps the reference point; another one moves it
    // to now and to the bytes written so far.
    ASSERT_EQ(m_mux->put_BitRateLimit(1000000), S_OK);
    ASSERT_EQ(WritePacketOf(11), S_OK);
    requests = m_clock.Requests();
    EXPECT_EQ(requests.back().base, kStart);
    EXPECT_EQ(requests.back().stream, (125011 + 11) * 80);
    ASSERT_EQ(m_mux->put_BitRateLimit(2000000), S_OK);
    m_clock.Advance(11 * 40);
    ASSERT_EQ(WritePacketOf(11), S_OK);
    requests = m_clock.Requests();
    EXPECT_EQ(requests.back().base, kStart + 1000000000000LL);
    EXPECT_EQ(requests.back().stream, 11 * 40);
}

TEST_F(Pacing, NoLimitMeansNoAdvise) {
    ASSERT_EQ(Pause(), S_OK);
    for (LONG limit : {0, -1}) {
        ASSERT_EQ(m_mux->put_BitRateLimit(limit), S_OK);
        size_t n = m_clock.Requests().size();
        ASSERT_EQ(WritePacketOf(101), S_OK);
        EXPECT_EQ(m_clock.Requests().size(), n) << limit;
    }
}

TEST_F(Pacing, AWriteWaitsUntilTheClockReachesItsTarget) {
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(m_mux->put_BitRateLimit(1000000), S_OK);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        WritePacketOf(11);
        written = true;
    });
    ASSERT_TRUE(m_clock.WaitForPending());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);
    m_clock.Advance(11 * 80);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!written && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(written);
    writer.join();
    EXPECT_EQ(m_sink->ByteCount(), 11);
}

TEST_F(Pacing, StopEndsALongPacingWait) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    ASSERT_EQ(m_mux->put_BitRateLimit(1), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(100, 0, 10, true)), S_OK);
    // The worker waits for 88 seconds of clock time for the first 11 bytes.
    ASSERT_TRUE(m_clock.WaitForPending());
    auto before = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(m_clock.PendingCount(), 0u);
    // A new run writes normally.
    ASSERT_EQ(m_mux->put_BitRateLimit(-1), S_OK);
    m_sink->Clear();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(100, 0, 10, true)), S_OK);
    EXPECT_TRUE(WaitForSamplePackets(1));
}

// A live sender at 10 Mbit/s passes 2^63 / 80000000 bytes after about 25
// hours; the rate and the pacing target must not overflow there.
TEST(PacingArithmetic, ByteCountsOfDaysScaleWithoutOverflow) {
    struct {
        LONGLONG a, b, c, expected;
    } cases[] = {
        // 26 hours at 10 Mbit/s: bytes x 8 x 10^7 / elapsed.
        {117000000000LL, 80000000, 936000000000LL, 10000000},
        // The pacing target of the same bytes at a 10 Mbit/s limit.
        {117000000000LL, 80000000, 10000000, 936000000000LL},
        // Where 64 bits suffice the result is the same.
        {1000000, 80000000, 10000000, 8000000},
        {-7, 3, 2, -10},
        // A quotient beyond 64 bits saturates.
        {INT64_MAX, 80000000, 1, INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(netmux::ScaleTime(c.a, c.b, c.c), c.expected) << c.a << " " << c.c;
    EXPECT_EQ(netmux::SaturateToLong(5000000000LL), INT32_MAX);
}

}  // namespace
}  // namespace muxtest
