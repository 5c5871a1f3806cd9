// CVideoRenderer ("Video Renderer"): RGB32 pictures (FORMAT_VideoInfo,
// top-down or bottom-up) shown at their time in the window given through
// IVideoRendererControl, through a CVideoSurface child of it. Without a
// window the pictures are counted and dropped, which is how tests and
// graphs without a screen run it.
#pragma once

#include <memory>

#include "platform/media/renderer/rendererfilter.h"
#include "platform/media/renderer/videosurface.h"
#include "vornplayback.h"

class CVideoRenderer : public CRendererFilter, public IVideoRendererControl {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    CVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr);
    ~CVideoRenderer() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // IVideoRendererControl
    STDMETHODIMP SetVideoWindow(HWND hwnd) override;
    STDMETHODIMP SetAutoSize(BOOL bAutoSize) override;
    STDMETHODIMP GetCounts(LONGLONG* pcReceived, LONGLONG* pcPresented) override;

protected:
    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT OnSetType(const CMediaType& mt) override;
    HRESULT Present(IMediaSample* pSample) VORN_REQUIRES(m_csRender) override;

private:
    // The connection's picture layout, set under the filter lock while the
    // input connects and read by the streaming thread while it runs.
    LONG m_width;
    LONG m_height;
    bool m_bBottomUp;
    CVideoPresenter m_presenter;
    std::atomic<LONGLONG> m_cPresented;
};
