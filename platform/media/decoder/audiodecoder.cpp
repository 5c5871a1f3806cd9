/*
 * Maps an audio input type to an FFmpeg decoder, configures the codec and a fixed 16-bit output
 * format, and turns each decoded frame into one or more output samples. CDecoderFilter calls
 * CheckInputType and CodecId while connecting, SetUpCodec while opening the codec, GetOutputType
 * and GetOutputBufferNeeds when the output pin negotiates, and DeliverFrame under m_csReceive for
 * each decoded frame. ReadWaveFormat parses the WAVEFORMATEX bytes little-endian with bounds
 * checks, so the same validation runs at every one of these steps. DeliverFrame keeps a resampler
 * built for the last input format and rebuilds it when that format changes; ResetStream drops it
 * on open, close and flush.
 */
#include "platform/media/decoder/audiodecoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "formatread.h"
#include "mmreg.h"
#include "uuids.h"
#include "vfwmsgs.h"
#include "vornplayback.h"

namespace {

// ReadWaveFormat refuses anything outside these limits, so later code always sees 1 to 8 channels
// and a rate of at least 1000 Hz, which keeps the divisions by m_rate well defined.
constexpr DWORD kMinRate = 1000;
constexpr DWORD kMaxRate = 384000;
constexpr WORD kMaxChannels = 8;
// An AudioSpecificConfig is a handful of bytes.
constexpr size_t kMaxConfigBytes = 1024;
// One output sample holds up to a fifth of a second.
constexpr int kBufferDivisor = 5;
// This is a minimum: SetOutputBuffers keeps the larger of this count and the one downstream asks
// for.
constexpr LONG kOutputBuffers = 8;

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},   {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG_ADTS_AAC},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},        {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_IEEE_FLOAT},
};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// Registration data. The third field is the output flag: the input pin lists every accepted
// subtype, and the output pin lists only PCM.
const AMOVIESETUP_PIN kPins[] = {
    {u"In", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", sizeof(kInputTypes) / sizeof(kInputTypes[0]), kInputTypes},
    {u"Out", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"", 1, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_VornAudioDecoder, u"Audio Decoder", MERIT_NORMAL, 2, kPins};

// The WAVEFORMATEX fields this filter reads, at byte offsets 0, 2, 4, 12, 14 and 16;
// nAvgBytesPerSec at offset 8 is not read.
struct WaveFormat {
    WORD tag = 0;
    WORD channels = 0;
    DWORD rate = 0;
    WORD blockAlign = 0;
    WORD bits = 0;
    WORD cbExtra = 0;
};

bool ReadWaveFormat(const CMediaType& mt, WaveFormat* pwf) {
    if (*mt.FormatType() != FORMAT_WaveFormatEx) return false;
    const BYTE* p = mt.Format();
    const size_t cb = mt.FormatLength();
    WaveFormat wf;
    if (!vorn::ReadLE16(p, cb, 0, &wf.tag) || !vorn::ReadLE16(p, cb, 2, &wf.channels) ||
        !vorn::ReadLE32(p, cb, 4, &wf.rate) || !vorn::ReadLE16(p, cb, 12, &wf.blockAlign) ||
        !vorn::ReadLE16(p, cb, 14, &wf.bits))
        return false;
    // A bare WAVEFORMAT (16 bytes, PCM only) has no cbSize.
    if (!vorn::ReadLE16(p, cb, 16, &wf.cbExtra)) wf.cbExtra = 0;
    // cbExtra is clamped to the bytes actually present after the 18-byte header, so SetUpCodec can
    // never copy past the format block. For example, a 20-byte block that claims cbSize 5 gives
    // cbExtra 2.
    wf.cbExtra = static_cast<WORD>(std::min<size_t>(wf.cbExtra, cb > 18 ? cb - 18 : 0));
    if (wf.channels < 1 || wf.channels > kMaxChannels || wf.rate < kMinRate || wf.rate > kMaxRate) return false;
    *pwf = wf;
    return true;
}

// The PCM codec for a PCM or float input, AV_CODEC_ID_NONE for a layout
// that is none of those taken.
AVCodecID PcmCodec(const GUID& subtype, const WaveFormat& wf) {
    // blockAlign must be exactly one frame of whole bytes per channel: stereo 24-bit needs 6. A
    // 20-bit depth rounds up to 3 bytes here but is then rejected by the switch.
    if (wf.blockAlign == 0 || wf.bits == 0 || wf.blockAlign != wf.channels * ((wf.bits + 7) / 8))
        return AV_CODEC_ID_NONE;
    if (subtype == MEDIASUBTYPE_PCM) {
        switch (wf.bits) {
            case 8:
                return AV_CODEC_ID_PCM_U8;
            case 16:
                return AV_CODEC_ID_PCM_S16LE;
            case 24:
                return AV_CODEC_ID_PCM_S24LE;
            case 32:
                return AV_CODEC_ID_PCM_S32LE;
            default:
                return AV_CODEC_ID_NONE;
        }
    }
    if (subtype == MEDIASUBTYPE_IEEE_FLOAT) {
        if (wf.bits == 32) return AV_CODEC_ID_PCM_F32LE;
        if (wf.bits == 64) return AV_CODEC_ID_PCM_F64LE;
    }
    return AV_CODEC_ID_NONE;
}

AVCodecID CodecFor(const CMediaType& mt) {
    WaveFormat wf;
    if (*mt.Type() != MEDIATYPE_Audio || !ReadWaveFormat(mt, &wf)) return AV_CODEC_ID_NONE;
    const GUID& sub = *mt.Subtype();
    // Raw AAC has no in-band headers, so it is accepted only when an AudioSpecificConfig follows
    // the header; ADTS carries its own configuration in every frame.
    if (sub == MEDIASUBTYPE_RAW_AAC1) return wf.cbExtra > 0 ? AV_CODEC_ID_AAC : AV_CODEC_ID_NONE;
    if (sub == MEDIASUBTYPE_MPEG_ADTS_AAC) return AV_CODEC_ID_AAC;
    if (sub == MEDIASUBTYPE_MP3) return AV_CODEC_ID_MP3;
    return PcmCodec(sub, wf);
}

}  // namespace

CUnknown* WINAPI CAudioDecoder::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    // The nothrow form lets out-of-memory be reported through phr instead of an exception; the
    // constructor may also set *phr to a failure, which the caller must check.
    CAudioDecoder* p = new (std::nothrow) CAudioDecoder(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}

const AMOVIESETUP_FILTER* CAudioDecoder::SetupData() { return &kSetup; }

LPAMOVIESETUP_FILTER CAudioDecoder::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

CAudioDecoder::CAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr)
    : CDecoderFilter(NAME("Audio Decoder"), pUnk, CLSID_VornAudioDecoder, phr),
      m_rate(0),
      m_channels(0),
      m_cbBuffer(0),
      m_pResampler(nullptr),
      m_inFormat(-1),
      m_inRate(0),
      m_inChannels(0),
      m_inLayoutMask(0),
      m_rtNext(0),
      m_bTimeKnown(false) {}

