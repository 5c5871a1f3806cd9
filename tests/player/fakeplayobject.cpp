/*
 * Implements the test's play control and a class factory that hands it out.
 * FakePlayObjectRegistration registers a FakeFactory for CLSID_PlayObject, so each creation of
 * that class returns the same FakePlayObject through its QueryInterface. Each IPlayObject call
 * appends a text entry to calls and updates public fields that tests read. PlayUrl and Stop answer
 * with the configured results and send or post notifications to the notify window. QPointer
 * members let the object tell whether the video and notify widgets still exist. Count matches
 * recorded calls by prefix.
 */
#include "tests/player/fakeplayobject.h"

#include <QCoreApplication>

#include "objbase.h"

namespace {

// The reference count starts at 1, which is the registration's reference. The factory deletes
// itself when the count reaches zero.
class FakeFactory final : public IClassFactory {
public:
    explicit FakeFactory(FakePlayObject* object) : m_object(object) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }
    // Aggregation is refused. Otherwise every creation returns the one shared object through its
    // QueryInterface, which also adds a reference, so all callers record into the same calls list.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return m_object->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    FakePlayObject* m_object;
    ULONG m_refs = 1;
};

// A null BSTR is treated as empty text, so narrowing never reads through null.
std::string Narrow(const WCHAR* text) { return vorn::Utf16ToUtf8(text ? text : u""); }

}  // namespace

// Only IUnknown and IPlayObject are answered. For anything else, *ppv is set to null before
// E_NOINTERFACE is returned, as COM requires.
STDMETHODIMP FakePlayObject::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IPlayObject) {
        *ppv = static_cast<IPlayObject*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Never deletes, because the test owns the object. The count starts at 1 for the test's own
// reference. Each time a release brings it back to 1, for example from 2 with the player holding
// one reference, the state of the windows at that moment is recorded.
STDMETHODIMP_(ULONG) FakePlayObject::Release() {
    ULONG refs = --m_refs;
    if (refs == 1) {
        // The player's reference went: were its windows still there?
        releasedWithWindowsAlive = m_video && m_notify;
        // True when Stop was called at some point and the state is no longer playing.
        stoppedBeforeRelease = Count("Stop") > 0 && state != PLAYOBJECT_STATE_PLAYING;
    }
    return refs;
}

STDMETHODIMP FakePlayObject::PlayUrl(BSTR url) {
    calls.push_back("PlayUrl " + Narrow(url));
    urls.push_back(Narrow(url));
    // Results are used in turn, then S_OK. With {E_FAIL}, the first PlayUrl fails and every later
    // one succeeds.
    HRESULT hr = m_playCount < playResults.size() ? playResults[m_playCount] : S_OK;
    ++m_playCount;
    // The video window is resized only after success, with autoSize exactly 1, a picture size set,
    // and the video widget still alive.
    if (hr == S_OK && autoSize == 1 && picture.isValid() && m_video) {
        if (CWnd* video = CWnd::FromHandle(videoWindow))
            video->SetWindowPos(nullptr, 0, 0, picture.width(), picture.height(), SWP_NOMOVE);
    }
    // The state is set before notifying, so a handler that calls GetState during the send sees the
    // new value.
    state = hr == S_OK ? PLAYOBJECT_STATE_PLAYING : PLAYOBJECT_STATE_STOPPED;
    Notify(0, false);
    return hr;
}

STDMETHODIMP FakePlayObject::SetVolume(LONG value) {
    calls.push_back("SetVolume " + std::to_string(value));
    volume = value;
    return S_OK;
}

STDMETHODIMP FakePlayObject::GetState(LONG* value) {
    *value = state;
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetVideoWindow(HWND hwnd) {
    calls.push_back("SetVideoWindow");
    videoWindow = hwnd;
    // A QPointer, so later checks see null once the widget has been destroyed.
    m_video = WidgetFromHwnd(hwnd);
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetMute(LONG value) {
    calls.push_back("SetMute " + std::to_string(value));
    mute = value;
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetNotifyWindow(HWND hwnd, UINT msg) {
    calls.push_back("SetNotifyWindow");
    notifyWindow = hwnd;
    notifyMessage = msg;
    if (hwnd) m_notify = WidgetFromHwnd(hwnd);
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetStartupFlagA(VARIANT_BOOL flag) {
    calls.push_back("SetStartupFlagA " + std::to_string(flag));
    return S_OK;
}

STDMETHODIMP FakePlayObject::Stop() {
    calls.push_back("Stop");
    state = PLAYOBJECT_STATE_STOPPED;
    // At -1, stopReportsLeft never reaches 0, so every Stop reports. A positive count goes down by
    // one per Stop: with 1, the first Stop reports and later ones only send the plain state
    // notification.
    StopReport report = stopReportsLeft == 0 ? StopReport::kNone : stopReport;
    if (stopReportsLeft > 0) --stopReportsLeft;
    switch (report) {
        case StopReport::kNone:
            Notify(0, false);
            break;
        case StopReport::kSent:
            Notify(PLAYOBJECT_NOTIFY_CONNECTION_LOST, false);
            break;
        case StopReport::kPosted:
            Notify(PLAYOBJECT_NOTIFY_CONNECTION_LOST, true);
            break;
        // Both at once: one report is handled during Stop itself, and a second one arrives later
        // from the queue.
        case StopReport::kSentAndPosted:
            Notify(PLAYOBJECT_NOTIFY_CONNECTION_LOST, false);
            Notify(PLAYOBJECT_NOTIFY_CONNECTION_LOST, true);
            break;
    }
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetAutoSize(SHORT value) {
    calls.push_back("SetAutoSize " + std::to_string(value));
    autoSize = value;
    return S_OK;
}

STDMETHODIMP FakePlayObject::SetStartupFlagB(VARIANT_BOOL flag, LONG value) {
    calls.push_back("SetStartupFlagB " + std::to_string(flag) + " " + std::to_string(value));
    return S_OK;
}

void FakePlayObject::Notify(LPARAM lParam, bool post) {
    // Nothing is sent once the notify widget is gone or was never set.
    if (!m_notify) return;
    if (post)
        PostWinMessage(m_notify, notifyMessage, 0, lParam);
    else if (CWnd* wnd = CWnd::FromHandle(notifyWindow))
        wnd->SendMessage(notifyMessage, 0, lParam);
}

int FakePlayObject::Count(const std::string& callPrefix) const {
    int n = 0;
    for (const auto& call : calls)
        if (call.rfind(callPrefix, 0) == 0) ++n;
    return n;
}

FakePlayObjectRegistration::FakePlayObjectRegistration(FakePlayObject* object) {
    auto* factory = new FakeFactory(object);
    m_factory = factory;
    // REGCLS_MULTIPLEUSE keeps the registration for any number of creations. The cookie is kept
    // for the revoke in the destructor.
    CoRegisterClassObject(CLSID_PlayObject, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
}

FakePlayObjectRegistration::~FakePlayObjectRegistration() {
    // Revoked first so no new creation can reach the factory, then the registration's reference is
    // dropped, which deletes the factory.
    CoRevokeClassObject(m_cookie);
    m_factory->Release();
}
