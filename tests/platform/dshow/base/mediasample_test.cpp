// Media sample properties: stream times with and without a stop, media
// times, flags, data length bounds and the IMediaSample2 property block.
#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

// One SetTime scenario: start and stop choose whether a pointer is passed for each time, result is
// the HRESULT GetTime must return, and expectStop is the stop it must report.
struct TimeCase {
    const char* name;
    bool start;
    bool stop;
    HRESULT result;
    REFERENCE_TIME expectStop;
};

class SampleTimes : public ::testing::TestWithParam<TimeCase> {};

// SamplePool::Get(0) has already stamped times 0 and 1 on the sample, so this SetTime replaces
// them; in the None case both pointers are null, which clears the times.
TEST_P(SampleTimes, GetTimeReportsWhatWasSet) {
    const TimeCase& c = GetParam();
    SamplePool pool(1);
    IMediaSample* s = pool.Get(0);
    REFERENCE_TIME t0 = 1000, t1 = 3000;
    ASSERT_EQ(s->SetTime(c.start ? &t0 : nullptr, c.stop ? &t1 : nullptr), S_OK);
    REFERENCE_TIME start = -1, stop = -1;
    EXPECT_EQ(s->GetTime(&start, &stop), c.result);
    // On a failing result the outputs are left unchecked, since nothing promises what GetTime
    // writes then.
    if (SUCCEEDED(c.result)) {
        EXPECT_EQ(start, 1000);
        // StartOnly expects 1001: with no stop set, the stop is reported as the start plus one
        // (1000 + 1).
        EXPECT_EQ(stop, c.expectStop);
    }
    AM_SAMPLE2_PROPERTIES props;
    IMediaSample2* s2 = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)), S_OK);
    ASSERT_EQ(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    // The IMediaSample2 flags must agree with SetTime: TIMEVALID follows the start alone, and
    // STOPVALID needs both start and stop.
    EXPECT_EQ((props.dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0, c.start);
    EXPECT_EQ((props.dwSampleFlags & AM_SAMPLE_STOPVALID) != 0, c.start && c.stop);
    s2->Release();
    s->Release();
}

// The name lambda turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, SampleTimes,
                         ::testing::Values(TimeCase{"StartAndStop", true, true, S_OK, 3000},
                                           TimeCase{"StartOnly", true, false, VFW_S_NO_STOP_TIME, 1001},
                                           TimeCase{"None", false, false, VFW_E_SAMPLE_TIME_NOT_SET, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One sample with a 100-byte buffer; Get stamps a stream time but no media time, so the media time
// starts unset.
TEST(MediaSample, MediaTimesFlagsAndLength) {
    SamplePool pool(1, 100);
    IMediaSample* s = pool.Get(0);
    LONGLONG m0 = 0, m1 = 0;
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    // Values past 32 bits show that both media times are kept as full 64-bit numbers.
    LONGLONG a = 5000000000LL, b = 5000000400LL;
    ASSERT_EQ(s->SetMediaTime(&a, &b), S_OK);
    ASSERT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
    EXPECT_EQ(m0, a);
    EXPECT_EQ(m1, b);
    // A start without a stop is refused, while two nulls are accepted and clear the media time
    // again.
    EXPECT_EQ(s->SetMediaTime(&a, nullptr), E_POINTER);
    ASSERT_EQ(s->SetMediaTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);

    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    s->SetDiscontinuity(TRUE);
    s->SetPreroll(TRUE);
    EXPECT_EQ(s->IsDiscontinuity(), S_OK);
    EXPECT_EQ(s->IsPreroll(), S_OK);
    s->SetDiscontinuity(FALSE);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);

    // The data length must lie in 0..100, the buffer size; 101 and -1 both give
    // VFW_E_BUFFER_OVERFLOW.
    EXPECT_EQ(s->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(s->SetActualDataLength(100), S_OK);
    EXPECT_EQ(s->GetActualDataLength(), 100);
    s->Release();
}

// Get(7) gives start time 7, and every bad block carries tStart 999, so a block that was even
// partly applied would show up as 999 in GetTime.
TEST(MediaSample, SetPropertiesRefusesBadBlocksWithoutChangingAnything) {
    SamplePool pool(1, 100);
    IMediaSample* s = pool.Get(7);
    IMediaSample2* s2 = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)), S_OK);
    AM_SAMPLE2_PROPERTIES good;
    ASSERT_EQ(s2->GetProperties(sizeof(good), reinterpret_cast<BYTE*>(&good)), S_OK);

    // A named change that spoils a copy of the sample's own property block.
    struct Bad {
        const char* name;
        void (*change)(AM_SAMPLE2_PROPERTIES&);
    };
    const Bad bad[] = {
        {"UnknownFlag", [](AM_SAMPLE2_PROPERTIES& p) { p.dwSampleFlags |= 0x8000; }},
        {"LengthBeyondBuffer", [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = 101; }},
        {"NegativeLength", [](AM_SAMPLE2_PROPERTIES& p) { p.lActual = -1; }},
        {"OtherBuffer", [](AM_SAMPLE2_PROPERTIES& p) { p.pbBuffer += 1; }},
        {"OtherSize", [](AM_SAMPLE2_PROPERTIES& p) { p.cbBuffer = 50; }},
        {"TypeChangeWithoutType", [](AM_SAMPLE2_PROPERTIES& p) { p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED; }},
    };
    for (const Bad& b : bad) {
        AM_SAMPLE2_PROPERTIES p = good;
        p.tStart = 999;
        b.change(p);
        EXPECT_TRUE(FAILED(s2->SetProperties(sizeof(p), reinterpret_cast<BYTE*>(&p)))) << b.name;
        REFERENCE_TIME t0, t1;
        // GetTime still succeeding with 7 shows the refused block changed nothing.
        ASSERT_EQ(s->GetTime(&t0, &t1), S_OK);
        EXPECT_EQ(t0, 7) << b.name;
    }
    // A size one byte larger than the structure is refused outright.
    EXPECT_EQ(s2->SetProperties(sizeof(good) + 1, reinterpret_cast<BYTE*>(&good)), E_INVALIDARG);

    // A prefix sets only the fields it holds.
    AM_SAMPLE2_PROPERTIES p = good;
    // cbData stops right after lActual, so tStart lies outside the prefix and 12345 is ignored;
    // the flags lie inside it, and because they lack TIMEVALID the existing time is dropped, which
    // is why GetTime later reports VFW_E_SAMPLE_TIME_NOT_SET.
    p.cbData = offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG);
    p.dwSampleFlags = AM_SAMPLE_SPLICEPOINT;
    p.lActual = 10;
    p.tStart = 12345;
    ASSERT_EQ(s2->SetProperties(p.cbData, reinterpret_cast<BYTE*>(&p)), S_OK);
    // AM_SAMPLE_SPLICEPOINT in the flags is what IsSyncPoint reports.
    EXPECT_EQ(s->IsSyncPoint(), S_OK);
    EXPECT_EQ(s->GetActualDataLength(), 10);
    REFERENCE_TIME t0, t1;
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
    s2->Release();
    s->Release();
}
