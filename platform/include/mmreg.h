// Audio format records. WAVEFORMATEX is byte-packed (18 bytes) as in files
// and format blocks; read one from outside with ReadWaveFormatEx.
#pragma once

#include <cstddef>

#include "formatread.h"
#include "wintypes.h"

#define WAVE_FORMAT_UNKNOWN 0x0000
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW 0x0006
#define WAVE_FORMAT_MULAW 0x0007
#define WAVE_FORMAT_MPEG 0x0050
#define WAVE_FORMAT_MPEGLAYER3 0x0055
#define WAVE_FORMAT_DOLBY_AC3_SPDIF 0x0092
#define WAVE_FORMAT_RAW_AAC1 0x00FF
#define WAVE_FORMAT_MPEG_ADTS_AAC 0x1600
#define WAVE_FORMAT_MPEG_LOAS 0x1602
#define WAVE_FORMAT_MPEG_HEAAC 0x1610
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

namespace vorn {

// Field offsets of WAVEFORMATEX in a format block.
inline constexpr size_t kWfxFormatTag = 0;
inline constexpr size_t kWfxChannels = 2;
inline constexpr size_t kWfxSamplesPerSec = 4;
inline constexpr size_t kWfxAvgBytesPerSec = 8;
inline constexpr size_t kWfxBlockAlign = 12;
inline constexpr size_t kWfxBitsPerSample = 14;
inline constexpr size_t kWfxCbSize = 16;

// The fixed 18 bytes of a WAVEFORMATEX at the start of a format block. A
// block of exactly 16 bytes (the older PCMWAVEFORMAT) is accepted with cbSize
// 0. Extra bytes announced by cbSize must lie inside the block; *pcbExtra
// (optional) receives how many there are, the caller reads them at offset 18.
inline bool ReadWaveFormatEx(const BYTE* p, size_t cb, WAVEFORMATEX* out, size_t* pcbExtra = nullptr) {
    if (!p || cb < 16) return false;
    WORD extra = 0;
    if (cb >= sizeof(WAVEFORMATEX)) {
        ReadLE16(p, cb, kWfxCbSize, &extra);
        if (!RecordHas(cb, sizeof(WAVEFORMATEX), extra)) return false;
    }
    ReadLE16(p, cb, kWfxFormatTag, &out->wFormatTag);
    ReadLE16(p, cb, kWfxChannels, &out->nChannels);
    DWORD v;
    ReadLE32(p, cb, kWfxSamplesPerSec, &v);
    out->nSamplesPerSec = v;
    ReadLE32(p, cb, kWfxAvgBytesPerSec, &v);
    out->nAvgBytesPerSec = v;
    ReadLE16(p, cb, kWfxBlockAlign, &out->nBlockAlign);
    ReadLE16(p, cb, kWfxBitsPerSample, &out->wBitsPerSample);
    out->cbSize = extra;
    if (pcbExtra) *pcbExtra = extra;
    return true;
}

}  // namespace vorn
