// The system reference clock. Timing is asserted only from below (nothing
// fires early) or with generous bounds.
#include "tests/platform/dshow/runtime/rtsupport.h"

namespace {

using namespace dshowrt;

// REFERENCE_TIME counts 100 ns units, so one millisecond is 10000.
constexpr REFERENCE_TIME kMs = 10000;
// How long a test waits for something that should happen promptly.
constexpr DWORD kPatienceMs = 5000;

class SystemClock : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_EQ(Create(CLSID_SystemClock, &m_clock), S_OK);
        // An auto-reset event, so each successful wait consumes the signal and a later zero wait
        // sees only new ones; the semaphore starts at zero and counts periodic releases up to
        // 100000.
        m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_semaphore = CreateSemaphoreA(nullptr, 0, 100000, nullptr);
        ASSERT_NE(m_event, nullptr);
        ASSERT_NE(m_semaphore, nullptr);
    }
    void TearDown() override {
        // The clock is released before its handles are closed and before COM is uninitialised.
        m_clock.Reset();
        if (m_event) CloseHandle(m_event);
        if (m_semaphore) CloseHandle(m_semaphore);
        RuntimeTest::TearDown();
    }
    REFERENCE_TIME Now() {
        REFERENCE_TIME t = 0;
        EXPECT_TRUE(SUCCEEDED(m_clock->GetTime(&t)));
        return t;
    }
    // Takes every release the semaphore has collected.
    int Drain() {
        int count = 0;
        while (count < 100000 && WaitForSingleObject(m_semaphore, 0) == WAIT_OBJECT_0) count++;
        return count;
    }
    HEVENT Event() const { return reinterpret_cast<HEVENT>(m_event); }
    HSEMAPHORE Semaphore() const { return reinterpret_cast<HSEMAPHORE>(m_semaphore); }

    ComPtr<IReferenceClock> m_clock;
    HANDLE m_event = nullptr;
    HANDLE m_semaphore = nullptr;
};

TEST_F(SystemClock, TimeNeverGoesBackwards) {
    REFERENCE_TIME last = Now();
    EXPECT_GT(last, 0);
    // Over 10000 reads, S_FALSE must come exactly when the time equals the previous reading, and
    // S_OK when it moved forward.
    for (int i = 0; i < 10000; i++) {
        REFERENCE_TIME t = 0;
        HRESULT hr = m_clock->GetTime(&t);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        ASSERT_GE(t, last);
        EXPECT_EQ(hr == S_FALSE, t == last);
        last = t;
    }
    EXPECT_EQ(m_clock->GetTime(nullptr), E_POINTER);
}

TEST_F(SystemClock, AdviseTimeInThePastFiresAtOnce) {
    DWORD_PTR cookie = 0;
    // Base plus offset lies 100 ms before now, so the event is already set and a zero-timeout wait
    // succeeds.
    ASSERT_EQ(m_clock->AdviseTime(Now() - 100 * kMs, 0, Event(), &cookie), S_OK);
    EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_OBJECT_0);
    // A base time in the past with a stream offset that lands in the past.
    ASSERT_EQ(m_clock->AdviseTime(1, Now() - 2, Event(), &cookie), S_OK);
    // 1 + (Now() - 2) is one unit before the clock reading, so this request has also fired.
    EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_OBJECT_0);
    // Fired one-shot requests are gone; unadvising them is no error.
    EXPECT_EQ(m_clock->Unadvise(cookie), S_FALSE);
}

