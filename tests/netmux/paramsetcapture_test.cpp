// H.264 parameter-set capture: which bytes of a sample count as the SPS/PPS
// region, which formats are scanned, and the extended format block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/netmux/muxtestfilters.h"
#include "netmux/paramsetcapture.h"

namespace {

using Bytes = std::vector<BYTE>;

// One row of the scan table: the name becomes the test's suffix, `sample` is the raw bytes handed
// to the scanner, `captured` is whether it should report success, and `region` is the exact
// content expected in the buffer. The region is only checked when `captured` is true.
struct ScanCase {
    const char* name;
    Bytes sample;
    bool captured;
    Bytes region;
};

class ParameterSetScan : public ::testing::TestWithParam<ScanCase> {};

// The BOOL result is turned into a bool before the comparison, so any nonzero value counts as a
// capture.
TEST_P(ParameterSetScan, CapturesFromTheFirstSetToTheFirstOtherUnit) {
    const ScanCase& c = GetParam();
    CBuffer captured;
    EXPECT_EQ(CaptureParameterSetsFromBytes(c.sample.data(), (LONG)c.sample.size(), &captured) != FALSE, c.captured);
    if (c.captured) {
        EXPECT_EQ(Bytes(captured.m_pData, captured.m_pData + captured.m_cbUsed), c.region);
    }
}

// By H.264 NAL header bytes, 0x67 is an SPS, 0x68 a PPS, 0x65 an IDR slice, 0x41 a non-IDR slice,
// 0x09 an access unit delimiter and 0x06 an SEI. The cases show the following rules. A capture
// needs a PPS after the SPS. A delimiter ahead of the SPS is left out, while an SEI between the
// sets is kept. The sample must open with a start code. A four-byte sample is not scanned. A
// trailing start code with no header byte stays in the region.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterSetScan,
    ::testing::Values(
        // Four-byte start codes: the region starts at 00 00 01 67 and keeps
        // the zero byte that leads the start code of the slice.
        ScanCase{"WorkedExample",
                 {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x65, 0xDD, 0xEE},
                 true,
                 {0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0}},
        ScanCase{"RunsToTheEndWithoutAnotherUnit",
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22},
                 true,
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22}},
        ScanCase{"SpsAloneIsNotEnough", {0, 0, 1, 0x67, 0x11, 0x22, 0, 0, 1, 0x65, 0x33}, false, {}},
        ScanCase{"DelimiterBeforeIsLeftOut",
                 {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22, 0, 0, 1, 0x65},
                 true,
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22}},
        ScanCase{"SeiBetweenIsKept",
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x68, 0x22, 0, 0, 1, 0x41, 0x9A},
                 true,
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x68, 0x22}},
        ScanCase{"NoStartCodeAtTheVeryStart", {0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22}, false, {}},
        ScanCase{"ShortSamplesAreSkipped", {0, 0, 1, 0x67}, false, {}},
        ScanCase{"StartCodeWithoutItsHeaderByte",
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22, 0, 0, 1},
                 true,
                 {0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0x22, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A FORMAT_VideoInfo or FORMAT_VideoInfo2 type whose BITMAPINFOHEADER says
// biSize and is followed by biSize - 40 bytes.
CMediaType H264Type(const GUID& formattype, DWORD biSize, const GUID& subtype = MEDIASUBTYPE_H264) {
    // The header sizes 88 and 112 are those of VIDEOINFOHEADER and VIDEOINFOHEADER2, and each ends
    // with the 40-byte BITMAPINFOHEADER. So biSize, its first field, sits at header - 40.
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&formattype);
    // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so it shares the 112-byte offset. Any other
    // format type, FORMAT_MPEGVideo included, gets 88.
    const bool v2 = formattype == FORMAT_VideoInfo2 || formattype == FORMAT_MPEG2Video;
    const size_t header = v2 ? 112 : 88;
    // The 0x5A filler stands in for extra data of biSize - 40 bytes. For example, biSize 41 gives
    // an 89-byte VideoInfo block, and a biSize of 40 or less adds nothing.
    Bytes block(header + (biSize > 40 ? biSize - 40 : 0), 0x5A);
    DWORD size = biSize;
    memcpy(&block[header - 40], &size, 4);
    mt.SetFormat(block.data(), (ULONG)block.size());
    return mt;
}

// `result` is what SetUpParameterSetCapture returns and `enabled` is m_bEnabled afterwards. The
// test also expects a capture function to be set exactly when `result` is TRUE.
struct SetUpCase {
    const char* name;
    GUID formattype;
    DWORD biSize;
    BOOL result;
    BOOL enabled;
};

class ParameterSetSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(ParameterSetSetUp, ScansOnlyFormatsWithoutExtraData) {
    const SetUpCase& c = GetParam();
    CMediaType mt = H264Type(c.formattype, c.biSize);
    CParamSetCapture capture;
    EXPECT_EQ(SetUpParameterSetCapture(&mt, &capture), c.result);
    EXPECT_EQ(capture.m_bEnabled, c.enabled);
    EXPECT_EQ(capture.m_pfnCapture != nullptr, c.result != FALSE);
}

