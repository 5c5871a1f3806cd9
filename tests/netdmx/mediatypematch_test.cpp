// The lenient comparison of a type proposed to an output with the stream's
// own type, on format blocks written out byte by byte from the
// VIDEOINFOHEADER and VIDEOINFOHEADER2 layouts.
#include <gtest/gtest.h>

#include <functional>

#include "netdmx/mediatypematch.h"
#include "tests/netdmx/streambytes.h"
#include "streams.h"

namespace dmxtest {
namespace {

// Packs four characters little-endian, the first in bits 0–7 and the fourth in bits 24–31; the
// cast through uint8_t stops a character above 0x7F from sign-extending into the higher bytes.
constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) | ((uint32_t)(uint8_t)s[2] << 16) |
           ((uint32_t)(uint8_t)s[3] << 24);
}

// The defaults describe a 640 x 480 YUY2 frame at 16 bits, so the image size is 640 * 480 * 2 =
// 614400. The rectangles and frame time are zero, so a case changes only the fields it names.
struct Video {
    GUID formatType = FORMAT_VideoInfo;
    int32_t source[4] = {0, 0, 0, 0};
    int32_t target[4] = {0, 0, 0, 0};
    int64_t frameTime = 0;
    int32_t width = 640;
    int32_t height = 480;
    uint16_t bitCount = 16;
    uint32_t compression = FourCC("YUY2");
    uint32_t imageSize = 640 * 480 * 2;
    // FormatBlock fills these bytes with 0x5A.
    size_t extra = 0;  // bytes after the header
};

// VIDEOINFOHEADER: rcSource 0, rcTarget 16, dwBitRate 32, dwBitErrorRate 36,
// AvgTimePerFrame 40, BITMAPINFOHEADER 48. VIDEOINFOHEADER2 adds 24 bytes
// before its header at 72.
Bytes FormatBlock(const Video& v) {
    Bytes b;
    for (int32_t x : v.source) PutLE32(b, (uint32_t)x);
    for (int32_t x : v.target) PutLE32(b, (uint32_t)x);
    // The bit rate is 1000000 and the error rate 0 in every block, so these two fields never
    // decide a case here.
    PutLE32(b, 1000000);
    PutLE32(b, 0);
    PutLE64(b, v.frameTime);
    // Any format type other than FORMAT_VideoInfo takes this branch, FORMAT_MPEG2Video too. That
    // puts the BITMAPINFOHEADER at 72 instead of 48.
    if (v.formatType != FORMAT_VideoInfo) b.resize(b.size() + 24, 0);
    // With biSize 40 the block is 48 + 40 = 88 bytes, or 112 with the 24 extra bytes. These are
    // the sizes the short-block test goes below.
    PutLE32(b, 40);
    PutLE32(b, (uint32_t)v.width);
    PutLE32(b, (uint32_t)v.height);
    PutLE16(b, 1);
    PutLE16(b, v.bitCount);
    PutLE32(b, v.compression);
    PutLE32(b, v.imageSize);
    // The last four header fields are always zero.
    PutLE32(b, 0);
    PutLE32(b, 0);
    PutLE32(b, 0);
    PutLE32(b, 0);
    b.resize(b.size() + v.extra, 0x5A);
    return b;
}

// The subtype is always YUY2, even when the compression field says otherwise. Since the block is
// local, the returned type depends on SetFormat keeping its own copy.
CMediaType VideoType(const Video& v) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YUY2);
    mt.SetFormatType(&v.formatType);
    const Bytes block = FormatBlock(v);
    mt.SetFormat(block.data(), (ULONG)block.size());
    return mt;
}

// A type whose format block is the vector's own heap block, exactly as long
// as the block: a read past it is reported by the address sanitizer.
AM_MEDIA_TYPE RawType(const GUID& formatType, Bytes& block) {
    // Zero-initialised, so every field not set below is zero or null.
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_YUY2;
    mt.formattype = formatType;
    mt.cbFormat = (ULONG)block.size();
    // The vector is borrowed, not copied, so it must outlive the type. An empty vector gives a
    // null pointer with cbFormat 0.
    mt.pbFormat = block.empty() ? nullptr : block.data();
    return mt;
}

struct MatchCase {
    const char* name;
    std::function<Video(Video)> proposed;  // changes to the stored type
    std::function<Video(Video)> stored;
    bool match;
};

// Leaves a side at the defaults.
Video Same(Video v) { return v; }

