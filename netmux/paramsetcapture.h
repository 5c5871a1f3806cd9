// H.264 parameter-set capture: an encoder that connects with a video format
// without codec setup data repeats its SPS and PPS in the byte stream. The
// input pin copies them out of the first sample that holds both, and the
// stream descriptors written afterwards carry them after the
// BITMAPINFOHEADER, so that a receiver joining later can build its decoder
// from the descriptor alone.
//
// The record lives with its input pin's media type and survives Stop and
// Pause: parameter sets captured in one run serve the next. It is written on
// the input's streaming thread only until m_bCaptured is set, and read by the
// multiplexer's worker only after that, so it needs no lock of its own.
#pragma once

#include <atomic>

#include "filtercommon/buffer.h"
#include "streams.h"
#include "netmux/videoformatinfo.h"

typedef BOOL (*PFN_CAPTURE_PARAMETER_SETS)(IMediaSample* pSample, CBuffer* pCaptured);

class CParamSetCapture {
public:
    CParamSetCapture() : m_bEnabled(FALSE), m_bCaptured(FALSE), m_pfnCapture(nullptr) {}
    CParamSetCapture(const CParamSetCapture&) = delete;
    CParamSetCapture& operator=(const CParamSetCapture&) = delete;

    BOOL m_bEnabled;
    // Published with release order after m_Captured is filled, so that the
    // worker that sees it set also sees the bytes.
    std::atomic<BOOL> m_bCaptured;
    // An Annex B excerpt with its start codes.
    CBuffer m_Captured;
    PFN_CAPTURE_PARAMETER_SETS m_pfnCapture;
};

// Prepares a fresh record for a qualifying type: FALSE (record left
// disabled) unless the format is FORMAT_VideoInfo or FORMAT_VideoInfo2.
// Samples are scanned only when the format carries no extra data of its own
// (no BITMAPINFOHEADER, or biSize <= 40 or > 1552).
BOOL SetUpParameterSetCapture(const AM_MEDIA_TYPE* pmt, CParamSetCapture* pCapture);

// Looks for an SPS and a PPS in the sample; TRUE when the region from the
// first of them to the first other NAL unit after both (or to the end of the
// sample) now fills pCaptured.
BOOL CaptureParameterSets(IMediaSample* pSample, CBuffer* pCaptured);

// The same scan over bytes; FALSE when there is nothing to capture or the
// buffer cannot take it.
BOOL CaptureParameterSetsFromBytes(const BYTE* pb, LONG cb, CBuffer* pCaptured);

// Builds into pInfo->m_Built the format block of pInfo's media type followed
// by the captured bytes, with biSize raised by their length. FALSE when the
// record has captured nothing, the type does not qualify, the format is not
// FORMAT_VideoInfo or FORMAT_VideoInfo2 with its whole video header, the
// block would not fit a packet, or memory runs out; the caller then uses the
// media type's own block.
BOOL BuildFormatWithParameterSets(const CParamSetCapture* pCapture, CVideoFormatInfo* pInfo);
