/*
 * Implements the play control's sessions. PlayUrl ends any earlier session, advances the session
 * number and starts Worker on a new thread; the worker builds the graph, collects the renderers
 * that expose the control interfaces, runs the graph and polls it until playback ends or the
 * session is replaced. Everything the worker shares with the caller's thread is read and written
 * under m_mutex. Each state change goes through SetStateLocked, which ignores a session that is no
 * longer current. EndSession is the only place a worker is joined, so Stop, PlayUrl and the
 * destructor all wait for the old worker's teardown.
 */
#include "platform/media/playobject/playcontrol.h"

#include <chrono>

#include "platform/atl/comptr.h"
#include "control.h"
#include "evcode.h"
#include "objbase.h"
#include "qtwindow.h"
#include "uuids.h"
#include "vfwmsgs.h"

namespace {

// How often the worker looks at the graph's events, its session and the
// renderers' counts.
constexpr LONG kPollMs = 100;
// The lowest volume SetVolume accepts; volumes run from this up to 0, the same range the audio
// renderer takes.
constexpr LONG kSilence = -10000;

bool IsLiveUrl(const std::u16string& url) {
    static constexpr char16_t kScheme[] = u"zksf://";
    constexpr size_t n = sizeof(kScheme) / sizeof(kScheme[0]) - 1;
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = url[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// Events after which the graph delivers nothing more.
bool IsErrorEvent(LONG code) {
    return code == EC_ERRORABORT || code == EC_USERABORT || code == EC_STREAM_ERROR_STOPPED;
}

}  // namespace

// phr is set only when the allocation fails; the constructor reports nothing through it.
CUnknown* WINAPI CPlayObject::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CPlayObject* p = new (std::nothrow) CPlayObject(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
}

CPlayObject::CPlayObject(LPUNKNOWN pUnk, HRESULT* /*phr*/)
    : CUnknown(NAME("Play object"), pUnk),
      m_session(0),
      m_state(PLAYOBJECT_STATE_STOPPED),
      m_hwndVideo(nullptr),
      m_hwndNotify(nullptr),
      m_msgNotify(0),
      m_volume(0),
      m_bMute(false),
      m_bAutoSize(false),
      m_pBuilding(nullptr) {}

// Clearing the notification window first means a worker that sets its state before EndSession
// advances the session posts nothing.
CPlayObject::~CPlayObject() {
    {
        vorn::MutexLock lock(m_mutex);
        m_hwndNotify = nullptr;
    }
    EndSession();
}

STDMETHODIMP CPlayObject::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IPlayObject) return GetInterface(static_cast<IPlayObject*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A repeated state is skipped unless it carries an lParam, so Stop on an already stopped control
// posts nothing. A lost connection is still reported even when the state already reads stopped.
// Posting also needs a Qt application object.
void CPlayObject::SetStateLocked(unsigned long long session, LONG state, LONG_PTR lParam) {
    if (!CurrentLocked(session)) return;
    if (m_state == state && lParam == 0) return;
    m_state = state;
    if (m_hwndNotify && QCoreApplication::instance())
        PostWinMessage(WidgetFromHwnd(m_hwndNotify), m_msgNotify, 0, lParam);
}

// Advancing the session makes every CurrentLocked check in the old worker fail. Abort cuts a
// RenderFile in progress short, and notify_all wakes the worker's poll wait at once rather than
// after up to kPollMs. The join is done outside the lock because the worker needs m_mutex to
// finish.
void CPlayObject::EndSession() {
    {
        vorn::MutexLock lock(m_mutex);
        ++m_session;
        if (m_pBuilding) m_pBuilding->Abort();
        m_cvSession.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
}

STDMETHODIMP CPlayObject::PlayUrl(BSTR url) {
    CheckPointer(url, E_POINTER);
    std::u16string target(url);
    // An empty URL is refused before the old session is touched, so the current playback keeps
    // running.
    if (target.empty()) return E_INVALIDARG;
    EndSession();
    vorn::MutexLock lock(m_mutex);
    // The number is taken under the lock the worker checks, so the new worker stays current until
    // the next Stop or PlayUrl.
    const unsigned long long session = ++m_session;
    SetStateLocked(session, PLAYOBJECT_STATE_OPENING, 0);
    try {
        m_worker = std::thread(&CPlayObject::Worker, this, std::move(target), session);
    } catch (const std::system_error&) {
        // When the thread cannot start, opening is undone under the same session, and the
        // notification window sees opening and then stopped.
        SetStateLocked(session, PLAYOBJECT_STATE_STOPPED, 0);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP CPlayObject::Stop() {
    EndSession();
    vorn::MutexLock lock(m_mutex);
    // The old worker's own stopped state was ignored as stale once EndSession advanced the
    // session, so this call is the one that moves the control to stopped.
    SetStateLocked(m_session, PLAYOBJECT_STATE_STOPPED, 0);
    return S_OK;
}

STDMETHODIMP CPlayObject::GetState(LONG* pState) {
    CheckPointer(pState, E_POINTER);
    vorn::MutexLock lock(m_mutex);
    *pState = m_state;
    return S_OK;
}

STDMETHODIMP CPlayObject::SetVolume(LONG volume) {
    if (volume < kSilence || volume > 0) return E_INVALIDARG;
    vorn::MutexLock lock(m_mutex);
    m_volume = volume;
    // Settings are stored even when no graph exists; the worker applies them to the renderers it
    // finds after the build.
    ApplySettingsLocked();
    return S_OK;
}

STDMETHODIMP CPlayObject::SetMute(LONG mute) {
    if (mute != 0 && mute != 1) return E_INVALIDARG;
    vorn::MutexLock lock(m_mutex);
    m_bMute = mute == 1;
    ApplySettingsLocked();
    return S_OK;
}

STDMETHODIMP CPlayObject::SetVideoWindow(HWND hwnd) {
    vorn::MutexLock lock(m_mutex);
    m_hwndVideo = hwnd;
    ApplySettingsLocked();
    return S_OK;
}

STDMETHODIMP CPlayObject::SetAutoSize(SHORT autoSize) {
    if (autoSize != 0 && autoSize != 1) return E_INVALIDARG;
    vorn::MutexLock lock(m_mutex);
    m_bAutoSize = autoSize == 1;
    ApplySettingsLocked();
    return S_OK;
}

// Only stored here; the new window is used from the next state change.
STDMETHODIMP CPlayObject::SetNotifyWindow(HWND hwnd, UINT msg) {
    vorn::MutexLock lock(m_mutex);
    m_hwndNotify = hwnd;
    m_msgNotify = msg;
    return S_OK;
}

// The start-up flags have no effect in this control.
STDMETHODIMP CPlayObject::SetStartupFlagA(VARIANT_BOOL /*flag*/) { return S_OK; }

STDMETHODIMP CPlayObject::SetStartupFlagB(VARIANT_BOOL /*flag*/, LONG /*value*/) { return S_OK; }

// Pushes every setting to every renderer, not just the one that changed; with no renderers it does
// nothing.
void CPlayObject::ApplySettingsLocked() {
    for (IVideoRendererControl* p : m_videoRenderers) {
        p->SetAutoSize(m_bAutoSize ? TRUE : FALSE);
        p->SetVideoWindow(m_hwndVideo);
    }
    for (IAudioRendererControl* p : m_audioRenderers) {
        p->SetVolume(m_volume);
        p->SetMute(m_bMute ? TRUE : FALSE);
    }
}

// Drops the references taken during enumeration and empties both vectors, so later setting changes
// reach no renderer of a graph that is being torn down.
void CPlayObject::ReleaseRenderersLocked() {
    for (IVideoRendererControl* p : m_videoRenderers) {
        // The window may go once this session has ended; the renderer lets
        // go of it now rather than when the graph is released.
        p->SetVideoWindow(nullptr);
        p->Release();
    }
    for (IAudioRendererControl* p : m_audioRenderers) p->Release();
    m_videoRenderers.clear();
    m_audioRenderers.clear();
}

// Runs in its own multithreaded COM apartment. Every failure falls through to the teardown at the
// end, so whichever step failed, the renderers are released and the session's final stopped state
// is set.
void CPlayObject::Worker(std::u16string url, unsigned long long session) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool live = IsLiveUrl(url);
    CComPtr<IGraphBuilder> pGraph;
    CComPtr<IMediaControl> pControl;
    CComPtr<IMediaEventEx> pEvents;
    // The lParam of the final notification; the session may end earlier
    // (Stop, PlayUrl), and then nothing is posted.
    LPARAM lParamEnd = PLAYOBJECT_NOTIFY_CONNECTION_LOST;

    // Each step runs only if the one before it succeeded, so hr carries the first failure down to
    // the teardown, with lParamEnd still set to lost.
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&pGraph));
    if (SUCCEEDED(hr)) hr = pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
    if (SUCCEEDED(hr)) hr = pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&pEvents));
    if (SUCCEEDED(hr)) {
        {
            vorn::MutexLock lock(m_mutex);
            // A session that ended before the build skips RenderFile; m_pBuilding is still set
            // here and cleared below.
            if (!CurrentLocked(session)) hr = E_ABORT;
            m_pBuilding = pGraph;
        }
        // RenderFile runs without m_mutex, so the caller's thread can take the lock and reach
        // Abort through m_pBuilding.
        if (SUCCEEDED(hr)) hr = pGraph->RenderFile(url.c_str(), nullptr);
        vorn::MutexLock lock(m_mutex);
        m_pBuilding = nullptr;
    }

