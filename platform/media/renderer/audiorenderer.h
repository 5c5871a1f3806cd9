// CAudioRenderer ("Audio Renderer"): 16-bit PCM played at its time on the
// graph's clock through CAudioOutput (PulseAudio, or the WAV file that
// VORN_AUDIO_WAV names). The volume (hundredths of a decibel, -10000 to 0)
// and the mute are applied to the samples themselves before they leave, so
// a WAV capture holds what a listener would hear.
//
// The renderer offers no clock of its own: the graph runs on the system
// clock, and each block is handed to the sound server its latency ahead of
// its start time, so that it is heard at that time.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/media/renderer/audiooutput.h"
#include "platform/media/renderer/rendererfilter.h"
#include "vornplayback.h"

class CAudioRenderer : public CRendererFilter, public IAudioRendererControl {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    CAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr);
    ~CAudioRenderer() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // IAudioRendererControl
    STDMETHODIMP SetVolume(LONG volume) override;
    STDMETHODIMP SetMute(BOOL bMute) override;
    STDMETHODIMP GetCounts(LONGLONG* pcReceived, LONGLONG* pcFramesWritten) override;

    // The factor the samples are scaled by: 0 for mute or -10000 and below,
    // 10^(volume / 2000) otherwise (1 at 0 and above).
    static double GainFor(LONG volume, bool bMute);

protected:
    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT OnSetType(const CMediaType& mt) override;
    HRESULT OnStartStreaming() VORN_REQUIRES(m_csRender) override;
    void OnStopStreaming() VORN_REQUIRES(m_csRender) override;
    HRESULT Present(IMediaSample* pSample) VORN_REQUIRES(m_csRender) override;
    REFERENCE_TIME PresentationLead() override { return m_rtLead; }

private:
    // The connection's format, set under the filter lock while the input
    // connects.
    int m_rate;
    int m_channels;
    // Under m_csRender: the open output and the scaled copy of a block.
    std::unique_ptr<CAudioOutput> m_pOutput VORN_GUARDED_BY(m_csRender);
    std::vector<int16_t> m_scaled VORN_GUARDED_BY(m_csRender);
    // The open output's latency, read by the streaming thread before it
    // waits (without m_csRender).
    std::atomic<REFERENCE_TIME> m_rtLead;
    std::atomic<LONG> m_volume;
    std::atomic<bool> m_bMute;
    std::atomic<LONGLONG> m_cFramesWritten;
};
