// How the platform's windows meet Qt: an HWND is the QWidget* of the window,
// and a posted window message travels as a CWinMessageEvent through the Qt
// event queue of the widget's thread. The UI framework (platform/ui) turns
// that event into a call of the window's message handler; other platform
// pieces (the play control) post it without linking the framework.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "wintypes.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

inline QWidget* WidgetFromHwnd(HWND hwnd) { return reinterpret_cast<QWidget*>(hwnd); }
inline HWND HwndFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }

class CWinMessageEvent : public QEvent {
public:
    // One fixed event type for every library of the process.
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 0x4D53);

    CWinMessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(kType), m_message(message), m_wParam(wParam), m_lParam(lParam) {}

    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

// Posts a message to a window's queue from any thread.
inline void PostWinMessage(QWidget* widget, UINT message, WPARAM wParam, LPARAM lParam) {
    QCoreApplication::postEvent(widget, new CWinMessageEvent(message, wParam, lParam));
}