    if (SUCCEEDED(hr)) {
        // The renderers the build chose, to hand them the window, the size
        // rule, the volume and the mute now and whenever they change.
        std::vector<IVideoRendererControl*> video;
        std::vector<IAudioRendererControl*> audio;
        CComPtr<IEnumFilters> pEnum;
        if (SUCCEEDED(pGraph->EnumFilters(&pEnum)) && pEnum) {
            IBaseFilter* pFilter = nullptr;
            // A filter may expose either interface, both or neither. Each reference that
            // QueryInterface adds is kept in the vectors, and the enumerator's reference is
            // released.
            while (pEnum->Next(1, &pFilter, nullptr) == S_OK) {
                IVideoRendererControl* pVideo = nullptr;
                IAudioRendererControl* pAudio = nullptr;
                if (SUCCEEDED(pFilter->QueryInterface(IID_IVideoRendererControl, reinterpret_cast<void**>(&pVideo))))
                    video.push_back(pVideo);
                if (SUCCEEDED(pFilter->QueryInterface(IID_IAudioRendererControl, reinterpret_cast<void**>(&pAudio))))
                    audio.push_back(pAudio);
                pFilter->Release();
            }
        }
        // A graph that ends in no renderer of ours plays nothing: the
        // stream held nothing this control can show or sound.
        if (video.empty() && audio.empty()) hr = VFW_E_CANNOT_RENDER;
        // Renderers are published even when hr has failed, so the teardown's
        // ReleaseRenderersLocked releases them. A session that ended during the build is caught
        // here, after the settings were applied.
        vorn::MutexLock lock(m_mutex);
        m_videoRenderers = std::move(video);
        m_audioRenderers = std::move(audio);
        ApplySettingsLocked();
        if (SUCCEEDED(hr) && !CurrentLocked(session)) hr = E_ABORT;
    }