TEST_F(SystemClock, AdviseTimeFiresNotBeforeItsTime) {
    const REFERENCE_TIME base = Now();
    DWORD_PTR cookie = 0;
    ASSERT_EQ(m_clock->AdviseTime(base, 50 * kMs, Event(), &cookie), S_OK);
    // Waits up to five seconds, then checks only that the clock has reached base plus 50 ms, never
    // how late the event fired.
    ASSERT_EQ(WaitForSingleObject(m_event, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_GE(Now(), base + 50 * kMs);
    EXPECT_EQ(m_clock->Unadvise(cookie), S_FALSE);
}

TEST_F(SystemClock, UnadviseStopsARequest) {
    DWORD_PTR oneShot = 0, periodic = 0;
    ASSERT_EQ(m_clock->AdviseTime(Now(), 30 * kMs, Event(), &oneShot), S_OK);
    // The periodic request starts 30 ms ahead and repeats every 10 ms; both are removed before
    // they are due, and a repeated or unknown cookie gives S_FALSE.
    ASSERT_EQ(m_clock->AdvisePeriodic(Now() + 30 * kMs, 10 * kMs, Semaphore(), &periodic), S_OK);
    EXPECT_NE(oneShot, periodic);
    EXPECT_EQ(m_clock->Unadvise(oneShot), S_OK);
    EXPECT_EQ(m_clock->Unadvise(periodic), S_OK);
    EXPECT_EQ(m_clock->Unadvise(periodic), S_FALSE);
    EXPECT_EQ(m_clock->Unadvise(0xDEADBEEF), S_FALSE);
    Sleep(100);
    // After 100 ms, past both due times, neither handle may be signalled.
    EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(Drain(), 0);
}

TEST_F(SystemClock, AdvisePeriodicReleasesOncePerPeriod) {
    constexpr REFERENCE_TIME period = 20 * kMs;
    const REFERENCE_TIME start = Now();
    DWORD_PTR cookie = 0;
    ASSERT_EQ(m_clock->AdvisePeriodic(start, period, Semaphore(), &cookie), S_OK);
    Sleep(300);
    ASSERT_EQ(m_clock->Unadvise(cookie), S_OK);
    const REFERENCE_TIME stopped = Now();
    const int count = Drain();
    // One release at the start and one per period after it; missed periods
    // are never made up in bursts, so there can be no more than that.
    EXPECT_GE(count, 3);
    // For example, 305 ms between start and stop allows at most 305 / 20 + 1 = 16 releases.
    EXPECT_LE(count, int((stopped - start) / period) + 1);
    // Three more periods pass, and no release may come after Unadvise.
    Sleep(60);
    EXPECT_EQ(Drain(), 0);
}

TEST_F(SystemClock, RefusesBadArguments) {
    DWORD_PTR cookie = 0;
    EXPECT_EQ(m_clock->AdviseTime(Now(), 0, Event(), nullptr), E_POINTER);
    // Base plus offset must be positive, so 0 + 0 and -5 + 2 = -3 are refused, as are base
    // MAX_TIME and MAX_TIME - 1 with offset 1.
    EXPECT_EQ(m_clock->AdviseTime(0, 0, Event(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdviseTime(-5, 2, Event(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdviseTime(MAX_TIME, 1, Event(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdviseTime(MAX_TIME - 1, 1, Event(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdviseTime(Now(), kMs, 0, &cookie), E_INVALIDARG);
    // Periods must be positive, the start nonzero and each handle non-null.
    EXPECT_EQ(m_clock->AdvisePeriodic(Now(), 0, Semaphore(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdvisePeriodic(Now(), -kMs, Semaphore(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdvisePeriodic(0, kMs, Semaphore(), &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdvisePeriodic(Now(), kMs, 0, &cookie), E_INVALIDARG);
    EXPECT_EQ(m_clock->AdvisePeriodic(Now(), kMs, Semaphore(), nullptr), E_POINTER);
    EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(Drain(), 0);
}

TEST_F(SystemClock, ReleasingAClockWithPendingRequestsEndsItsWorker) {
    for (int i = 0; i < 20; i++) {
        ComPtr<IReferenceClock> clock;
        ASSERT_EQ(Create(CLSID_SystemClock, &clock), S_OK);
        DWORD_PTR cookie = 0;
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        // Each of 20 clocks gets a one-hour one-shot request and a 1 ms periodic request on the
        // shared handles, and it is released at the end of its iteration with both still pending.
        ASSERT_EQ(clock->AdviseTime(now, 3600 * 1000 * kMs, Event(), &cookie), S_OK);
        ASSERT_EQ(clock->AdvisePeriodic(now, kMs, Semaphore(), &cookie), S_OK);
    }
    // Releases made before the clocks went away are discarded; after 20 ms none may arrive, so no
    // released clock still signals.
    Drain();
    Sleep(20);
    EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
}

}  // namespace