// The base destructor's CloseCodec runs after this class's part is destroyed, so its ResetStream
// call cannot reach this override. The resampler is therefore freed here, under the lock that
// ResetStream requires.
CAudioDecoder::~CAudioDecoder() {
    CAutoLock lock(&m_csReceive);
    swr_free(&m_pResampler);
}

HRESULT CAudioDecoder::CheckInputType(const CMediaType* pmt) {
    // This uses the same test as CodecId, so every type accepted here maps to a codec id.
    return CodecFor(*pmt) == AV_CODEC_ID_NONE ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
}

int CAudioDecoder::CodecId(const CMediaType& input) { return CodecFor(input); }

HRESULT CAudioDecoder::SetUpCodec(const CMediaType& input, AVCodecContext* pContext) {
    WaveFormat wf;
    if (!ReadWaveFormat(input, &wf)) return VFW_E_TYPE_NOT_ACCEPTED;
    m_rate = static_cast<int>(wf.rate);
    // Any input that is not mono is remixed to stereo by the resampler in DeliverFrame.
    m_channels = wf.channels == 1 ? 1 : 2;
    // One buffer holds a fifth of a second of 16-bit frames, and at least 1024 frames. At 44100 Hz
    // stereo that is 8820 × 2 × 2 = 35280 bytes; at 4000 Hz mono the floor gives 1024 × 1 × 2 =
    // 2048 bytes.
    m_cbBuffer = static_cast<LONG>(std::max(m_rate / kBufferDivisor, 1024) * m_channels * 2);

    pContext->sample_rate = static_cast<int>(wf.rate);
    // The codec gets the input's channel count with the default layout for that count.
    av_channel_layout_default(&pContext->ch_layout, wf.channels);
    pContext->block_align = wf.blockAlign;
    pContext->bits_per_coded_sample = wf.bits;
    // Only raw AAC gets setup data: the bytes after the 18-byte header, already bounded by the
    // format length and capped at kMaxConfigBytes. For other subtypes the count is 0, so
    // SetCodecSetupData reads nothing past the format.
    const size_t cbConfig =
        *input.Subtype() == MEDIASUBTYPE_RAW_AAC1 ? std::min<size_t>(wf.cbExtra, kMaxConfigBytes) : 0;
    return SetCodecSetupData(pContext, input.Format() + 18, cbConfig);
}

