// Format records read from their byte form, against blocks written out by
// hand, and refused when too short for what they announce.
#include <vector>

#include "tests/platform/dshow/base/testfilters.h"

namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> b) { return std::vector<BYTE>(b.begin(), b.end()); }

// A VIDEOINFOHEADER for 640x480 H.264 at 2 Mbit/s and 25 frames/s, bottom-up
// flag as a negative height.
std::vector<BYTE> VideoInfoBlock() {
    std::vector<BYTE> b(88, 0);
    auto put = [&](size_t off, std::vector<BYTE> v) { std::copy(v.begin(), v.end(), b.begin() + off); };
    put(16 + 8, Bytes({0x80, 0x02, 0, 0}));             // rcTarget.right = 640
    put(32, Bytes({0x80, 0x84, 0x1E, 0x00}));           // dwBitRate = 2000000
    put(40, Bytes({0x80, 0x1A, 0x06, 0, 0, 0, 0, 0}));  // AvgTimePerFrame = 400000
    put(48, Bytes({40, 0, 0, 0}));                      // biSize
    put(52, Bytes({0x80, 0x02, 0, 0}));                 // biWidth = 640
    put(56, Bytes({0x20, 0xFE, 0xFF, 0xFF}));           // biHeight = -480
    put(64, Bytes({'H', '2', '6', '4'}));               // biCompression
    return b;
}

}  // namespace

TEST(FormatRecords, VideoInfoHeaderFieldsAtTheirOffsets) {
    std::vector<BYTE> b = VideoInfoBlock();
    VIDEOINFOHEADER vih;
    ASSERT_TRUE(vorn::ReadVideoInfoHeader(b.data(), b.size(), &vih));
    EXPECT_EQ(vih.rcTarget.right, 640);
    EXPECT_EQ(vih.dwBitRate, 2000000u);
    EXPECT_EQ(vih.AvgTimePerFrame, 400000);
    EXPECT_EQ(vih.bmiHeader.biWidth, 640);
    EXPECT_EQ(vih.bmiHeader.biHeight, -480);
    EXPECT_EQ(vih.bmiHeader.biCompression, MAKEFOURCC('H', '2', '6', '4'));
    EXPECT_EQ(MEDIASUBTYPE_H264.Data1, vih.bmiHeader.biCompression);

    DWORD rate = 0;
    EXPECT_TRUE(vorn::ReadLE32(b.data(), b.size(), vorn::kVihBitRate, &rate));
    EXPECT_EQ(rate, 2000000u);
    EXPECT_FALSE(vorn::ReadVideoInfoHeader(b.data(), 87, &vih));
    EXPECT_FALSE(vorn::ReadLE32(b.data(), 35, vorn::kVihBitRate, &rate));
    EXPECT_FALSE(vorn::ReadLE32(b.data(), b.size(), SIZE_MAX - 1, &rate));
    BITMAPINFOHEADER bmi;
    EXPECT_TRUE(vorn::ReadBitmapInfoHeader(b.data(), b.size(), vorn::kVihBmiHeader, &bmi));
    EXPECT_FALSE(vorn::ReadBitmapInfoHeader(b.data(), b.size(), vorn::kVih2BmiHeader, &bmi));
}

TEST(FormatRecords, WaveFormatExAndItsExtraBytes) {
    // PCM, 2 channels, 48000 Hz, 192000 bytes/s, block 4, 16 bits, cbSize 2
    // followed by two extra bytes.
    std::vector<BYTE> b = Bytes({0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE,
                                 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x02, 0x00, 0xAA, 0xBB});
    WAVEFORMATEX wfx;
    size_t extra = 0;
    ASSERT_TRUE(vorn::ReadWaveFormatEx(b.data(), b.size(), &wfx, &extra));
    EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wfx.nChannels, 2);
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(wfx.nBlockAlign, 4);
    EXPECT_EQ(wfx.wBitsPerSample, 16);
    EXPECT_EQ(extra, 2u);

    // cbSize announcing more than the block holds.
    EXPECT_FALSE(vorn::ReadWaveFormatEx(b.data(), 19, &wfx));
    // The 16-byte PCMWAVEFORMAT form has no cbSize.
    ASSERT_TRUE(vorn::ReadWaveFormatEx(b.data(), 16, &wfx, &extra));
    EXPECT_EQ(wfx.cbSize, 0);
    EXPECT_FALSE(vorn::ReadWaveFormatEx(b.data(), 15, &wfx));
}

TEST(FormatRecords, Mpeg2VideoInfoSequenceHeaderMustFit) {
    std::vector<BYTE> b(SIZE_MPEG2VIDEOINFO(4), 0);
    b[vorn::kMpeg2CbSequenceHeader] = 4;
    const BYTE seq[] = {0x00, 0x00, 0x01, 0x67};
    std::copy(seq, seq + 4, b.begin() + vorn::kMpeg2SequenceHeader);
    MPEG2VIDEOINFO info;
    const BYTE* pSeq = nullptr;
    ASSERT_TRUE(vorn::ReadMpeg2VideoInfo(b.data(), b.size(), &info, &pSeq));
    EXPECT_EQ(info.cbSequenceHeader, 4u);
    EXPECT_EQ(pSeq[3], 0x67);
    EXPECT_FALSE(vorn::ReadMpeg2VideoInfo(b.data(), b.size() - 1, &info, &pSeq));
    b[vorn::kMpeg2CbSequenceHeader + 3] = 0xFF;  // 0xFF000004 bytes announced
    EXPECT_FALSE(vorn::ReadMpeg2VideoInfo(b.data(), b.size(), &info, &pSeq));
}
