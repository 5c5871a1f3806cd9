/*
 * Decides whether two media types agree closely enough to be treated as one. The major type,
 * subtype and format type must be equal, and the format blocks must match byte for byte or, for
 * the video-info layouts, field by field. In the field comparison, width, height magnitude, bit
 * count and compression must be equal and the frame times may differ by at most 1. The source and
 * target rectangles must also match, or both cover the whole frame. Blocks of different sizes are
 * compared only for video with a header at least as long as the minimum for its layout, over the
 * shorter length.
 */
#include "netdmx/mediatypematch.h"

#include <cstring>

#include "formatread.h"
#include "uuids.h"

namespace {

// Byte layout shared by VIDEOINFOHEADER and VIDEOINFOHEADER2 (and
// MPEG2VIDEOINFO, which begins with the latter).
constexpr size_t kSourceRectOffset = 0;
constexpr size_t kTargetRectOffset = 16;
constexpr size_t kAvgTimePerFrameOffset = 40;
constexpr size_t kVideoInfoHeaderOffset = 48;
constexpr size_t kVideoInfo2HeaderOffset = 72;
constexpr size_t kBitmapInfoHeaderSize = 40;
constexpr size_t kVideoInfoMinSize = kVideoInfoHeaderOffset + kBitmapInfoHeaderSize;    // 88
constexpr size_t kVideoInfo2MinSize = kVideoInfo2HeaderOffset + kBitmapInfoHeaderSize;  // 112

// Offsets inside BITMAPINFOHEADER.
constexpr size_t kBiWidth = 4;
constexpr size_t kBiHeight = 8;
constexpr size_t kBiBitCount = 14;
constexpr size_t kBiCompression = 16;

// What an unset AvgTimePerFrame stands for: 30 frames a second.
constexpr LONGLONG kDefaultFrameTime = 333333;

constexpr DWORD FourCC(char a, char b, char c, char d) {
    // The first character goes in the lowest byte, as in a little-endian DWORD.
    return (DWORD)(BYTE)a | ((DWORD)(BYTE)b << 8) | ((DWORD)(BYTE)c << 16) | ((DWORD)(BYTE)d << 24);
}

// Layouts whose rows may run either way up, so biHeight's sign carries no
// meaning for them.
bool IsOrientationFreeFourCC(DWORD compression) {
    return compression == FourCC('Y', 'U', 'Y', '2') || compression == FourCC('U', 'Y', 'V', 'Y') ||
           compression == FourCC('Y', 'V', '1', '2') || compression == FourCC('I', '4', '2', '0') ||
           compression == FourCC('N', 'V', '1', '2');
}

// Reads a little-endian 32-bit value at off within a block of cb bytes and takes it as signed.
LONG ReadLong(const BYTE* p, size_t cb, size_t off) {
    DWORD v = 0;
    vorn::ReadLE32(p, cb, off, &v);
    return (LONG)v;
}

// The value is widened before negation, so the most negative LONG still has a positive magnitude.
LONGLONG Magnitude(LONG v) { return v < 0 ? -(LONGLONG)v : (LONGLONG)v; }

struct Rect {
    LONG left, top, right, bottom;
};

Rect ReadRect(const BYTE* p, size_t cb, size_t off) {
    return {ReadLong(p, cb, off), ReadLong(p, cb, off + 4), ReadLong(p, cb, off + 8), ReadLong(p, cb, off + 12)};
}

bool IsWholeFrame(const Rect& r, LONG width, LONGLONG height) {
    // A right or bottom of 0 counts as the full extent: at 640 by 480, {0,0,0,0} and {0,0,640,480}
    // both cover the whole frame.
    return r.left == 0 && r.top == 0 && (r.right == 0 || r.right == width) &&
           (r.bottom == 0 || (LONGLONG)r.bottom == height);
}

bool RectsMatch(const Rect& a, const Rect& b, LONG width, LONGLONG height) {
    if (a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom) return true;
    return IsWholeFrame(a, width, height) && IsWholeFrame(b, width, height);
}

LONGLONG FrameTime(const BYTE* p, size_t cb) {
    ULONGLONG v = 0;
    vorn::ReadLE64(p, cb, kAvgTimePerFrameOffset, &v);
    return v == 0 ? kDefaultFrameTime : (LONGLONG)v;
}

}  // namespace