TEST(MediaTypesMatchLoosely, VideoHeadersMayDifferWhereRenderersDiffer) {
    const MatchCase cases[] = {
        {"equal format blocks", Same, Same, true},
        {"biHeight sign, YUY2",
         [](Video v) {
             // A flipped height sign still matches for YUY2.
             v.height = -480;
             return v;
         },
         Same, true},
        {"biHeight sign, RGB",
         [](Video v) {
             // With compression 0, the BI_RGB value, the same sign flip is expected to break the
             // match.
             v.compression = 0;
             v.height = -480;
             return v;
         },
         [](Video v) {
             v.compression = 0;
             return v;
         },
         false},
        {"another width",
         [](Video v) {
             v.width = 320;
             return v;
         },
         Same, false},
        {"another image size only",
         [](Video v) {
             // A different biSizeImage alone does not break the match.
             v.imageSize = 1;
             return v;
         },
         Same, true},
        {"frame time 0 against 333333 + 1", Same,
         [](Video v) {
             // Against a proposed 0, a stored 333334 matches but 333335 does not.
             v.frameTime = 333334;
             return v;
         },
         true},
        {"frame time 0 against 333333 + 2", Same,
         [](Video v) {
             v.frameTime = 333335;
             return v;
         },
         false},
        {"empty target against the whole frame", Same,
         [](Video v) {
             // An all-zero target matches a target covering the whole 640 x 480 frame, but not a
             // 320 x 240 one.
             v.target[2] = 640;
             v.target[3] = 480;
             return v;
         },
         true},
        {"a quarter frame against empty",
         [](Video v) {
             v.target[2] = 320;
             v.target[3] = 240;
             return v;
         },
         Same, false},
        {"a longer block, VIDEOINFOHEADER",
         [](Video v) {
             // Here the proposed block is 100 bytes against 88, yet it still matches.
             v.extra = 12;
             v.height = -480;
             return v;
         },
         Same, true},
        {"VIDEOINFOHEADER2 with a sign change",
         [](Video v) {
             v.formatType = FORMAT_VideoInfo2;
             v.height = -480;
             return v;
         },
         [](Video v) {
             v.formatType = FORMAT_VideoInfo2;
             return v;
         },
         true},
        {"MPEG2Video headers compared at 72",
         [](Video v) {
             // Goes through FormatBlock's 24-byte branch, so the header sits at 72, as it does for
             // VIDEOINFOHEADER2.
             v.formatType = FORMAT_MPEG2Video;
             v.extra = 4;
             v.height = -480;
             return v;
         },
         [](Video v) {
             v.formatType = FORMAT_MPEG2Video;
             v.extra = 4;
             return v;
         },
         true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side starts from a fresh default Video, so changes never carry over between cases.
        const CMediaType a = VideoType(c.proposed(Video())), b = VideoType(c.stored(Video()));
        EXPECT_EQ(MediaTypesMatchLoosely(a, b), c.match ? TRUE : FALSE);
    }
}

TEST(MediaTypesMatchLoosely, FormatBlocksTooShortForTheirHeaderNeverMatchUnlessEqual) {
    struct ShortCase {
        const char* name;
        GUID formatType;
        size_t sizeA;
        size_t sizeB;
    };
    // Blocks that differ only in the bit rate (byte 32), which the lenient
    // comparison ignores: it would go on to the video header if the size
    // let it, and find two equal (all-zero) headers.
    const ShortCase cases[] = {
        {"equal sizes below VIDEOINFOHEADER's 88", FORMAT_VideoInfo, 60, 60},
        {"equal sizes below VIDEOINFOHEADER2's 112", FORMAT_VideoInfo2, 100, 100},
        {"equal MPEG2Video sizes below 112", FORMAT_MPEG2Video, 80, 80},
        {"different MPEG2Video sizes", FORMAT_MPEG2Video, 120, 140},
        {"different sizes below 88", FORMAT_VideoInfo, 40, 87},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes a(c.sizeA, 0), b(c.sizeB, 0);
        // Sets the low byte of dwBitRate, so the two blocks differ only in a field that the
        // lenient path skips.
        a[32] = 1;
        EXPECT_FALSE(MediaTypesMatchLoosely(RawType(c.formatType, a), RawType(c.formatType, b)));
        // A block compared with itself must still match, whatever its size.
        EXPECT_TRUE(MediaTypesMatchLoosely(RawType(c.formatType, b), RawType(c.formatType, b)));
    }
}

TEST(MediaTypesMatchLoosely, TypesAndMissingBlocksDecideFirst) {
    const CMediaType video = VideoType(Video());
    // A copy that differs only in major type.
    CMediaType audio = video;
    audio.SetType(&MEDIATYPE_Audio);
    EXPECT_FALSE(MediaTypesMatchLoosely(audio, video));
    CMediaType noBlock = video;
    // One side without a format block never matches a side with one, but two without blocks match.
    noBlock.ResetFormatBuffer();
    EXPECT_FALSE(MediaTypesMatchLoosely(noBlock, video));
    EXPECT_TRUE(MediaTypesMatchLoosely(noBlock, noBlock));
    // A shallow copy keeps cbFormat nonzero while pbFormat is cleared below, so the size claims a
    // block that is not there.
    AM_MEDIA_TYPE claimed = video;
    claimed.pbFormat = nullptr;
    EXPECT_FALSE(MediaTypesMatchLoosely(claimed, video));
}

}  // namespace
}  // namespace dmxtest
