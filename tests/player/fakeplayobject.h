// A play control of the test: records what the player calls and answers as
// configured. Registered as the class object of CLSID_PlayObject for the
// life of a FakePlayObjectRegistration.
#pragma once

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

#include "playobject.h"
#include "platform/ui/winui.h"

class FakePlayObject : public IPlayObject {
public:
    // What Stop does beside stopping: nothing, or report a lost connection
    // to the notify window the way a control's worker would.
    enum class StopReport { kNone, kSent, kPosted, kSentAndPosted };

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP PlayUrl(BSTR url) override;
    STDMETHODIMP SetVolume(LONG volume) override;
    STDMETHODIMP GetState(LONG* state) override;
    STDMETHODIMP SetVideoWindow(HWND hwnd) override;
    STDMETHODIMP SetMute(LONG mute) override;
    STDMETHODIMP SetNotifyWindow(HWND hwnd, UINT msg) override;
    STDMETHODIMP SetStartupFlagA(VARIANT_BOOL flag) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP SetAutoSize(SHORT autoSize) override;
    STDMETHODIMP SetStartupFlagB(VARIANT_BOOL flag, LONG value) override;

    // Sends the notification a control sends on a state change.
    void Notify(LPARAM lParam, bool post);
    int Count(const std::string& callPrefix) const;

    // Configuration.
    std::vector<HRESULT> playResults;  // PlayUrl's results in turn; S_OK when used up
    QSize picture;                     // with auto-size on, PlayUrl sizes the video window to it
    StopReport stopReport = StopReport::kNone;
    int stopReportsLeft = -1;  // how many Stops report; -1: all

    // What happened.
    std::vector<std::string> calls;  // "PlayUrl zksf://...", "SetVolume -6000", ...
    std::vector<std::string> urls;
    LONG state = PLAYOBJECT_STATE_STOPPED;
    LONG volume = 1;
    LONG mute = -1;
    SHORT autoSize = -1;
    HWND videoWindow = nullptr;
    HWND notifyWindow = nullptr;
    UINT notifyMessage = 0;
    ULONG m_refs = 1;  // the test's own reference
    bool releasedWithWindowsAlive = false;
    bool stoppedBeforeRelease = false;

private:
    QPointer<QWidget> m_video;
    QPointer<QWidget> m_notify;
    size_t m_playCount = 0;
};

class FakePlayObjectRegistration {
public:
    explicit FakePlayObjectRegistration(FakePlayObject* object);
    ~FakePlayObjectRegistration();

private:
    DWORD m_cookie = 0;
    IUnknown* m_factory = nullptr;
};
