/*
 * Turns one demuxed stream into the media types its pin offers and a buffer size. FromStream
 * rejects attached pictures, sends H.264 video to DescribeH264 (a VIDEOINFOHEADER type, then a
 * VIDEOINFOHEADER2 type with the picture aspect ratio) and audio to DescribeAudio (AAC, MP3,
 * little-endian PCM and float), and reports every other stream as unsupported. Both describers
 * take the bit rate from the stream, from its index over its duration, or from the whole file.
 * Each also returns a guess of the largest packet, which FromStream rounds up to a multiple of
 * 4096 bytes.
 */
#include "platform/media/source/streamformat.h"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include "amvideo.h"
#include "mmreg.h"
#include "uuids.h"
#include "vfwmsgs.h"

namespace {

constexpr LONG kBufferGranule = 4096;
// Without an index the largest H.264 frame is guessed from the picture
// size; these bound the guess, not the frames (a larger one grows the pin's
// buffers).
constexpr LONGLONG kMinVideoGuess = 256 * 1024;
constexpr LONGLONG kMaxVideoGuess = 16 * 1024 * 1024;
constexpr LONGLONG kAudioGuess = 64 * 1024;
// An AudioSpecificConfig is a handful of bytes; a longer block is not one.
constexpr int kMaxAudioConfig = 1024;

// MPEGLAYER3WAVEFORMAT after its WAVEFORMATEX.
constexpr WORD kMp3ExtraSize = 12;
constexpr WORD kMpegLayer3IdMpeg = 1;
constexpr DWORD kMpegLayer3FlagPaddingIso = 0;
constexpr WORD kMp3CodecDelay = 1393;

// Largest entry and sum of entry sizes over the stream's index. Both stay 0 when the index is
// empty.
struct IndexStats {
    LONGLONG maxSize = 0;
    LONGLONG totalBytes = 0;
};

// The demuxer's index lists every frame for indexed containers (MP4,
// Matroska with cues); for others it is empty or partial.
IndexStats ScanIndex(AVStream* st) {
    IndexStats stats;
    int n = avformat_index_get_entries_count(st);
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        // A null entry ends the scan early; the totals cover only the entries before it.
        if (!e) break;
        stats.maxSize = std::max<LONGLONG>(stats.maxSize, e->size);
        stats.totalBytes += e->size;
    }
    return stats;
}

REFERENCE_TIME StreamDuration(const AVFormatContext* ctx, const AVStream* st) {
    if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        return av_rescale_q(st->duration, st->time_base, AVRational{1, 10000000});
    // The file duration is in AV_TIME_BASE units (microseconds), so 5,000,000 becomes 50,000,000.
    if (ctx->duration > 0) return av_rescale(ctx->duration, 10000000, AV_TIME_BASE);
    return 0;
}

// Bits per second: the stream's own figure, else its index over its
// duration, else the whole file's.
LONGLONG BitRate(const AVFormatContext* ctx, const AVStream* st, const IndexStats& index, REFERENCE_TIME duration) {
    if (st->codecpar->bit_rate > 0) return st->codecpar->bit_rate;
    // Example: an index of 1,250,000 bytes over 100,000,000 units (10 s) is 10,000,000 bits × 10^7
    // / 10^8 = 1,000,000 bit/s.
    if (index.totalBytes > 0 && duration > 0) return av_rescale(index.totalBytes * 8, 10000000, duration);
    return ctx->bit_rate > 0 ? ctx->bit_rate : 0;
}

DWORD ClampDword(LONGLONG v) {
    // Negative figures become 0 and figures beyond 32 bits become the DWORD maximum.
    return static_cast<DWORD>(std::clamp<LONGLONG>(v, 0, std::numeric_limits<DWORD>::max()));
}

