#include "netmux/videoformatinfo.h"

namespace {

// {34363256-0000-0010-8000-00AA00389B71}: the FOURCC "V264".
const GUID kSubtypeV264 = {0x34363256, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

}  // namespace

BOOL IsH264Type(const AM_MEDIA_TYPE* pmt) {
    if (!pmt || pmt->majortype != MEDIATYPE_Video) return FALSE;
    return pmt->subtype == kSubtypeV264 || pmt->subtype == MEDIASUBTYPE_h264 || pmt->subtype == MEDIASUBTYPE_H264;
}

CVideoFormatInfo::CVideoFormatInfo(const AM_MEDIA_TYPE* pmt)
    : m_eKind(KindOther), m_cbFormat(0), m_pbFormat(nullptr), m_bH264(IsH264Type(pmt)) {
    if (!pmt) return;
    if (pmt->formattype == FORMAT_VideoInfo) {
        m_eKind = KindVideoInfo;
    } else if (pmt->formattype == FORMAT_MPEGVideo) {
        m_eKind = KindMpegVideo;
    } else if (pmt->formattype == FORMAT_VideoInfo2) {
        m_eKind = KindVideoInfo2;
    } else if (pmt->formattype == FORMAT_MPEG2Video) {
        m_eKind = KindMpeg2Video;
    } else {
        return;
    }
    m_cbFormat = pmt->pbFormat ? pmt->cbFormat : 0;
    m_pbFormat = m_cbFormat ? pmt->pbFormat : nullptr;
}

ULONG CVideoFormatInfo::VideoHeaderLength() const {
    switch (m_eKind) {
        case KindVideoInfo:
        case KindMpegVideo:
            return sizeof(VIDEOINFOHEADER);
        case KindVideoInfo2:
        case KindMpeg2Video:
            return sizeof(VIDEOINFOHEADER2);
        default:
            return 0;
    }
}

LONG CVideoFormatInfo::GetBitmapHeader() const {
    ULONG cbHeader = VideoHeaderLength();
    if (!cbHeader || !m_pbFormat || m_cbFormat < cbHeader) return -1;
    return (LONG)(cbHeader - sizeof(BITMAPINFOHEADER));
}

BOOL CVideoFormatInfo::GetBitmapHeaderSize(DWORD* pbiSize) const {
    LONG offset = GetBitmapHeader();
    if (offset < 0) return FALSE;
    return vorn::ReadLE32(m_pbFormat, m_cbFormat, (size_t)offset, pbiSize) ? TRUE : FALSE;
}
