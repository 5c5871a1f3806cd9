#include "player/playerwindow.h"

#include "player/dpiscale.h"

BEGIN_MESSAGE_MAP(CPlayerWindow, CStatic)
ON_WM_SIZE()
ON_WM_LBUTTONDBLCLK()
ON_WM_PAINT()
END_MESSAGE_MAP()

void CPlayerWindow::OnSize(UINT type, int cx, int cy) {
    CStatic::OnSize(type, cx, cy);
    CWnd* dialog = GetParent();
    if (!dialog) return;
    m_bAdjustingParent = TRUE;
    CRect client;
    CRect window;
    dialog->GetClientRect(&client);
    dialog->GetWindowRect(&window);
    // The dialog's client area becomes this window plus the control strip;
    // when the dialog's own layout sized this window, nothing moves.
    dialog->SetWindowPos(nullptr, 0, 0, cx + (window.Width() - client.Width()),
                         cy + (window.Height() - client.Height()) + ScaleFrom96Dpi(30), SWP_NOMOVE);
    m_bAdjustingParent = FALSE;
}

void CPlayerWindow::OnLButtonDblClk(UINT flags, POINT point) {
    if (CWnd* dialog = GetParent()) dialog->SendMessage(WM_LBUTTONDBLCLK, 0, 0);
    CStatic::OnLButtonDblClk(flags, point);
}

void CPlayerWindow::OnPaint() {
    CPaintDC dc(this);
    CRect rect;
    GetClientRect(&rect);
    dc.FillSolidRect(&rect, RGB(0, 0, 0));
}
