/*
 * Decodes H.264 into top-down RGB32 pictures for the shared decoder filter. The static helpers
 * read the input's format block for the picture size, the frame time and the parameter sets.
 * SetUpCodec stores the size and frame time that GetOutputType and GetOutputBufferNeeds then
 * announce. DeliverFrame, under the streaming lock, converts each decoded frame with a cached
 * swscale context into one allocator sample of that fixed size, and times frames that carry no
 * timestamp from the end of the previous frame.
 */
#include "platform/media/decoder/videodecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "amvideo.h"
#include "formatread.h"
#include "uuids.h"
#include "vfwmsgs.h"
#include "vornplayback.h"

namespace {

DEFINE_MEDIATYPE_GUID(kSubtypeV264, 0x34363256);  // 'V264'

// Pictures larger than this are refused at connection: a damaged or hostile
// format block must not make the filter ask for huge buffers (three RGB32
// pictures of the largest size take 113 MB). 4K UHD fits.
constexpr LONG kMaxDimension = 4096;
// With 4 bytes per pixel, 4096 × 2304 × 4 = 37,748,736 bytes per picture, which still fits a LONG
// buffer size.
constexpr LONGLONG kMaxPixels = 4096LL * 2304;
// Parameter sets are a few dozen bytes; a longer block is not one.
constexpr size_t kMaxSetupBytes = 64 * 1024;
constexpr REFERENCE_TIME kDefaultFrame = 400000;  // 25 per second
constexpr LONG kOutputBuffers = 3;

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_h264},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_X264},
    {&MEDIATYPE_Video, &kSubtypeV264},
};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {
    {u"In", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", sizeof(kInputTypes) / sizeof(kInputTypes[0]), kInputTypes},
    {u"Out", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"", 1, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_VornVideoDecoder, u"Video Decoder", MERIT_NORMAL, 2, kPins};

// Where the BITMAPINFOHEADER sits in the format block, and how long the
// video header before any setup data is; 0 for a format type not taken.
struct VideoLayout {
    size_t bmi;
    size_t header;
};

VideoLayout LayoutOf(const CMediaType& mt) {
    // These are the offsets of the BITMAPINFOHEADER and the header sizes in VIDEOINFOHEADER,
    // VIDEOINFOHEADER2 and MPEG2VIDEOINFO.
    if (*mt.FormatType() == FORMAT_VideoInfo) return {48, 88};
    if (*mt.FormatType() == FORMAT_VideoInfo2) return {72, 112};
    if (*mt.FormatType() == FORMAT_MPEG2Video) return {72, 132};
    return {0, 0};
}

// The Annex B parameter sets the format block carries; empty when none.
std::basic_string<BYTE> SetupBytes(const CMediaType& mt) {
    const BYTE* p = mt.Format();
    const size_t cb = mt.FormatLength();
    const VideoLayout layout = LayoutOf(mt);
    // An empty result means there is no setup data, and the codec is opened from in-band parameter
    // sets only.
    if (!p || layout.header == 0 || cb < layout.header) return {};
    size_t n = 0;
    if (*mt.FormatType() == FORMAT_MPEG2Video) {
        DWORD cbSequence = 0;
        // Offset 116 is MPEG2VIDEOINFO's cbSequenceHeader, whose bytes start at offset 132.
        if (!vorn::ReadLE32(p, cb, 116, &cbSequence)) return {};
        n = cbSequence;
    } else {
        DWORD biSize = 0;
        // A biSize above the 40 bytes of a BITMAPINFOHEADER counts the bytes appended after it, so
        // a biSize of 72 gives 32 setup bytes.
        if (!vorn::ReadLE32(p, cb, layout.bmi, &biSize) || biSize <= 40) return {};
        n = biSize - 40;
    }
    // The length is capped to the bytes actually present and to kMaxSetupBytes. For example, a
    // 120-byte VideoInfo block with biSize 72 gives min(32, 120 − 88, 65536) = 32 bytes, copied
    // from offset 88.
    n = std::min({n, cb - layout.header, kMaxSetupBytes});
    return std::basic_string<BYTE>(p + layout.header, n);
}

}  // namespace

CUnknown* WINAPI CVideoDecoder::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    // The nothrow new turns an allocation failure into E_OUTOFMEMORY instead of an exception. The
    // constructor reports its own failures through phr.
    CVideoDecoder* p = new (std::nothrow) CVideoDecoder(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}

const AMOVIESETUP_FILTER* CVideoDecoder::SetupData() { return &kSetup; }

LPAMOVIESETUP_FILTER CVideoDecoder::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

CVideoDecoder::CVideoDecoder(LPUNKNOWN pUnk, HRESULT* phr)
    : CDecoderFilter(NAME("Video Decoder"), pUnk, CLSID_VornVideoDecoder, phr),
      m_width(0),
      m_height(0),
      m_rtFrame(kDefaultFrame),
      m_pScaler(nullptr),
      m_rtNext(0) {}

CVideoDecoder::~CVideoDecoder() {
    CAutoLock lock(&m_csReceive);
    sws_freeContext(m_pScaler);
    m_pScaler = nullptr;
}

bool CVideoDecoder::PictureSize(const CMediaType& mt, LONG* pWidth, LONG* pHeight) {
    const VideoLayout layout = LayoutOf(mt);
    DWORD width = 0, height = 0;
    if (layout.header == 0 || !vorn::ReadLE32(mt.Format(), mt.FormatLength(), layout.bmi + 4, &width) ||
        !vorn::ReadLE32(mt.Format(), mt.FormatLength(), layout.bmi + 8, &height))
        return false;
    const LONG w = static_cast<LONG>(width);
    // biHeight's sign gives the row order; H.264 pictures are top-down either way.
    const LONGLONG h = std::llabs(static_cast<LONGLONG>(static_cast<LONG>(height)));
    // A width read above 0x7FFFFFFF becomes negative as a LONG, so it fails the w < 2 test.
    if (w < 2 || h < 2 || w > kMaxDimension || h > kMaxDimension || static_cast<LONGLONG>(w) * h > kMaxPixels)
        return false;
    *pWidth = w;
    *pHeight = static_cast<LONG>(h);
    return true;
}

HRESULT CVideoDecoder::CheckInputType(const CMediaType* pmt) {
    if (*pmt->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID& sub = *pmt->Subtype();
    if (sub != MEDIASUBTYPE_H264 && sub != MEDIASUBTYPE_h264 && sub != MEDIASUBTYPE_X264 && sub != kSubtypeV264)
        return VFW_E_TYPE_NOT_ACCEPTED;
    LONG w = 0, h = 0;
    if (!PictureSize(*pmt, &w, &h)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

int CVideoDecoder::CodecId(const CMediaType& /*input*/) { return AV_CODEC_ID_H264; }

HRESULT CVideoDecoder::SetUpCodec(const CMediaType& input, AVCodecContext* pContext) {
    LONG w = 0, h = 0;
    if (!PictureSize(input, &w, &h)) return VFW_E_TYPE_NOT_ACCEPTED;
    m_width = w;
    m_height = h;
    ULONGLONG avgTime = 0;
    // The frame time is reset first, so a previous connection's rate is never carried into this
    // one.
    m_rtFrame = kDefaultFrame;
    // Offset 40 is AvgTimePerFrame in every accepted header. Values of zero, or of 10 seconds or
    // more, keep the default of 25 per second.
    if (vorn::ReadLE64(input.Format(), input.FormatLength(), 40, &avgTime) && avgTime > 0 && avgTime < 10 * 10000000ULL)
        m_rtFrame = static_cast<REFERENCE_TIME>(avgTime);

    pContext->width = w;
    pContext->height = h;
    const std::basic_string<BYTE> setup = SetupBytes(input);
    HRESULT hr = SetCodecSetupData(pContext, setup.data(), setup.size());
    if (FAILED(hr)) return hr;
    // Pictures are decoded on the streaming thread; frame threads would hold
    // back several pictures and add their delay to a live stream.
    pContext->thread_count = 1;
    return S_OK;
}

HRESULT CVideoDecoder::GetOutputType(CMediaType* pmt) {
    VIDEOINFOHEADER vih = {};
    vih.rcSource = {0, 0, m_width, m_height};
    vih.rcTarget = vih.rcSource;
    vih.AvgTimePerFrame = m_rtFrame;
    const DWORD cbImage = static_cast<DWORD>(m_width) * static_cast<DWORD>(m_height) * 4;
    // This is the bits of one picture per second, capped at 32 bits. For 1920 × 1080 at 25 per
    // second, 8,294,400 × 8 × 25 = 1,658,880,000 fits. For 4096 × 2304 at 60 per second, about 18
    // billion is capped at 0xFFFFFFFF.
    vih.dwBitRate = static_cast<DWORD>(std::min<LONGLONG>(
        static_cast<LONGLONG>(cbImage) * 8 * 10000000 / std::max<REFERENCE_TIME>(m_rtFrame, 1), 0xFFFFFFFFLL));
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = m_width;
    vih.bmiHeader.biHeight = -m_height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 32;
    vih.bmiHeader.biCompression = 0;  // BI_RGB
    vih.bmiHeader.biSizeImage = cbImage;
    return SetUncompressedType(pmt, MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, cbImage, &vih, sizeof(vih));
}

void CVideoDecoder::GetOutputBufferNeeds(LONG* pcBuffers, LONG* pcbBuffer, LONG* pcbLeast) {
    *pcBuffers = kOutputBuffers;
    // One whole picture.
    *pcbBuffer = m_width * m_height * 4;
    *pcbLeast = *pcbBuffer;
}

// Only the fallback time is reset. The scaler stays, because sws_getCachedContext rebuilds it
// whenever the frame's size or format differs.
void CVideoDecoder::ResetStream() { m_rtNext = 0; }

HRESULT CVideoDecoder::DeliverFrame(AVFrame* pFrame) {
    // A frame without a picture is skipped with S_OK so that streaming goes on.
    if (pFrame->width <= 0 || pFrame->height <= 0) return S_OK;
    REFERENCE_TIME tStart = pFrame->best_effort_timestamp;
    // Codec times are in 100 ns units. For example, after a frame that stopped at 1,400,000, an
    // untimed frame runs from 1,400,000 to 1,800,000 when m_rtFrame is 400000.
    if (tStart == AV_NOPTS_VALUE) tStart = m_rtNext;
    const REFERENCE_TIME tStop = tStart + m_rtFrame;
    m_rtNext = tStop;

    m_pScaler =
        sws_getCachedContext(m_pScaler, pFrame->width, pFrame->height, static_cast<AVPixelFormat>(pFrame->format),
                             m_width, m_height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The S_OK return drops only this frame, and the next frame tries to build a context again.
    if (!m_pScaler) return S_OK;  // a pixel format without a conversion: dropped

    IMediaSample* pOut = nullptr;
    HRESULT hr = GetDeliveryBuffer(&pOut);
    // A failure here, such as the allocator being decommitted while stopping, is passed back to
    // Receive.
    if (FAILED(hr)) return hr;
    BYTE* pDst = nullptr;
    const LONG cbImage = m_width * m_height * 4;
    if (FAILED(pOut->GetPointer(&pDst)) || !pDst || pOut->GetSize() < cbImage) {
        pOut->Release();
        return E_UNEXPECTED;
    }
    // RGB32 is one packed BGRA plane. A stride of width × 4 leaves no row padding, so the picture
    // fills exactly cbImage bytes.
    uint8_t* dst[4] = {pDst, nullptr, nullptr, nullptr};
    int dstStride[4] = {m_width * 4, 0, 0, 0};
    sws_scale(m_pScaler, pFrame->data, pFrame->linesize, 0, pFrame->height, dst, dstStride);
    pOut->SetActualDataLength(cbImage);
    REFERENCE_TIME s = tStart, e = tStop;
    pOut->SetTime(&s, &e);
    // Each sample is a whole uncompressed picture, so each one can be shown on its own.
    pOut->SetSyncPoint(TRUE);
    hr = Deliver(pOut);
    pOut->Release();
    // Only samples that downstream accepted are counted.
    if (SUCCEEDED(hr)) CountDelivered();
    return hr;
}
