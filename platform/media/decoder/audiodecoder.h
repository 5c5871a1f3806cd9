// CAudioDecoder ("Audio Decoder"): AAC, MP3 and PCM to 16-bit PCM.
//
// Input: MEDIATYPE_Audio with FORMAT_WaveFormatEx and one of
//   MEDIASUBTYPE_RAW_AAC1      the AudioSpecificConfig after the WAVEFORMATEX
//                              (cbSize bytes), one raw frame per sample;
//   MEDIASUBTYPE_MPEG_ADTS_AAC ADTS frames, headers in band;
//   MEDIASUBTYPE_MP3           MPEG audio layer III frames;
//   MEDIASUBTYPE_PCM           8-bit unsigned, 16, 24 or 32-bit signed;
//   MEDIASUBTYPE_IEEE_FLOAT    32 or 64-bit float.
//
// Output: MEDIASUBTYPE_PCM, 16-bit interleaved, at the input's sample rate,
// mono for a mono input and stereo for every other, resampled and remixed
// with libswresample from whatever the codec gives. A decoded frame larger
// than one output buffer (200 ms) is split over several samples.
#pragma once

#include "platform/media/decoder/decoderfilter.h"

struct SwrContext;

class CAudioDecoder : public CDecoderFilter {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    CAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr);
    ~CAudioDecoder() override;

    LPAMOVIESETUP_FILTER GetSetupData() override;

protected:
    HRESULT CheckInputType(const CMediaType* pmt) override;
    int CodecId(const CMediaType& input) override;
    HRESULT SetUpCodec(const CMediaType& input, AVCodecContext* pContext) override;
    HRESULT GetOutputType(CMediaType* pmt) override;
    void GetOutputBufferNeeds(LONG* pcBuffers, LONG* pcbBuffer, LONG* pcbLeast) override;
    HRESULT DeliverFrame(AVFrame* pFrame) VORN_REQUIRES(m_csReceive) override;
    void ResetStream() VORN_REQUIRES(m_csReceive) override;

private:
    // Output format, fixed while the input connects.
    int m_rate;
    int m_channels;
    LONG m_cbBuffer;
    // Streaming state, under m_csReceive: the resampler and the input format
    // it was made for, and the start of the next output sample.
    SwrContext* m_pResampler VORN_GUARDED_BY(m_csReceive);
    int m_inFormat VORN_GUARDED_BY(m_csReceive);
    int m_inRate VORN_GUARDED_BY(m_csReceive);
    int m_inChannels VORN_GUARDED_BY(m_csReceive);
    uint64_t m_inLayoutMask VORN_GUARDED_BY(m_csReceive);
    REFERENCE_TIME m_rtNext VORN_GUARDED_BY(m_csReceive);
    bool m_bTimeKnown VORN_GUARDED_BY(m_csReceive);
};
