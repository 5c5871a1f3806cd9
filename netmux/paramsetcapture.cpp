#include "netmux/paramsetcapture.h"

#include <cstring>

#include "interfaces/netrecords.h"

namespace {

constexpr BYTE kNalTypeSps = 7;
constexpr BYTE kNalTypePps = 8;
// The largest biSize of a format that already carries extra data: a
// BITMAPINFOHEADER of 40 bytes and up to 1512 bytes after it.
constexpr LONGLONG kMaxBiSizeWithExtra = 40 + 1512;

}  // namespace

BOOL SetUpParameterSetCapture(const AM_MEDIA_TYPE* pmt, CParamSetCapture* pCapture) {
    if (!pCapture) return FALSE;
    pCapture->m_Captured.Empty();
    CVideoFormatInfo info(pmt);
    if (info.m_eKind != CVideoFormatInfo::KindVideoInfo && info.m_eKind != CVideoFormatInfo::KindVideoInfo2) {
        return FALSE;
    }
    pCapture->m_pfnCapture = CaptureParameterSets;
    DWORD biSize = 0;
    if (!info.GetBitmapHeaderSize(&biSize) || (LONGLONG)biSize <= (LONGLONG)sizeof(BITMAPINFOHEADER) ||
        (LONGLONG)biSize > kMaxBiSizeWithExtra) {
        pCapture->m_bEnabled = TRUE;
    }
    return TRUE;
}

BOOL CaptureParameterSetsFromBytes(const BYTE* pb, LONG cb, CBuffer* pCaptured) {
    if (!pb || !pCaptured || cb <= 4) return FALSE;
    BOOL bSps = FALSE, bPps = FALSE;
    LONG regionStart = -1;
    LONG regionEnd = cb;
    // A start code counts only with all three bytes and the NAL header after
    // them inside the sample: i is the first byte of 00 00 01.
    for (LONG i = 0; i + 3 < cb; ++i) {
        if (pb[i] != 0 || pb[i + 1] != 0 || pb[i + 2] != 1) continue;
        BYTE type = pb[i + 3] & 0x1F;
        if (type == kNalTypeSps || type == kNalTypePps) {
            if (type == kNalTypeSps) bSps = TRUE;
            if (type == kNalTypePps) bPps = TRUE;
            if (regionStart < 0) regionStart = i;
        } else if (bSps && bPps) {
            regionEnd = i;
            break;
        }
        i += 2;
    }
    if (!bSps || !bPps || regionStart < 0 || regionEnd <= regionStart) return FALSE;
    return SUCCEEDED(pCaptured->Assign(pb + regionStart, regionEnd - regionStart));
}

BOOL CaptureParameterSets(IMediaSample* pSample, CBuffer* pCaptured) {
    if (!pSample || !pCaptured) return FALSE;
    BYTE* pb = nullptr;
    if (FAILED(pSample->GetPointer(&pb)) || !pb) return FALSE;
    return CaptureParameterSetsFromBytes(pb, pSample->GetActualDataLength(), pCaptured);
}

BOOL BuildFormatWithParameterSets(const CParamSetCapture* pCapture, CVideoFormatInfo* pInfo) {
    if (!pCapture || !pInfo || !pCapture->m_bCaptured.load(std::memory_order_acquire)) return FALSE;
    const LONG cbCaptured = pCapture->m_Captured.m_cbUsed;
    if (cbCaptured <= 0 || !pInfo->m_bH264) return FALSE;
    if (pInfo->m_eKind != CVideoFormatInfo::KindVideoInfo && pInfo->m_eKind != CVideoFormatInfo::KindVideoInfo2) {
        return FALSE;
    }
    const ULONG cbHeader = pInfo->VideoHeaderLength();
    if (!pInfo->m_pbFormat || pInfo->m_cbFormat < cbHeader) return FALSE;
    const ULONGLONG cbBlock = (ULONGLONG)cbHeader + (ULONGLONG)cbCaptured;
    if (cbBlock + StreamDescriptorSize > NetPacketMaxPayload) return FALSE;

    if (!pInfo->m_Built.Reserve((LONG)cbBlock)) return FALSE;
    BYTE* pBlock = pInfo->m_Built.m_pData;
    std::memcpy(pBlock, pInfo->m_pbFormat, cbHeader);
    NetPacketWriteLE32(pBlock + cbHeader - sizeof(BITMAPINFOHEADER),
                       (DWORD)(sizeof(BITMAPINFOHEADER) + (ULONG)cbCaptured));
    std::memcpy(pBlock + cbHeader, pCapture->m_Captured.m_pData, (size_t)cbCaptured);
    pInfo->m_Built.m_cbUsed = (LONG)cbBlock;
    return TRUE;
}