BOOL MediaTypesMatchLoosely(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
    if (a.majortype != b.majortype || a.subtype != b.subtype || a.formattype != b.formattype) return FALSE;

    const bool bVideoInfo = a.formattype == FORMAT_VideoInfo;
    const bool bVideoInfo2 = a.formattype == FORMAT_VideoInfo2;
    const size_t nA = a.cbFormat, nB = b.cbFormat;
    size_t n;
    if (nA != nB) {
        // Differing sizes are accepted only for video in VIDEOINFOHEADER or VIDEOINFOHEADER2; any
        // other format, including MPEG2Video, is refused.
        if (nA == 0 || nB == 0 || a.majortype != MEDIATYPE_Video) return FALSE;
        size_t minimum;
        if (bVideoInfo) {
            minimum = kVideoInfoMinSize;
        } else if (bVideoInfo2) {
            minimum = kVideoInfo2MinSize;
        } else {
            return FALSE;
        }
        if (nA < minimum || nB < minimum) return FALSE;
        // Only the shorter length is compared: blocks of 88 and 100 bytes are compared over 88.
        n = nA < nB ? nA : nB;
    } else {
        n = nA;
    }
    // A nonzero size with no block is refused.
    if (n > 0 && (!a.pbFormat || !b.pbFormat)) return FALSE;
    if (n == 0 || std::memcmp(a.pbFormat, b.pbFormat, n) == 0) return TRUE;

    size_t headerOffset;
    if (bVideoInfo) {
        headerOffset = kVideoInfoHeaderOffset;
    } else if (bVideoInfo2 || a.formattype == FORMAT_MPEG2Video) {
        headerOffset = kVideoInfo2HeaderOffset;
    } else {
        return FALSE;
    }
    // Equal sizes say nothing about the layout: blocks too short for the
    // video header differ, since they were not equal byte for byte.
    if (n < headerOffset + kBitmapInfoHeaderSize) return FALSE;

    const BYTE* pA = a.pbFormat;
    const BYTE* pB = b.pbFormat;
    const LONG widthA = ReadLong(pA, n, headerOffset + kBiWidth);
    const LONG heightA = ReadLong(pA, n, headerOffset + kBiHeight);
    // Bitmap headers that differ are judged by four fields, so fields such as biSizeImage may
    // differ. A height of 480 against -480 passes only for the layouts in IsOrientationFreeFourCC.
    if (std::memcmp(pA + headerOffset, pB + headerOffset, kBitmapInfoHeaderSize) != 0) {
        const LONG heightB = ReadLong(pB, n, headerOffset + kBiHeight);
        WORD bitCountA = 0, bitCountB = 0;
        vorn::ReadLE16(pA, n, headerOffset + kBiBitCount, &bitCountA);
        vorn::ReadLE16(pB, n, headerOffset + kBiBitCount, &bitCountB);
        const DWORD compressionA = (DWORD)ReadLong(pA, n, headerOffset + kBiCompression);
        const DWORD compressionB = (DWORD)ReadLong(pB, n, headerOffset + kBiCompression);
        if (widthA != ReadLong(pB, n, headerOffset + kBiWidth) || Magnitude(heightA) != Magnitude(heightB) ||
            bitCountA != bitCountB || compressionA != compressionB) {
            return FALSE;
        }
        if (heightA != heightB && !IsOrientationFreeFourCC(compressionA)) return FALSE;
    }

    // An unset time stands for the default, so 0 and 333333 match; 333333 and 333334 differ by 1
    // and match, while 333335 does not.
    const LONGLONG frameA = FrameTime(pA, n), frameB = FrameTime(pB, n);
    // Compared as unsigned differences, so that no value from the network
    // overflows the subtraction.
    const ULONGLONG diff =
        frameA > frameB ? (ULONGLONG)frameA - (ULONGLONG)frameB : (ULONGLONG)frameB - (ULONGLONG)frameA;
    if (diff > 1) return FALSE;

    // Both blocks' rectangles are judged against the first block's width and height.
    const LONGLONG height = Magnitude(heightA);
    return RectsMatch(ReadRect(pA, n, kSourceRectOffset), ReadRect(pB, n, kSourceRectOffset), widthA, height) &&
           RectsMatch(ReadRect(pA, n, kTargetRectOffset), ReadRect(pB, n, kTargetRectOffset), widthA, height);
}
