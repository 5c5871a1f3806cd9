// Shared pieces of the demultiplexer's unit tests: COM on the test thread,
// the stream types the tests use, and a stream of two streams written out
// from the packet layout.
#pragma once

#include <gtest/gtest.h>

#include "tests/netdmx/dmxtestfilters.h"
#include "tests/netdmx/streambytes.h"

namespace dmxtest {

// {30323456-0000-0010-8000-00AA00389B71}-style subtypes of the tests' own.
inline constexpr GUID kVideoSubtype = {0x31435654, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID kAudioSubtype = {0x000000FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Generous bounds for waits on other threads; nothing is timed by them.
inline constexpr int kWaitMs = 20000;

class DmxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

// A header for two streams (video 0, audio 1) with base time `base`, their
// descriptors, and `count` samples of each stream 40 ms apart from `base`,
// the video's first one a sync point, every audio sample a sync point.
// bHeaderAtFirstSample: the header's base time is the first sample's start,
// as the multiplexer writes a header group in a running stream.
StreamWriter& TwoStreams(StreamWriter& w, int64_t base, int count, int firstSample = 0,
                         bool bHeaderAtFirstSample = false);

// The samples TwoStreams writes for one stream, as the demultiplexer should
// deliver them (times less `base`).
struct ExpectedSample {
    Bytes data;
    int64_t start;
    int64_t stop;
    bool sync;
};
std::vector<ExpectedSample> TwoStreamsExpected(int stream, int count, int firstSample = 0);

// The video stream's format block in the tests: 88 bytes.
Bytes VideoFormat();

void ExpectSamples(const std::vector<ReceivedSample>& got, const std::vector<ExpectedSample>& want,
                   const std::string& what);

}  // namespace dmxtest
