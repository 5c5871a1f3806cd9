// Video format records: BITMAPINFOHEADER, VIDEOINFOHEADER (FORMAT_VideoInfo),
// VIDEOINFOHEADER2 (FORMAT_VideoInfo2), MPEG1VIDEOINFO (FORMAT_MPEGVideo) and
// MPEG2VIDEOINFO (FORMAT_MPEG2Video). The structs have their stream layout
// (pinned by static_assert) so that a filter can fill one and copy it into a
// format block. A block that comes from outside is read with the Read*
// helpers below, which check its length first.
#pragma once

#include <cstddef>

#include "formatread.h"
#include "wintypes.h"

typedef LONGLONG REFERENCE_TIME;

#ifndef MAKEFOURCC
#define MAKEFOURCC(a, b, c, d) \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))
#endif

#define BI_RGB 0
#define BI_RLE8 1
#define BI_RLE4 2
#define BI_BITFIELDS 3

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagVIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

typedef struct tagVIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER2;

typedef struct tagMPEG1VIDEOINFO {
    VIDEOINFOHEADER hdr;
    DWORD dwStartTimeCode;
    DWORD cbSequenceHeader;
    BYTE bSequenceHeader[1];
} MPEG1VIDEOINFO;

typedef struct tagMPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode;
    DWORD cbSequenceHeader;
    DWORD dwProfile;
    DWORD dwLevel;
    DWORD dwFlags;
    DWORD dwSequenceHeader[1];
} MPEG2VIDEOINFO;

static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags) == 48);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(MPEG1VIDEOINFO, cbSequenceHeader) == 92);
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == 96);
static_assert(offsetof(MPEG2VIDEOINFO, cbSequenceHeader) == 116);
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132);

// Size of a complete MPEG-2 / MPEG-1 video format block with its sequence
// header bytes.
#define SIZE_MPEG2VIDEOINFO(cbSeq) (offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (cbSeq))
#define SIZE_MPEG1VIDEOINFO(cbSeq) (offsetof(MPEG1VIDEOINFO, bSequenceHeader) + (cbSeq))

namespace vorn {

// Field offsets in format blocks.
inline constexpr size_t kVihRcSource = 0;
inline constexpr size_t kVihRcTarget = 16;
inline constexpr size_t kVihBitRate = 32;
inline constexpr size_t kVihBitErrorRate = 36;
inline constexpr size_t kVihAvgTimePerFrame = 40;
inline constexpr size_t kVihBmiHeader = 48;
inline constexpr size_t kVih2BmiHeader = 72;
inline constexpr size_t kMpeg1SequenceHeader = 96;
inline constexpr size_t kMpeg2CbSequenceHeader = 116;
inline constexpr size_t kMpeg2SequenceHeader = 132;

inline bool ReadBitmapInfoHeader(const BYTE* p, size_t cb, size_t off, BITMAPINFOHEADER* out) {
    return ReadRecord(p, cb, off, out);
}
inline bool ReadVideoInfoHeader(const BYTE* p, size_t cb, VIDEOINFOHEADER* out) { return ReadRecord(p, cb, 0, out); }
inline bool ReadVideoInfoHeader2(const BYTE* p, size_t cb, VIDEOINFOHEADER2* out) { return ReadRecord(p, cb, 0, out); }

// The fixed part of an MPEG2VIDEOINFO (everything before the sequence
// header); the cbSequenceHeader bytes that follow must lie inside the block.
// *ppSeq points at them inside the caller's block.
inline bool ReadMpeg2VideoInfo(const BYTE* p, size_t cb, MPEG2VIDEOINFO* out, const BYTE** ppSeq) {
    if (!p || cb < kMpeg2SequenceHeader) return false;
    std::memcpy(out, p, kMpeg2SequenceHeader);
    out->dwSequenceHeader[0] = 0;
    if (!RecordHas(cb, kMpeg2SequenceHeader, out->cbSequenceHeader)) return false;
    if (ppSeq) *ppSeq = p + kMpeg2SequenceHeader;
    return true;
}

inline bool ReadMpeg1VideoInfo(const BYTE* p, size_t cb, MPEG1VIDEOINFO* out, const BYTE** ppSeq) {
    if (!p || cb < kMpeg1SequenceHeader) return false;
    std::memcpy(out, p, kMpeg1SequenceHeader);
    out->bSequenceHeader[0] = 0;
    if (!RecordHas(cb, kMpeg1SequenceHeader, out->cbSequenceHeader)) return false;
    if (ppSeq) *ppSeq = p + kMpeg1SequenceHeader;
    return true;
}

}  // namespace vorn
