/*
 * Moves the video between the player dialog's embedded video window and a borderless popup that
 * covers one monitor. ToggleFullscreen is the single switch. Escape, a double-click on the popup,
 * and the dialog's double-clicks and Fullscreen button all reach it; the dialog gets there by
 * sending WM_LBUTTONDBLCLK to the popup. The popup paints its client area black.
 */
#include "player/fullscreenwnd.h"

#include "playobject.h"
#include "player/vistrelplayerdlg.h"

BEGIN_MESSAGE_MAP(CFullscreenWnd, CWnd)
ON_WM_PAINT()
ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

void CFullscreenWnd::ToggleFullscreen() {
    // The owner of the popup must be the player dialog; with any other owner the toggle does
    // nothing.
    auto* dialog = dynamic_cast<CVistrelPlayerDlg*>(GetParent());
    if (!dialog) return;
    IPlayObject* play = dialog->PlayObject();
    if (IsWindowVisible()) {
        // Auto-size stays off: the next stream sets it from the zoom.
        if (play) play->SetVideoWindow(dialog->VideoWindow().m_hWnd);
        ShowWindow(SW_HIDE);
        return;
    }
    CRect dialogRect;
    dialog->GetWindowRect(&dialogRect);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // If the monitor cannot be queried, the popup stays hidden and the video stays in the dialog.
    if (!GetMonitorInfo(MonitorFromRect(&dialogRect, MONITOR_DEFAULTTONEAREST), &info)) return;
    const CRect monitor(info.rcMonitor);
    SetWindowPos(nullptr, monitor.left, monitor.top, monitor.Width(), monitor.Height(), 0);
    if (play) {
        // Auto-size is turned off so the control does not shrink the popup to the picture's size.
        play->SetAutoSize(0);
        play->SetVideoWindow(m_hWnd);
    }
    ShowWindow(SW_SHOW);
}

BOOL CFullscreenWnd::PreTranslateMessage(MSG* msg) {
    // Alt+Enter and Alt+F4 are swallowed while the popup has them, so neither reaches the system.
    if (msg->message == WM_SYSKEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_F4)) return TRUE;
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
        ToggleFullscreen();
        return TRUE;
    }
    return CWnd::PreTranslateMessage(msg);
}

void CFullscreenWnd::OnPaint() {
    CPaintDC dc(this);
    CRect rect;
    GetClientRect(&rect);
    dc.FillSolidRect(&rect, RGB(0, 0, 0));
}

void CFullscreenWnd::OnLButtonDblClk(UINT flags, POINT point) {
    ToggleFullscreen();
    CWnd::OnLButtonDblClk(flags, point);
}