LONG RoundBuffer(LONGLONG cb) {
    // Rounds up to the granule, treating 0 as 1: 0 gives 4096 and 5000 gives 8192. The result is
    // capped at half the LONG range.
    LONGLONG rounded = (std::max<LONGLONG>(cb, 1) + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
    return static_cast<LONG>(std::min<LONGLONG>(rounded, std::numeric_limits<LONG>::max() / 2));
}

void PutLE16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutLE32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

HRESULT SetWaveFormat(CMediaType* pmt, const WAVEFORMATEX& wfx, const BYTE* extra, WORD cbExtra) {
    BYTE* p = pmt->AllocFormatBuffer(sizeof(WAVEFORMATEX) + cbExtra);
    if (!p) return E_OUTOFMEMORY;
    WAVEFORMATEX head = wfx;
    // cbSize always follows the bytes actually appended, whatever wfx held.
    head.cbSize = cbExtra;
    std::memcpy(p, &head, sizeof(head));
    if (cbExtra) std::memcpy(p + sizeof(head), extra, cbExtra);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return S_OK;
}

HRESULT DescribeH264(const AVFormatContext* ctx, AVStream* st, const IndexStats& index, REFERENCE_TIME duration,
                     std::vector<CMediaType>* pTypes, LONGLONG* pcbGuess) {
    const AVCodecParameters* par = st->codecpar;
    const LONG width = std::max(par->width, 0);
    const LONG height = std::max(par->height, 0);

    REFERENCE_TIME avgTimePerFrame = 0;
    // avg_frame_rate is used when valid, otherwise r_frame_rate. At 30000/1001, av_rescale rounds
    // 10^7 × 1001 / 30000 to 333,667.
    AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) avgTimePerFrame = av_rescale(10000000, rate.den, rate.num);

    BITMAPINFOHEADER bmi = {};
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    bmi.biHeight = height;
    bmi.biPlanes = 1;
    bmi.biBitCount = 24;
    bmi.biCompression = MAKEFOURCC('H', '2', '6', '4');

    const RECT rc = {0, 0, width, height};
    const DWORD bitRate = ClampDword(BitRate(ctx, st, index, duration));

    VIDEOINFOHEADER vih = {};
    vih.rcSource = rc;
    vih.rcTarget = rc;
    vih.dwBitRate = bitRate;
    vih.AvgTimePerFrame = avgTimePerFrame;
    vih.bmiHeader = bmi;

    VIDEOINFOHEADER2 vih2 = {};
    vih2.rcSource = rc;
    vih2.rcTarget = rc;
    vih2.dwBitRate = bitRate;
    vih2.AvgTimePerFrame = avgTimePerFrame;
    vih2.bmiHeader = bmi;
    AVRational sar = par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0 ? par->sample_aspect_ratio
                                                                                          : AVRational{1, 1};
    if (width > 0 && height > 0) {
        // An inexact reduction still gives the nearest ratio in range.
        int darX = 0, darY = 0;
        // Display ratio is width·sarNum : height·sarDen. A 1440×1080 picture with SAR 4/3 gives
        // 5760:3240, which reduces to 16:9.
        av_reduce(&darX, &darY, static_cast<int64_t>(width) * sar.num, static_cast<int64_t>(height) * sar.den,
                  std::numeric_limits<int>::max());
        vih2.dwPictAspectRatioX = static_cast<DWORD>(darX);
        vih2.dwPictAspectRatioY = static_cast<DWORD>(darY);
    }

    // Two types with the same subtype are produced, VIDEOINFOHEADER first, then VIDEOINFOHEADER2,
    // which alone carries the aspect ratio.
    for (int i = 0; i < 2; ++i) {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_H264);
        mt.SetVariableSize();
        mt.SetTemporalCompression(TRUE);
        BOOL ok = i == 0 ? mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih))
                         : mt.SetFormat(reinterpret_cast<const BYTE*>(&vih2), sizeof(vih2));
        if (!ok) return E_OUTOFMEMORY;
        mt.SetFormatType(i == 0 ? &FORMAT_VideoInfo : &FORMAT_VideoInfo2);
        pTypes->push_back(mt);
    }

    // The Annex B conversion puts the parameter sets in front of key
    // frames and may lengthen short NAL length prefixes into start codes.
    LONGLONG guess = index.maxSize;
    if (guess == 0) {
        // With no index the guess is 1.5 bytes per pixel within the bounds: 1920×1080 gives
        // 3,110,400.
        guess = std::clamp<LONGLONG>(static_cast<LONGLONG>(width) * height * 3 / 2, kMinVideoGuess, kMaxVideoGuess);
    }
    *pcbGuess = guess + guess / 16 + 2LL * std::max(par->extradata_size, 0) + 1024;
    return S_OK;
}