// biSize 40 means no extra data, so scanning is on. 41 through 1552 (1 to 1512 extra bytes) turns
// scanning off. 1553 turns it back on. Both MPEG format types fail setup entirely.
INSTANTIATE_TEST_SUITE_P(Cases, ParameterSetSetUp,
                         ::testing::Values(SetUpCase{"BareHeader", FORMAT_VideoInfo, 40, TRUE, TRUE},
                                           SetUpCase{"OneExtraByte", FORMAT_VideoInfo, 41, TRUE, FALSE},
                                           SetUpCase{"LargestExtra", FORMAT_VideoInfo, 1552, TRUE, FALSE},
                                           SetUpCase{"BeyondLargestExtra", FORMAT_VideoInfo, 1553, TRUE, TRUE},
                                           SetUpCase{"VideoInfo2", FORMAT_VideoInfo2, 40, TRUE, TRUE},
                                           SetUpCase{"Mpeg2Video", FORMAT_MPEG2Video, 40, FALSE, FALSE},
                                           SetUpCase{"MpegVideo", FORMAT_MPEGVideo, 40, FALSE, FALSE}),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

// The 60 zero bytes hold only part of the 88-byte header. Setup still succeeds and scanning is
// enabled.
TEST(ParameterSetSetUpTest, AFormatTooShortForItsHeaderIsScanned) {
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_H264);
    mt.SetFormatType(&FORMAT_VideoInfo);
    Bytes block(60, 0);
    mt.SetFormat(block.data(), (ULONG)block.size());
    CParamSetCapture capture;
    EXPECT_TRUE(SetUpParameterSetCapture(&mt, &capture));
    EXPECT_TRUE(capture.m_bEnabled);
}

// The region is 13 bytes. The built format is the input header with biSize raised to 40 + 13 = 53,
// followed by those 13 bytes: 101 bytes for VideoInfo and 125 for VideoInfo2.
TEST(ParameterSetBuild, AppendsTheCapturedBytesAndRaisesBiSize) {
    const Bytes region = {0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0};
    struct {
        GUID formattype;
        size_t header;
    } kinds[] = {{FORMAT_VideoInfo, 88}, {FORMAT_VideoInfo2, 112}};
    for (const auto& kind : kinds) {
        CMediaType mt = H264Type(kind.formattype, 40);
        CParamSetCapture capture;
        // Filling the buffer and setting m_bCaptured directly stands in for a completed scan.
        ASSERT_EQ(capture.m_Captured.Assign(region.data(), (LONG)region.size()), S_OK);
        capture.m_bCaptured = TRUE;
        CVideoFormatInfo info(&mt);
        ASSERT_TRUE(BuildFormatWithParameterSets(&capture, &info));

        // The expected block copies the input header and then patches only biSize.
        Bytes expected(mt.pbFormat, mt.pbFormat + kind.header);
        DWORD biSize = 40 + (DWORD)region.size();
        memcpy(&expected[kind.header - 40], &biSize, 4);
        expected.insert(expected.end(), region.begin(), region.end());
        EXPECT_EQ(Bytes(info.m_Built.m_pData, info.m_Built.m_pData + info.m_Built.m_cbUsed), expected);
        // The input's own type is left alone.
        DWORD own = 0;
        memcpy(&own, mt.pbFormat + kind.header - 40, 4);
        EXPECT_EQ(own, 40u);
    }
}

TEST(ParameterSetBuild, OnlyForACompletedCaptureOfAQualifyingFormat) {
    // Only the capture's completion and the format's kind matter here, so the region carries no
    // payload bytes.
    const Bytes region = {0, 0, 1, 0x67, 0, 0, 1, 0x68};
    CParamSetCapture capture;
    ASSERT_EQ(capture.m_Captured.Assign(region.data(), (LONG)region.size()), S_OK);
    CMediaType mt = H264Type(FORMAT_VideoInfo, 40);
    {
        CVideoFormatInfo info(&mt);
        // Building is refused until m_bCaptured is set.
        EXPECT_FALSE(BuildFormatWithParameterSets(&capture, &info)) << "capture not completed";
    }
    capture.m_bCaptured = TRUE;
    CMediaType mpeg2 = H264Type(FORMAT_MPEG2Video, 40);
    CVideoFormatInfo mpeg2Info(&mpeg2);
    EXPECT_FALSE(BuildFormatWithParameterSets(&capture, &mpeg2Info));
    CMediaType other = H264Type(FORMAT_VideoInfo, 40, MEDIASUBTYPE_AVC1);
    CVideoFormatInfo otherInfo(&other);
    EXPECT_FALSE(BuildFormatWithParameterSets(&capture, &otherInfo));
    // The GUID starts as MEDIASUBTYPE_X264 and only Data1 is replaced, so its remaining fields are
    // those of that subtype.
    CMediaType v264 = H264Type(FORMAT_VideoInfo, 40, MEDIASUBTYPE_X264);
    v264.subtype.Data1 = 0x34363256;  // "V264"
    CVideoFormatInfo v264Info(&v264);
    EXPECT_TRUE(BuildFormatWithParameterSets(&capture, &v264Info));
}

}  // namespace
