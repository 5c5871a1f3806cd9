/*
 * Implements the RGB32 video renderer on top of CRendererFilter. ReadLayout checks a connection
 * type and yields its width, height and row order, and OnSetType stores them. Present copies each
 * sample row by row into a QImage, flipping bottom-up pictures, and hands it to the
 * CVideoPresenter, which shows it on the GUI thread. The control calls set the presenter's window
 * and auto-size from any thread and report counts of samples received and pictures handed to a
 * window.
 */
#include "platform/media/renderer/videorenderer.h"

#include <cstdlib>
#include <cstring>

#include "amvideo.h"
#include "formatread.h"
#include "uuids.h"
#include "vfwmsgs.h"

namespace {

// This caps both width and height, and keeps stride times height within a LONG: 8192 * 4 * 8192 is
// 268,435,456.
constexpr LONG kMaxDimension = 8192;

// This is the only type offered for registration.
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {
    {u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", 1, kInputTypes},
};
// Above the decoders, so that an uncompressed stream ends here directly.
const AMOVIESETUP_FILTER kSetup = {&CLSID_VornVideoRenderer, u"Video Renderer", MERIT_PREFERRED, 1, kPins};

bool ReadLayout(const CMediaType& mt, LONG* pWidth, LONG* pHeight, bool* pbBottomUp) {
    if (*mt.Type() != MEDIATYPE_Video || *mt.Subtype() != MEDIASUBTYPE_RGB32 || *mt.FormatType() != FORMAT_VideoInfo)
        return false;
    DWORD width = 0, height = 0;
    WORD bits = 0;
    const BYTE* p = mt.Format();
    const size_t cb = mt.FormatLength();
    // Width, height and bit count are read at fixed offsets in the format block, and each read is
    // checked against the format's length as well as the minimum size.
    if (cb < sizeof(VIDEOINFOHEADER) || !vorn::ReadLE32(p, cb, 48 + 4, &width) ||
        !vorn::ReadLE32(p, cb, 48 + 8, &height) || !vorn::ReadLE16(p, cb, 48 + 14, &bits))
        return false;
    const LONG w = static_cast<LONG>(width);
    const LONG h = static_cast<LONG>(height);
    // A negative height marks top-down rows. For example, height -480 gives a height of 480 and
    // bottom-up false, while 480 gives bottom-up true. Width below 1, height 0, or either above
    // kMaxDimension is refused.
    if (bits != 32 || w < 1 || w > kMaxDimension || h == 0 || std::labs(h) > kMaxDimension) return false;
    *pWidth = w;
    *pHeight = static_cast<LONG>(std::labs(h));
    *pbBottomUp = h > 0;
    return true;
}

}  // namespace

CUnknown* WINAPI CVideoRenderer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    // With nothrow, a failed allocation yields null, which is reported as E_OUTOFMEMORY.
    CVideoRenderer* p = new (std::nothrow) CVideoRenderer(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}

const AMOVIESETUP_FILTER* CVideoRenderer::SetupData() { return &kSetup; }

LPAMOVIESETUP_FILTER CVideoRenderer::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

CVideoRenderer::CVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : CRendererFilter(NAME("Video Renderer"), pUnk, CLSID_VornVideoRenderer, phr),
      m_width(0),
      m_height(0),
      m_bBottomUp(false),
      m_cPresented(0) {}

CVideoRenderer::~CVideoRenderer() = default;

STDMETHODIMP CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IVideoRendererControl) return GetInterface(static_cast<IVideoRendererControl*>(this), ppv);
    return CRendererFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CVideoRenderer::SetVideoWindow(HWND hwnd) {
    m_presenter.SetWindow(hwnd);
    return S_OK;
}

STDMETHODIMP CVideoRenderer::SetAutoSize(BOOL bAutoSize) {
    m_presenter.SetAutoSize(bAutoSize != FALSE);
    return S_OK;
}

STDMETHODIMP CVideoRenderer::GetCounts(LONGLONG* pcReceived, LONGLONG* pcPresented) {
    if (pcReceived) *pcReceived = SamplesReceived();
    // Both counters are atomic, so this takes no lock.
    if (pcPresented) *pcPresented = m_cPresented;
    return S_OK;
}

HRESULT CVideoRenderer::CheckInputType(const CMediaType* pmt) {
    LONG w, h;
    bool bottomUp;
    // The layout is thrown away here; only whether the type is accepted matters.
    return ReadLayout(*pmt, &w, &h, &bottomUp) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRenderer::OnSetType(const CMediaType& mt) {
    // m_csRender keeps Present from reading a layout that is only partly written.
    CAutoLock render(&m_csRender);
    return ReadLayout(mt, &m_width, &m_height, &m_bBottomUp) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRenderer::Present(IMediaSample* pSample) {
    BYTE* pData = nullptr;
    const LONG stride = m_width * 4;
    const LONG cbImage = stride * m_height;
    // A sample shorter than one full picture is dropped, yet S_OK keeps the stream going. For
    // example, 640x480 needs 640 * 4 * 480 = 1,228,800 bytes.
    if (FAILED(pSample->GetPointer(&pData)) || !pData || pSample->GetActualDataLength() < cbImage) return S_OK;
    // Without a window the picture is dropped before it is copied.
    if (!m_presenter.HasWindow()) return S_OK;
    QImage picture(m_width, m_height, QImage::Format_RGB32);
    // If the image cannot be allocated, the picture is dropped.
    if (picture.isNull()) return S_OK;
    // RGB32 is B, G, R, X in memory, as QImage's RGB32 on a little-endian host.
    for (LONG y = 0; y < m_height; ++y) {
        // For bottom-up pictures, output row 0 comes from the last stored row.
        const LONG row = m_bBottomUp ? m_height - 1 - y : y;
        std::memcpy(picture.scanLine(y), pData + static_cast<size_t>(row) * stride, static_cast<size_t>(stride));
    }
    // Only pictures the presenter accepted are counted; the window may be removed between the
    // window check and Show.
    if (m_presenter.Show(std::move(picture))) ++m_cPresented;
    return S_OK;
}