HRESULT DescribeAudio(const AVFormatContext* ctx, AVStream* st, const IndexStats& index, REFERENCE_TIME duration,
                      std::vector<CMediaType>* pTypes, LONGLONG* pcbGuess) {
    const AVCodecParameters* par = st->codecpar;
    const int channels = par->ch_layout.nb_channels;
    // The channel count must fit nChannels, a WORD, and a rate must be known.
    if (channels < 1 || channels > 0xFFFF || par->sample_rate <= 0) return VFW_E_UNSUPPORTED_STREAM;

    WAVEFORMATEX wfx = {};
    wfx.nChannels = static_cast<WORD>(channels);
    wfx.nSamplesPerSec = static_cast<DWORD>(par->sample_rate);
    // Compressed audio gets nAvgBytesPerSec from the bit rate and a block alignment of 1. The PCM
    // case overwrites both with exact values.
    wfx.nAvgBytesPerSec = ClampDword(BitRate(ctx, st, index, duration) / 8);
    wfx.nBlockAlign = 1;

    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetVariableSize();
    mt.SetTemporalCompression(FALSE);
    HRESULT hr = S_OK;
    LONGLONG guess = index.maxSize > 0 ? index.maxSize : kAudioGuess;

    switch (par->codec_id) {
        case AV_CODEC_ID_AAC:
            wfx.wBitsPerSample = 16;
            // AAC with extradata is raw AAC, and the config block follows the WAVEFORMATEX.
            // Without extradata the stream is described as ADTS.
            if (par->extradata_size > 0) {
                // This bound also keeps the WORD cast of the size below exact.
                if (par->extradata_size > kMaxAudioConfig) return VFW_E_UNSUPPORTED_STREAM;
                wfx.wFormatTag = WAVE_FORMAT_RAW_AAC1;
                mt.SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
                hr = SetWaveFormat(&mt, wfx, par->extradata, static_cast<WORD>(par->extradata_size));
            } else {
                wfx.wFormatTag = WAVE_FORMAT_MPEG_ADTS_AAC;
                mt.SetSubtype(&MEDIASUBTYPE_MPEG_ADTS_AAC);
                hr = SetWaveFormat(&mt, wfx, nullptr, 0);
            }
            break;
        case AV_CODEC_ID_MP3: {
            wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
            mt.SetSubtype(&MEDIASUBTYPE_MP3);
            // MPEG-1 frames hold 1152 samples, MPEG-2 and 2.5 frames 576.
            const LONGLONG perFrame = par->sample_rate >= 32000 ? 144 : 72;
            // Written byte by byte in little-endian order: wID, fdwFlags, nBlockSize,
            // nFramesPerBlock, nCodecDelay, matching the MPEGLAYER3WAVEFORMAT layout without
            // relying on struct packing.
            BYTE extra[kMp3ExtraSize];
            PutLE16(extra + 0, kMpegLayer3IdMpeg);
            PutLE32(extra + 2, kMpegLayer3FlagPaddingIso);
            PutLE16(extra + 6, static_cast<WORD>(std::min<LONGLONG>(
                                   perFrame * std::max<LONGLONG>(par->bit_rate, 0) / par->sample_rate, 0xFFFF)));
            PutLE16(extra + 8, 1);
            PutLE16(extra + 10, kMp3CodecDelay);
            hr = SetWaveFormat(&mt, wfx, extra, kMp3ExtraSize);
            break;
        }
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE: {
            const bool isFloat = par->codec_id == AV_CODEC_ID_PCM_F32LE || par->codec_id == AV_CODEC_ID_PCM_F64LE;
            const LONGLONG bits = av_get_bits_per_sample(par->codec_id);
            // Example: S24LE stereo at 48 kHz gives 24 / 8 × 2 = 6 bytes per block and 288,000
            // bytes/s. Both must fit their WAVEFORMATEX fields.
            const LONGLONG blockAlign = bits / 8 * channels;
            const LONGLONG bytesPerSec = blockAlign * par->sample_rate;
            if (blockAlign <= 0 || blockAlign > 0xFFFF || bytesPerSec > std::numeric_limits<DWORD>::max())
                return VFW_E_UNSUPPORTED_STREAM;
            wfx.wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
            wfx.wBitsPerSample = static_cast<WORD>(bits);
            wfx.nBlockAlign = static_cast<WORD>(blockAlign);
            wfx.nAvgBytesPerSec = static_cast<DWORD>(bytesPerSec);
            mt.SetSubtype(isFloat ? &MEDIASUBTYPE_IEEE_FLOAT : &MEDIASUBTYPE_PCM);
            // PCM samples have a fixed size of one block, unlike the variable-size compressed
            // types.
            mt.SetSampleSize(static_cast<ULONG>(blockAlign));
            hr = SetWaveFormat(&mt, wfx, nullptr, 0);
            break;
        }
        default:
            return VFW_E_UNSUPPORTED_STREAM;
    }
    if (FAILED(hr)) return hr;
    pTypes->push_back(mt);
    *pcbGuess = guess;
    return S_OK;
}

}  // namespace

HRESULT CStreamFormat::FromStream(const AVFormatContext* pContext, AVStream* pStream, CStreamFormat* pFormat) {
    if (!pContext || !pStream || !pFormat) return E_POINTER;
    const AVCodecParameters* par = pStream->codecpar;
    // Cover art of an audio file is a one-picture video stream.
    if (pStream->disposition & AV_DISPOSITION_ATTACHED_PIC) return VFW_E_UNSUPPORTED_STREAM;

    CStreamFormat format;
    format.m_codecId = par->codec_id;
    format.m_rtDuration = StreamDuration(pContext, pStream);
    const IndexStats index = ScanIndex(pStream);
    LONGLONG cbGuess = 0;
    HRESULT hr;
    // H.264 is the only video codec described. Other video, subtitle and data streams are
    // unsupported.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264) {
        format.m_kind = Kind::Video;
        hr = DescribeH264(pContext, pStream, index, format.m_rtDuration, &format.m_types, &cbGuess);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        format.m_kind = Kind::Audio;
        hr = DescribeAudio(pContext, pStream, index, format.m_rtDuration, &format.m_types, &cbGuess);
    } else {
        hr = VFW_E_UNSUPPORTED_STREAM;
    }
    if (FAILED(hr)) return hr;
    format.m_cbBuffer = RoundBuffer(cbGuess);
    *pFormat = std::move(format);
    return S_OK;
}
