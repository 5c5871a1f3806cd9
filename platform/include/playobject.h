// The multimedia play control: an in-process COM object (the platform's, not
// the system's) that opens a stream URL through a filter graph, shows its
// video in a window it is given and reports its play state to a window as a
// message. The player drives it from its user-interface thread.
//
// Windows are the platform UI's: an HWND is the QWidget* of the window
// (qtwindow.h). Notifications reach that window's thread through its event
// queue, never by a direct call from a worker thread.
#pragma once

#include "oleauto.h"
#include "wintypes.h"

DEFINE_GUID(CLSID_PlayObject, 0xb9c4a895, 0x88eb, 0x4d84, 0xab, 0xef, 0x57, 0x42, 0xac, 0x77, 0xe9, 0x8a);
DEFINE_GUID(IID_IPlayObject, 0xe8e83e84, 0xa85b, 0x46da, 0x86, 0x8e, 0xf8, 0x2d, 0xa0, 0x36, 0x86, 0x65);

// States read through GetState.
enum : LONG {
    PLAYOBJECT_STATE_STOPPED = 0,
    PLAYOBJECT_STATE_OPENING = 1,
    PLAYOBJECT_STATE_PLAYING = 3,
};

// The lParam of a notification that reports a connection that failed or was
// lost: low word 1, high word 3. Other notifications carry 0.
inline constexpr LONG_PTR PLAYOBJECT_NOTIFY_CONNECTION_LOST = (3 << 16) | 1;

struct IPlayObject : public IUnknown {
    // Opens and plays the URL on a worker thread, also in place of a playing
    // stream; returns at once. S_OK: started.
    STDMETHOD(PlayUrl)(BSTR url) PURE;
    // -10000 (silent) to 0 (full), hundredths of a decibel.
    STDMETHOD(SetVolume)(LONG volume) PURE;
    STDMETHOD(GetState)(LONG* pState) PURE;
    // Video goes to this window from now on, also while playing.
    STDMETHOD(SetVideoWindow)(HWND hwnd) PURE;
    // 1 mutes, 0 restores the sound.
    STDMETHOD(SetMute)(LONG mute) PURE;
    // Where notifications go: message msg with wParam 0 on every state
    // change.
    STDMETHOD(SetNotifyWindow)(HWND hwnd, UINT msg) PURE;
    STDMETHOD(SetStartupFlagA)(VARIANT_BOOL flag) PURE;
    STDMETHOD(Stop)() PURE;
    // 1: the control sizes the video window to the picture; 0: the picture
    // is fitted into the window's size.
    STDMETHOD(SetAutoSize)(SHORT autoSize) PURE;
    STDMETHOD(SetStartupFlagB)(VARIANT_BOOL flag, LONG value) PURE;
};
VORN_INTERFACE_IID(IPlayObject, IID_IPlayObject);
