// CPlayObject: the play control (CLSID_PlayObject, IPlayObject of
// playobject.h). PlayUrl starts a worker thread that builds a graph for the
// URL with the graph manager's RenderFile (a "zksf://" URL through the live
// network reader, a stored ".zks" file through the file source, then the
// demultiplexer, the decoders and the renderers), runs it and watches it.
//
// States: 0 stopped, 1 opening (from PlayUrl until the graph runs), 3
// playing. Every change is posted to the notification window with wParam 0;
// a change to stopped because the stream failed or was lost carries
// PLAYOBJECT_NOTIFY_CONNECTION_LOST as lParam. Lost means: RenderFile or Run
// failed, the graph reported an error (EC_ERRORABORT, EC_USERABORT,
// EC_STREAM_ERROR_STOPPED), a live stream ended (EC_COMPLETE: the reader
// reached the end of its data), or no renderer received a sample for
// kStallMs. A stored file that plays to its end stops without it, and so
// does a Stop or a replacing PlayUrl that the caller asked for.
//
// Threads: the caller's (the user-interface thread) and one worker per
// PlayUrl. A session number, advanced by PlayUrl and Stop, tells a worker
// whether it still speaks for the control: a worker of an old session posts
// nothing and only tears its graph down. Stop and a replacing PlayUrl join
// the old worker before they return, so after Stop returns nothing more is
// posted. Widgets are never touched from the worker: notifications go
// through the window's Qt event queue, and the renderers hand pictures to
// the GUI thread themselves.
//
// (The file is not named after the class: playobject.h is the interface
// header that callers include.)
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annotatedmutex.h"
#include "playobject.h"
#include "streams.h"
#include "vornplayback.h"

class CPlayObject : public CUnknown, public IPlayObject {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CPlayObject(LPUNKNOWN pUnk, HRESULT* phr);
    // Stops and joins the worker without a notification.
    ~CPlayObject() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPlayObject
    STDMETHODIMP PlayUrl(BSTR url) override;
    STDMETHODIMP SetVolume(LONG volume) override;
    STDMETHODIMP GetState(LONG* pState) override;
    STDMETHODIMP SetVideoWindow(HWND hwnd) override;
    STDMETHODIMP SetMute(LONG mute) override;
    STDMETHODIMP SetNotifyWindow(HWND hwnd, UINT msg) override;
    STDMETHODIMP SetStartupFlagA(VARIANT_BOOL flag) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP SetAutoSize(SHORT autoSize) override;
    STDMETHODIMP SetStartupFlagB(VARIANT_BOOL flag, LONG value) override;

    // How long a running graph may go without any renderer receiving a
    // sample before the stream counts as lost.
    static constexpr DWORD kStallMs = 5000;

private:
    // Ends the current session and joins its worker. The caller's thread,
    // without m_mutex.
    void EndSession();
    void Worker(std::u16string url, unsigned long long session);
    // Sets the state and posts the notification when the session is
    // current; under m_mutex.
    void SetStateLocked(unsigned long long session, LONG state, LONG_PTR lParam) VORN_REQUIRES(m_mutex);
    bool CurrentLocked(unsigned long long session) const VORN_REQUIRES(m_mutex) { return session == m_session; }
    // Hands the settings to the renderers; under m_mutex.
    void ApplySettingsLocked() VORN_REQUIRES(m_mutex);
    void ReleaseRenderersLocked() VORN_REQUIRES(m_mutex);

    // Guards every member below except m_worker (the caller's thread only).
    // Lock order: first; the renderers' own locks are taken under it
    // (settings are handed to them with it held), and the graph is never
    // called with it held, except Abort, which takes no lock.
    vorn::Mutex m_mutex;
    std::condition_variable m_cvSession;  // a session ended (Stop, PlayUrl)
    unsigned long long m_session VORN_GUARDED_BY(m_mutex);
    LONG m_state VORN_GUARDED_BY(m_mutex);
    HWND m_hwndVideo VORN_GUARDED_BY(m_mutex);
    HWND m_hwndNotify VORN_GUARDED_BY(m_mutex);
    UINT m_msgNotify VORN_GUARDED_BY(m_mutex);
    LONG m_volume VORN_GUARDED_BY(m_mutex);
    bool m_bMute VORN_GUARDED_BY(m_mutex);
    bool m_bAutoSize VORN_GUARDED_BY(m_mutex);
    // The graph being built, so that a Stop can cut the build short.
    IGraphBuilder* m_pBuilding VORN_GUARDED_BY(m_mutex);
    // The current session's renderers, referenced while its graph exists.
    std::vector<IVideoRendererControl*> m_videoRenderers VORN_GUARDED_BY(m_mutex);
    std::vector<IAudioRendererControl*> m_audioRenderers VORN_GUARDED_BY(m_mutex);

    std::thread m_worker;
};
