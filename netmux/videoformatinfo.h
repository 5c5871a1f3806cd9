// CVideoFormatInfo: a read-only view of a media type's video format block,
// and the extended block that carries captured H.264 parameter sets.
//
// The view does not own the media type's block; it lives only while the
// media type it was made from stays unchanged.
#pragma once

#include "filtercommon/buffer.h"
#include "streams.h"

class CVideoFormatInfo {
public:
    enum Kind : DWORD {
        KindOther = 0,
        KindVideoInfo = 1,   // FORMAT_VideoInfo: VIDEOINFOHEADER
        KindMpegVideo = 2,   // FORMAT_MPEGVideo: MPEG1VIDEOINFO
        KindVideoInfo2 = 3,  // FORMAT_VideoInfo2: VIDEOINFOHEADER2
        KindMpeg2Video = 4,  // FORMAT_MPEG2Video: MPEG2VIDEOINFO
    };

    explicit CVideoFormatInfo(const AM_MEDIA_TYPE* pmt);
    CVideoFormatInfo(const CVideoFormatInfo&) = delete;
    CVideoFormatInfo& operator=(const CVideoFormatInfo&) = delete;

    // Length of the video header that starts the block (88 or 112), 0 for
    // other kinds.
    ULONG VideoHeaderLength() const;
    // Offset of the BITMAPINFOHEADER inside the block, or -1 when the block
    // is missing or shorter than its video header.
    LONG GetBitmapHeader() const;
    // biSize of the BITMAPINFOHEADER; FALSE when there is none.
    BOOL GetBitmapHeaderSize(DWORD* pbiSize) const;

    Kind m_eKind;
    ULONG m_cbFormat;
    const BYTE* m_pbFormat;
    BOOL m_bH264;
    // The extended block once built.
    CBuffer m_Built;
};

// A video type whose subtype is one of the FOURCCs "V264", "h264", "H264".
BOOL IsH264Type(const AM_MEDIA_TYPE* pmt);