    if (SUCCEEDED(hr)) hr = pControl->Run();
    if (SUCCEEDED(hr)) {
        vorn::MutexLock lock(m_mutex);
        SetStateLocked(session, PLAYOBJECT_STATE_PLAYING, 0);
        // Starting at -1 makes the first poll count as progress, even with a total of 0, so the
        // stall clock starts from that poll.
        LONGLONG lastCount = -1;
        auto lastProgress = std::chrono::steady_clock::now();
        bool ended = false;
        while (!ended && CurrentLocked(session)) {
            // Returns after kPollMs, or earlier when EndSession notifies; m_mutex is released
            // during the wait.
            lock.WaitFor(m_cvSession, std::chrono::milliseconds(kPollMs));
            if (!CurrentLocked(session)) break;

            LONGLONG count = 0;
            for (IVideoRendererControl* p : m_videoRenderers) {
                LONGLONG received = 0;
                if (SUCCEEDED(p->GetCounts(&received, nullptr))) count += received;
            }
            for (IAudioRendererControl* p : m_audioRenderers) {
                LONGLONG received = 0;
                if (SUCCEEDED(p->GetCounts(&received, nullptr))) count += received;
            }
            // The lock is dropped before the graph's event queue is read, so the graph is never
            // called with m_mutex held.
            lock.Unlock();
            const auto now = std::chrono::steady_clock::now();
            if (count != lastCount) {
                lastCount = count;
                lastProgress = now;
            } else if (now - lastProgress >= std::chrono::milliseconds(kStallMs)) {
                ended = true;
            }
            LONG code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            // A timeout of 0 drains only the events already queued; the loop stops at the first
            // event that ends playback.
            while (!ended && pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
                pEvents->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE) {
                    // A stored file played to its end; a live stream's
                    // reader ran out of data: the connection is gone.
                    ended = true;
                    // Only a stored file whose EC_COMPLETE carries a success status in p1 clears
                    // lParamEnd.
                    if (!live && SUCCEEDED(static_cast<HRESULT>(p1))) lParamEnd = 0;
                } else if (IsErrorEvent(code)) {
                    ended = true;
                }
            }
            // Relocked so that the loop condition's CurrentLocked check runs under m_mutex.
            lock.Lock();
        }
        lock.Unlock();
    }

    // The graph is stopped before its renderers' references are dropped and before the final state
    // is set.
    if (pControl) pControl->Stop();
    {
        vorn::MutexLock lock(m_mutex);
        ReleaseRenderersLocked();
        // For a stale session this posts nothing; a current one reports stopped, with lParam 0
        // only after a stored file's clean end.
        SetStateLocked(session, PLAYOBJECT_STATE_STOPPED, lParamEnd);
    }
    pEvents.Release();
    pControl.Release();
    pGraph.Release();
    // The graph's interfaces were released just above, before the apartment is left.
    CoUninitialize();
}
