/*
 * Writes the two-stream content the demultiplexer tests feed in, and builds the samples a sink
 * should get from it. TwoStreams puts a header, two descriptors and interleaved video and audio
 * samples into a StreamWriter. TwoStreamsExpected works out the same data, sizes and sync flags
 * from the same frame and size rules, with times taken from zero rather than from the base.
 * ExpectSamples compares a sink's received samples with these field by field.
 */
#include "tests/netdmx/dmxtest.h"

namespace dmxtest {

namespace {

// Sample n starts n frames from its base, for example n = 3 starts at base + 1.2 s.
constexpr int64_t kFrame = 400000;  // 40 ms

// Video sample n is 300 + 13n bytes and audio 40 + n, for example 365 and 45 bytes for n = 5, so
// samples differ in size from one another.
size_t SampleSize(int stream, int n) { return stream == 0 ? 300 + (size_t)n * 13 : 40 + (size_t)n; }

}  // namespace

Bytes VideoFormat() {
    Bytes b(88, 0);
    // Byte i is i * 3 + 1, cut to eight bits.
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 3 + 1);
    return b;
}

StreamWriter& TwoStreams(StreamWriter& w, int64_t base, int count, int firstSample, bool bHeaderAtFirstSample) {
    w.Header(2, bHeaderAtFirstSample ? base + firstSample * kFrame : base);
    w.Typed(1, DescriptorRecord(0, 0x02, MEDIATYPE_Video, kVideoSubtype, 0, 65536, FORMAT_VideoInfo, VideoFormat()));
    w.Typed(1, DescriptorRecord(1, 0x01, MEDIATYPE_Audio, kAudioSubtype, 4, 8192, GUID_NULL));
    for (int n = firstSample; n < firstSample + count; n++) {
        const int64_t start = base + n * kFrame;
        // Only the first video sample of a call is a sync point; every audio sample is one.
        w.Sample(0, (n == firstSample ? kSync : 0) | kTimes, start, kFrame, SampleData(0, n, SampleSize(0, n)));
        w.Sample(1, kSync | kTimes, start, kFrame, SampleData(1, n, SampleSize(1, n)));
    }
    return w;
}

std::vector<ExpectedSample> TwoStreamsExpected(int stream, int count, int firstSample) {
    std::vector<ExpectedSample> out;
    for (int n = firstSample; n < firstSample + count; n++) {
        // Times start from zero because the demultiplexer delivers them less the header's base.
        const int64_t start = n * kFrame;
        out.push_back(
            {SampleData(stream, n, SampleSize(stream, n)), start, start + kFrame, stream == 1 || n == firstSample});
    }
    return out;
}

void ExpectSamples(const std::vector<ReceivedSample>& got, const std::vector<ExpectedSample>& want,
                   const std::string& what) {
    // The counts are checked first so the loop never indexes past either vector.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].data, want[i].data) << what << " sample " << i;
        EXPECT_EQ(got[i].timeResult, S_OK) << what << " sample " << i;
        EXPECT_EQ(got[i].start, want[i].start) << what << " sample " << i;
        EXPECT_EQ(got[i].stop, want[i].stop) << what << " sample " << i;
        EXPECT_EQ(got[i].sync, want[i].sync) << what << " sample " << i;
        // No sample should carry media times.
        EXPECT_FALSE(got[i].mediaTime) << what << " sample " << i;
    }
}

}  // namespace dmxtest