HRESULT CAudioDecoder::GetOutputType(CMediaType* pmt) {
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = static_cast<WORD>(m_channels);
    wfx.nSamplesPerSec = static_cast<DWORD>(m_rate);
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = static_cast<WORD>(m_channels * 2);
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
    wfx.cbSize = 0;
    // The sample size is one frame (nBlockAlign), for example 4 bytes for stereo.
    return SetUncompressedType(pmt, MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, wfx.nBlockAlign, &wfx,
                               sizeof(wfx));
}

void CAudioDecoder::GetOutputBufferNeeds(LONG* pcBuffers, LONG* pcbBuffer, LONG* pcbLeast) {
    *pcBuffers = kOutputBuffers;
    *pcbBuffer = m_cbBuffer;
    // One sample frame.
    *pcbLeast = m_channels * 2;
}

// After a reset, the next frame builds a fresh resampler, and output samples carry no times until
// a frame arrives with a timestamp.
void CAudioDecoder::ResetStream() {
    swr_free(&m_pResampler);
    m_inFormat = -1;
    m_rtNext = 0;
    m_bTimeKnown = false;
}

HRESULT CAudioDecoder::DeliverFrame(AVFrame* pFrame) {
    // Empty or malformed frames are skipped rather than reported as errors, so decoding goes on.
    if (pFrame->nb_samples <= 0 || pFrame->sample_rate <= 0 || pFrame->ch_layout.nb_channels <= 0) return S_OK;
    AVChannelLayout inLayout = {};
    // An unspecified order gives only a channel count; the default layout for that count tells the
    // resampler how to mix.
    if (pFrame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&inLayout, pFrame->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&inLayout, &pFrame->ch_layout) < 0) {
        return S_OK;
    }
    // Only a native-order layout has a bit mask; every other order is compared by channel count
    // alone.
    const uint64_t inMask = inLayout.order == AV_CHANNEL_ORDER_NATIVE ? inLayout.u.mask : 0;
    // The resampler is rebuilt only when the frame's sample format, rate, channel count or mask
    // differs from the one it was made for.
    if (!m_pResampler || pFrame->format != m_inFormat || pFrame->sample_rate != m_inRate ||
        inLayout.nb_channels != m_inChannels || inMask != m_inLayoutMask) {
        swr_free(&m_pResampler);
        AVChannelLayout outLayout = {};
        av_channel_layout_default(&outLayout, m_channels);
        if (swr_alloc_set_opts2(&m_pResampler, &outLayout, AV_SAMPLE_FMT_S16, m_rate, &inLayout,
                                static_cast<AVSampleFormat>(pFrame->format), pFrame->sample_rate, 0, nullptr) < 0 ||
            swr_init(m_pResampler) < 0) {
            // With m_pResampler null, the next frame tries to build a resampler again.
            swr_free(&m_pResampler);
            av_channel_layout_uninit(&inLayout);
            return S_OK;  // a format without a conversion: dropped
        }
        m_inFormat = pFrame->format;
        m_inRate = pFrame->sample_rate;
        m_inChannels = inLayout.nb_channels;
        m_inLayoutMask = inMask;
    }
    av_channel_layout_uninit(&inLayout);

    // swr_get_out_samples bounds the output for this input plus whatever the resampler still
    // holds, so a single swr_convert call fits in pcm, which is interleaved as frames ×
    // m_channels.
    const int capacity = swr_get_out_samples(m_pResampler, pFrame->nb_samples);
    if (capacity <= 0) return S_OK;
    std::vector<int16_t> pcm(static_cast<size_t>(capacity) * m_channels);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
    // extended_data points at the sample data for both planar and packed formats.
    const int produced = swr_convert(m_pResampler, out, capacity, const_cast<const uint8_t**>(pFrame->extended_data),
                                     pFrame->nb_samples);
    if (produced <= 0) return S_OK;

    // The frame's own time where it has one; between timed frames the
    // running count carries on, so PCM split across samples stays gapless.
    if (pFrame->best_effort_timestamp != AV_NOPTS_VALUE) {
        m_rtNext = pFrame->best_effort_timestamp;
        m_bTimeKnown = true;
    }
    const LONG cbFrame = m_channels * 2;
    size_t done = 0;
    // Each pass fills one delivery buffer with whole frames. With 35280-byte buffers at stereo
    // (8820 frames) and 20000 produced frames, three samples carry 8820, 8820 and 2360 frames.
    while (done < static_cast<size_t>(produced)) {
        IMediaSample* pOut = nullptr;
        HRESULT hr = GetDeliveryBuffer(&pOut);
        if (FAILED(hr)) return hr;
        BYTE* pDst = nullptr;
        const LONG room = pOut->GetSize() / cbFrame;
        if (FAILED(pOut->GetPointer(&pDst)) || !pDst || room <= 0) {
            pOut->Release();
            return E_UNEXPECTED;
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(room), static_cast<size_t>(produced) - done);
        std::memcpy(pDst, pcm.data() + done * m_channels, n * cbFrame);
        pOut->SetActualDataLength(static_cast<LONG>(n * cbFrame));
        REFERENCE_TIME tStart = m_rtNext;
        // n frames last n / m_rate seconds, which is n × kTimeBaseDen / m_rate in the clock that
        // packet times use (the codec's pkt_timebase is 1/kTimeBaseDen).
        REFERENCE_TIME tStop = tStart + static_cast<REFERENCE_TIME>(n) * kTimeBaseDen / m_rate;
        // Samples go out without times until a timed frame arrives, but m_rtNext still advances.
        if (m_bTimeKnown) pOut->SetTime(&tStart, &tStop);
        pOut->SetSyncPoint(TRUE);
        m_rtNext = tStop;
        hr = Deliver(pOut);
        pOut->Release();
        // S_FALSE from downstream also stops delivery, and is passed back to Decode.
        if (hr != S_OK) return hr;
        done += n;
    }
    // This runs once per decoded frame, however many samples the frame was split into.
    CountDelivered();
    return S_OK;
}
