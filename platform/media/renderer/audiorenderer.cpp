/*
 * Renders 16-bit PCM audio by handing each sample's data to a CAudioOutput. The accepted format is
 * checked field by field from the raw WAVEFORMATEX bytes. The output is opened when streaming
 * starts and dropped when streaming stops or a write fails. Volume and mute set through
 * IAudioRendererControl are applied in Present as a linear gain. GetCounts reports samples
 * received and frames written, which the play control polls to detect a stall.
 */
#include "platform/media/renderer/audiorenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formatread.h"
#include "mmreg.h"
#include "uuids.h"
#include "vfwmsgs.h"

namespace {

// The bounds a format's rate and channel count must fall within to be accepted.
constexpr DWORD kMinRate = 1000;
constexpr DWORD kMaxRate = 384000;
constexpr WORD kMaxChannels = 8;
constexpr LONG kSilence = -10000;

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    {u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", 1, kInputTypes},
};
// Above the decoders, so that a 16-bit PCM stream ends here directly.
const AMOVIESETUP_FILTER kSetup = {&CLSID_VornAudioRenderer, u"Audio Renderer", MERIT_PREFERRED, 1, kPins};

// Offsets 0, 2, 4, 12 and 14 hold the format tag, channels, rate, block alignment and bits of
// WAVEFORMATEX; any failed read refuses the type. The block alignment must match the channel
// count, so stereo needs 4.
bool ReadFormat(const CMediaType& mt, int* pRate, int* pChannels) {
    if (*mt.Type() != MEDIATYPE_Audio || *mt.Subtype() != MEDIASUBTYPE_PCM || *mt.FormatType() != FORMAT_WaveFormatEx)
        return false;
    WORD tag = 0, channels = 0, blockAlign = 0, bits = 0;
    DWORD rate = 0;
    const BYTE* p = mt.Format();
    const size_t cb = mt.FormatLength();
    if (!vorn::ReadLE16(p, cb, 0, &tag) || !vorn::ReadLE16(p, cb, 2, &channels) || !vorn::ReadLE32(p, cb, 4, &rate) ||
        !vorn::ReadLE16(p, cb, 12, &blockAlign) || !vorn::ReadLE16(p, cb, 14, &bits))
        return false;
    if (tag != WAVE_FORMAT_PCM || bits != 16 || channels < 1 || channels > kMaxChannels || rate < kMinRate ||
        rate > kMaxRate || blockAlign != channels * 2)
        return false;
    *pRate = static_cast<int>(rate);
    *pChannels = channels;
    return true;
}

// Rounds each value times the gain to the nearest integer and clamps it to the int16 range; at a
// gain of 0.1, a value of 1000 becomes 100.
void ScaleSamples(const BYTE* pIn, size_t cValues, double gain, int16_t* pOut) {
    for (size_t i = 0; i < cValues; ++i) {
        // Sample bytes may sit at any alignment in the buffer.
        int16_t v;
        std::memcpy(&v, pIn + 2 * i, 2);
        const double scaled = std::nearbyint(v * gain);
        pOut[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    }
}

}  // namespace

CUnknown* WINAPI CAudioRenderer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CAudioRenderer* p = new (std::nothrow) CAudioRenderer(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}

const AMOVIESETUP_FILTER* CAudioRenderer::SetupData() { return &kSetup; }

LPAMOVIESETUP_FILTER CAudioRenderer::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

CAudioRenderer::CAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : CRendererFilter(NAME("Audio Renderer"), pUnk, CLSID_VornAudioRenderer, phr),
      m_rate(0),
      m_channels(0),
      m_rtLead(0),
      m_volume(0),
      m_bMute(false),
      m_cFramesWritten(0) {}

CAudioRenderer::~CAudioRenderer() {
    CAutoLock render(&m_csRender);
    m_pOutput.reset();
}

STDMETHODIMP CAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAudioRendererControl) return GetInterface(static_cast<IAudioRendererControl*>(this), ppv);
    return CRendererFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Treats the volume as hundredths of a decibel: -2000 gives 10^-1 = 0.1, and -600 gives about 0.5.
// Mute, or anything at or below -10000, gives 0.
double CAudioRenderer::GainFor(LONG volume, bool bMute) {
    if (bMute || volume <= kSilence) return 0.0;
    if (volume >= 0) return 1.0;
    return std::pow(10.0, static_cast<double>(volume) / 2000.0);
}

// Takes effect from the next sample Present scales.
STDMETHODIMP CAudioRenderer::SetVolume(LONG volume) {
    if (volume < kSilence || volume > 0) return E_INVALIDARG;
    m_volume = volume;
    return S_OK;
}

STDMETHODIMP CAudioRenderer::SetMute(BOOL bMute) {
    m_bMute = bMute != FALSE;
    return S_OK;
}

STDMETHODIMP CAudioRenderer::GetCounts(LONGLONG* pcReceived, LONGLONG* pcFramesWritten) {
    if (pcReceived) *pcReceived = SamplesReceived();
    if (pcFramesWritten) *pcFramesWritten = m_cFramesWritten;
    return S_OK;
}

// Parses into locals only; nothing is stored until OnSetType.
HRESULT CAudioRenderer::CheckInputType(const CMediaType* pmt) {
    int rate, channels;
    return ReadFormat(*pmt, &rate, &channels) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioRenderer::OnSetType(const CMediaType& mt) {
    CAutoLock render(&m_csRender);
    return ReadFormat(mt, &m_rate, &m_channels) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// With no type set (rate or channels 0), streaming starts without an output, and Present then
// drops every sample.
HRESULT CAudioRenderer::OnStartStreaming() {
    if (m_rate <= 0 || m_channels <= 0) return S_OK;
    m_pOutput = CAudioOutput::Open(m_rate, m_channels);
    // The null and WAV outputs report a latency of 0, so only PulseAudio shifts samples ahead.
    m_rtLead = m_pOutput ? m_pOutput->Latency() : 0;
    return S_OK;
}

void CAudioRenderer::OnStopStreaming() {
    m_pOutput.reset();
    m_rtLead = 0;
}

HRESULT CAudioRenderer::Present(IMediaSample* pSample) {
    BYTE* pData = nullptr;
    const LONG cb = pSample->GetActualDataLength();
    if (!m_pOutput || FAILED(pSample->GetPointer(&pData)) || !pData || cb <= 0) return S_OK;
    // Trailing bytes that do not fill a frame are dropped: 10 bytes of stereo give 2 frames, or 8
    // bytes.
    const size_t cFrames = static_cast<size_t>(cb) / (static_cast<size_t>(m_channels) * 2);
    if (cFrames == 0) return S_OK;
    const size_t cValues = cFrames * static_cast<size_t>(m_channels);
    m_scaled.resize(cValues);
    const double gain = GainFor(m_volume, m_bMute);
    // At full gain the bytes are copied unchanged, skipping the rounding pass.
    if (gain == 1.0) {
        std::memcpy(m_scaled.data(), pData, cValues * 2);
    } else {
        ScaleSamples(pData, cValues, gain, m_scaled.data());
    }
    if (!m_pOutput->Write(m_scaled.data(), cFrames)) {
        // A dead output (the server went away, the disk is full) loses the
        // sound, not the stream.
        m_pOutput.reset();
        return S_OK;
    }
    // Only frames the output accepted are counted.
    m_cFramesWritten += static_cast<LONGLONG>(cFrames);
    return S_OK;
}
