// H.264 parameter-set capture over arbitrary media types and samples: the
// set-up reads the connection's format block, the scan reads the sample,
// and the extended descriptor format is built from both. A capture is a
// run of the sample that starts with a start code of an SPS or PPS and holds
// both; the built block is the video header with biSize raised, followed by
// the capture, and nothing is read or written outside either block.
//
// Input: a type byte (bits 0-2: format type, bits 3-4: subtype), the
// format block's length (2 bytes), the format block, then the sample.
#include <cstring>
#include <memory>

#include "fuzz/fuzzinput.h"
#include "netmux/paramsetcapture.h"
#include "filtercommon/traceflags.h"
#include "netmux/videoformatinfo.h"
#include "interfaces/vornids.h"

// As the shipped component: nothing traced.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "paramsetcapture", pszWhat); }

const GUID* const kFormatTypes[] = {&FORMAT_VideoInfo,    &FORMAT_VideoInfo2, &FORMAT_MPEGVideo, &FORMAT_MPEG2Video,
                                    &FORMAT_WaveFormatEx, &FORMAT_None,       &GUID_NULL,        &FORMAT_VideoInfo};
const GUID* const kSubtypes[] = {&MEDIASUBTYPE_H264, &MEDIASUBTYPE_h264, &MEDIASUBTYPE_NetMuxStream, &GUID_NULL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const BYTE kind = in.Byte();
    size_t cbFormat = 0;
    const uint8_t* pbFormat = in.Bytes(in.LE16(), &cbFormat);
    size_t cbSample = 0;
    const uint8_t* pbSample = in.Rest(&cbSample);

    // Exact copies, so that reads past either block are seen.
    std::unique_ptr<BYTE[]> format(new BYTE[cbFormat ? cbFormat : 1]);
    if (cbFormat) std::memcpy(format.get(), pbFormat, cbFormat);
    std::unique_ptr<BYTE[]> sample(new BYTE[cbSample ? cbSample : 1]);
    if (cbSample) std::memcpy(sample.get(), pbSample, cbSample);

    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = *kSubtypes[(kind >> 3) & 3];
    mt.formattype = *kFormatTypes[kind & 7];
    mt.cbFormat = (ULONG)cbFormat;
    mt.pbFormat = cbFormat ? format.get() : nullptr;

    CParamSetCapture capture;
    const BOOL bQualifies = SetUpParameterSetCapture(&mt, &capture);
    Check(bQualifies || !capture.m_bEnabled, "a refused type leaves capture off");

    if (!CaptureParameterSetsFromBytes(sample.get(), (LONG)cbSample, &capture.m_Captured)) return 0;
    const LONG cbCaptured = capture.m_Captured.m_cbUsed;
    const BYTE* pbCaptured = capture.m_Captured.m_pData;
    Check(cbCaptured >= 4 && (size_t)cbCaptured <= cbSample, "a capture is a run of the sample");
    Check(pbCaptured[0] == 0 && pbCaptured[1] == 0 && pbCaptured[2] == 1, "a capture starts with a start code");
    const BYTE nal = pbCaptured[3] & 0x1F;
    Check(nal == 7 || nal == 8, "a capture starts with an SPS or a PPS");
    bool bFound = false;
    for (size_t i = 0; !bFound && i + (size_t)cbCaptured <= cbSample; i++) {
        bFound = std::memcmp(sample.get() + i, pbCaptured, (size_t)cbCaptured) == 0;
    }
    Check(bFound, "a capture is a run of the sample");

    capture.m_bCaptured.store(TRUE, std::memory_order_release);
    CVideoFormatInfo info(&mt);
    if (!BuildFormatWithParameterSets(&capture, &info)) return 0;
    const ULONG cbHeader = info.VideoHeaderLength();
    Check(info.m_Built.m_cbUsed == (LONG)(cbHeader + (ULONG)cbCaptured), "the built block's length");
    Check(std::memcmp(info.m_Built.m_pData + cbHeader, pbCaptured, (size_t)cbCaptured) == 0,
          "the capture follows the video header");
    DWORD biSize = 0;
    std::memcpy(&biSize, info.m_Built.m_pData + cbHeader - 40, 4);
    Check(biSize == 40 + (DWORD)cbCaptured, "biSize counts the capture");
    return 0;
}
