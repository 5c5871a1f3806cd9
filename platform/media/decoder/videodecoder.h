// CVideoDecoder ("Video Decoder"): H.264 to RGB32 pictures.
//
// Input: MEDIATYPE_Video with an H.264 FOURCC subtype (H264, h264, X264,
// V264) as an Annex B byte stream, with FORMAT_VideoInfo, FORMAT_VideoInfo2
// or FORMAT_MPEG2Video. Parameter sets that follow the video header (the
// bytes after the BITMAPINFOHEADER, or MPEG2VIDEOINFO's sequence header) set
// up the codec; parameter sets in band are taken as they come.
//
// Output: MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, of the
// input's picture size, top-down (negative biHeight), one picture per
// sample, every sample a sync point. A picture of another size is scaled to
// the announced one.
#pragma once

#include "platform/media/decoder/decoderfilter.h"

struct SwsContext;

class CVideoDecoder : public CDecoderFilter {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    CVideoDecoder(LPUNKNOWN pUnk, HRESULT* phr);
    ~CVideoDecoder() override;

    LPAMOVIESETUP_FILTER GetSetupData() override;

    // The picture size an input type announces; false when it announces
    // none that can be decoded (missing or out of range).
    static bool PictureSize(const CMediaType& mt, LONG* pWidth, LONG* pHeight);

protected:
    HRESULT CheckInputType(const CMediaType* pmt) override;
    int CodecId(const CMediaType& input) override;
    HRESULT SetUpCodec(const CMediaType& input, AVCodecContext* pContext) override;
    HRESULT GetOutputType(CMediaType* pmt) override;
    void GetOutputBufferNeeds(LONG* pcBuffers, LONG* pcbBuffer, LONG* pcbLeast) override;
    HRESULT DeliverFrame(AVFrame* pFrame) VORN_REQUIRES(m_csReceive) override;
    void ResetStream() VORN_REQUIRES(m_csReceive) override;

private:
    LONG m_width;
    LONG m_height;
    REFERENCE_TIME m_rtFrame;  // the input's AvgTimePerFrame, or 25 per second
    // Streaming state, under m_csReceive.
    SwsContext* m_pScaler VORN_GUARDED_BY(m_csReceive);
    REFERENCE_TIME m_rtNext VORN_GUARDED_BY(m_csReceive);  // start of the next picture when one carries no time
};
