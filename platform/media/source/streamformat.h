// CStreamFormat: what a pin offers for one stream of a media file. It maps
// the stream's codec parameters to DirectShow media types and estimates the
// size of the largest sample.
//
//   H.264   MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_VideoInfo first and
//           FORMAT_VideoInfo2 second. The samples are an Annex B byte stream
//           with the parameter sets in band, so the BITMAPINFOHEADER carries
//           no codec data (biSize 40): a multiplexer that captures parameter
//           sets from the samples finds them there.
//   AAC     MEDIASUBTYPE_RAW_AAC1 with the AudioSpecificConfig after the
//           WAVEFORMATEX (cbSize = its length); a stream without one (ADTS)
//           is MEDIASUBTYPE_MPEG_ADTS_AAC with the headers left in the frames.
//   MP3     MEDIASUBTYPE_MP3 with the 12 bytes of MPEGLAYER3WAVEFORMAT.
//   PCM     MEDIASUBTYPE_PCM (integer, little-endian) or
//           MEDIASUBTYPE_IEEE_FLOAT, fixed-size samples of one block.
//
// Any other stream is not offered (VFW_E_UNSUPPORTED_STREAM).
#pragma once

#include <vector>

#include "platform/dshow/base/mediatype.h"

struct AVFormatContext;
struct AVStream;

class CStreamFormat {
public:
    enum class Kind { Video, Audio };

    // VFW_E_UNSUPPORTED_STREAM for a stream that gets no pin; *pFormat is
    // then unchanged.
    static HRESULT FromStream(const AVFormatContext* pContext, AVStream* pStream, CStreamFormat* pFormat);

    Kind GetKind() const { return m_kind; }
    int CodecId() const { return m_codecId; }
    // The types in the order the pin proposes them.
    const std::vector<CMediaType>& MediaTypes() const { return m_types; }
    // The buffer size a sample of this stream is expected to fit; larger
    // frames are still delivered whole (the pin grows its buffers).
    LONG BufferSize() const { return m_cbBuffer; }
    // The stream's length in 100 ns units, 0 when unknown.
    REFERENCE_TIME Duration() const { return m_rtDuration; }

private:
    Kind m_kind = Kind::Audio;
    int m_codecId = 0;
    std::vector<CMediaType> m_types;
    LONG m_cbBuffer = 0;
    REFERENCE_TIME m_rtDuration = 0;
};
