// What the framework keeps for each window: the widgets, the object bound to
// it, its timers and menus. It lives as a child object of the window's outer
// widget and goes with it. Only the UI thread touches it.
#pragma once

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>

#include "platform/ui/winui.h"

class QMenuBar;
class QTimer;

class CWindowData : public QObject {
public:
    enum Kind {
        kTopLevel,  // outer widget with a client widget (and maybe a menu bar)
        kPlain,     // a window of its own class: popups, static frames
        kControl,   // a Qt control: button, edit, slider; Qt handles its input
    };

    CWindowData(QWidget* outer, QWidget* client, Kind kind, UINT id);
    ~CWindowData() override;

    static CWindowData* Of(const QWidget* widget);
    static CWindowData* Of(HWND hwnd) { return Of(WidgetFromHwnd(hwnd)); }
    HWND Hwnd() const { return HwndFromWidget(m_outer); }

    // The object for messages: the bound one, else one the window owns.
    CWnd* Wnd();
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    // Places menu bar and client in the outer widget now, so that WM_SIZE
    // is sent before SetWindowPos returns, as on Windows.
    void LayoutFrame();
    // Asks WM_GETMINMAXINFO and applies the minimum tracking size.
    void ApplyMinMax();
    // Window rectangle minus outer widget: the frame the window system adds.
    QSize FrameExtra() const;

    QWidget* m_outer;
    QWidget* m_client;
    Kind m_kind;
    UINT m_id;
    CWnd* m_bound = nullptr;
    std::unique_ptr<CWnd> m_temporary;
    QMenuBar* m_menuBar = nullptr;
    QMenu* m_systemMenu = nullptr;
    std::map<UINT_PTR, QTimer*> m_timers;
    HICON m_icons[2] = {nullptr, nullptr};
    int m_baseX = 0;  // dialog base units of a dialog's font at 96 dpi
    int m_baseY = 0;
    int m_dpi = 0;  // the LOGPIXELSX the dialog was built for
    UINT m_defaultId = 0;
    bool m_destroying = false;

    // WM_SIZE with the client's size, when it changed since the last one.
    void SendSize();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize m_lastClientSize{-1, -1};
};

// Installs the application-wide filter that turns key presses into
// WM_KEYDOWN/WM_SYSKEYDOWN for PreTranslateMessage, once per application.
void EnsureKeyFilter();
// Builds a CMenu for a QMenu (owned by the menu).
CMenu* MenuOf(QWidget* menu);
// The screen's LOGPIXELSX.
int ScreenLogPixelsX();
