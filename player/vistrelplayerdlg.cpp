/*
 * Runs the main player window. It creates the COM play control and points the control's video at
 * the embedded video window or at the full-screen popup. It turns user actions into play, stop,
 * volume and zoom calls. Settings are read from the profile in OnInitDialog and written back
 * before each accepted play and on exit or close. The retry timer is armed by a PlayUrl result
 * other than S_OK, or by one kind of WM_PLAYER_NOTIFY. m_bSuppressRetry keeps the notify path from
 * arming the timer during the dialog's own stops and restarts. OnDestroy stops and releases the
 * control while the windows still exist.
 */
#include "player/vistrelplayerdlg.h"

#include "player/aboutdlg.h"
#include "objbase.h"
#include "player/dpiscale.h"
#include "player/openstream.h"
#include "player/resource.h"

namespace {

// The profile section that holds every setting this dialog reads and writes.
const char kSection[] = "TWSettings";
// PlayStream strips this scheme from an address and its Format writes the same text back once. So
// an address with the scheme and one without give one URL.
const char kStreamScheme[] = "zksf://";

}  // namespace

BEGIN_MESSAGE_MAP(CVistrelPlayerDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_SIZE()
ON_WM_GETMINMAXINFO()
ON_WM_INITMENUPOPUP()
ON_WM_TIMER()
ON_WM_CLOSE()
ON_WM_DESTROY()
ON_WM_LBUTTONDBLCLK()
ON_WM_HSCROLL()
ON_MESSAGE(WM_PLAYER_NOTIFY, &CVistrelPlayerDlg::OnPlayerNotify)
ON_COMMAND(ID_MEDIA_PLAYSTREAM, &CVistrelPlayerDlg::OnMediaPlayStream)
ON_COMMAND(ID_MEDIA_EXIT, &CVistrelPlayerDlg::OnMediaExit)
ON_COMMAND(ID_HELP_ABOUT, &CVistrelPlayerDlg::OnHelpAbout)
ON_COMMAND(ID_ZOOM_ORIGINAL, &CVistrelPlayerDlg::OnZoomOriginal)
ON_COMMAND(ID_ZOOM_CUSTOM, &CVistrelPlayerDlg::OnZoomCustom)
ON_BN_CLICKED(IDC_FULLSCREEN, &CVistrelPlayerDlg::OnFullscreenButton)
ON_BN_CLICKED(IDC_MUTE, &CVistrelPlayerDlg::OnMuteButton)
ON_BN_CLICKED(IDC_PLAY, &CVistrelPlayerDlg::OnPlayButton)
END_MESSAGE_MAP()

CVistrelPlayerDlg::CVistrelPlayerDlg(CWnd* parent) : CDialogEx(IDD_VISTRELPLAYER_DIALOG, parent) {
    // m_hIcon stays null when no application object exists yet.
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr;
}

CVistrelPlayerDlg::~CVistrelPlayerDlg() {
    // A dialog that never ran its window still holds no control; one whose
    // window is gone released it in OnDestroy.
    if (m_hWnd) DestroyWindow();
    // Does nothing when OnDestroy has already released the control.
    ReleasePlayObject();
}

void CVistrelPlayerDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_MUTE, m_btnMute);
    DDX_Control(dx, IDC_VOLUME, m_sliderVolume);
    // DDX_Control attaches each control to its member. Through this, the video static's sizing,
    // double-click and paint messages reach that member's handlers.
    DDX_Control(dx, IDC_VIDEO, m_wndVideo);
    DDX_Control(dx, IDC_PLAY, m_btnPlay);
    DDX_Control(dx, IDC_FULLSCREEN, m_btnFullscreen);
}

BOOL CVistrelPlayerDlg::PreTranslateMessage(MSG* msg) {
    // Neither Enter nor Escape ends the player or presses a button.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
    return CDialogEx::PreTranslateMessage(msg);
}

BOOL CVistrelPlayerDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    // The About entry is added only when IDS_ABOUTBOX loads non-empty; OnSysCommand routes it to
    // OnHelpAbout.
    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
        CString about;
        if (about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // This thread is the control's single-threaded apartment for the
    // program's life.
    CoInitialize(nullptr);

    // The popup is created hidden and owned by this dialog, so ToggleFullscreen finds the dialog
    // through GetParent. CS_DBLCLKS lets the popup receive the double-clicks that toggle it.
    m_wndFullscreen.CreateEx(0, AfxRegisterWndClass(CS_PARENTDC | CS_DBLCLKS), "fullScreenWnd", WS_POPUP,
                             CRect(0, 0, 0, 0), this, 0);
    // This must come after CoInitialize and after the base OnInitDialog has attached m_wndVideo,
    // whose handle goes to the control.
    CreatePlayObject();

    CWinApp* app = AfxGetApp();
    // The connection is empty when never saved; the Play button then opens the Play Stream dialog
    // instead.
    m_strConnection = app->GetProfileString(kSection, "Connection", CString());
    m_sliderVolume.SetRange(0, 100, FALSE);
    m_sliderVolume.SetTicFreq(50);
    m_btnMute.SetCheck(static_cast<int>(app->GetProfileInt(kSection, "Mute", 0)));
    m_sliderVolume.SetPos(static_cast<int>(app->GetProfileInt(kSection, "Volume", 100)));
    // With custom zoom, the saved outer size (default 600 by 400) is applied before the layout. In
    // Original zoom the template size holds until a stream sizes the video.
    m_bCustomZoom = static_cast<BOOL>(app->GetProfileInt(kSection, "CustomZoom", 0));
    if (m_bCustomZoom) {
        SetWindowPos(nullptr, 0, 0, static_cast<int>(app->GetProfileInt(kSection, "Width", 600)),
                     static_cast<int>(app->GetProfileInt(kSection, "Height", 400)), SWP_NOMOVE | SWP_NOZORDER);
    }
    RepositionControls();
    if (m_pPlayObject) {
        // The slider's 0..100 maps to (pos - 100) * 100. Position 100 gives 0, 50 gives -5000 and
        // 0 gives -10000.
        m_pPlayObject->SetVolume((m_sliderVolume.GetPos() - 100) * 100);
        m_pPlayObject->SetMute(m_btnMute.GetCheck());
    }
    return TRUE;
}

void CVistrelPlayerDlg::CreatePlayObject() {
    // Creation happens once; a later call keeps the existing control.
    if (m_pPlayObject) return;
    HRESULT hr = CoCreateInstance(CLSID_PlayObject, nullptr, CLSCTX_INPROC_SERVER, IID_IPlayObject,
                                  reinterpret_cast<void**>(&m_pPlayObject));
    // A success code with a null pointer also counts as failure. The dialog then runs without a
    // control, and every handler checks m_pPlayObject.
    if (FAILED(hr) || !m_pPlayObject) {
        m_pPlayObject = nullptr;
        MessageBox("Can't instantiate play object", CString(), MB_OK);
        return;
    }
    // Video starts in the embedded window, and the control's notifications come to this dialog as
    // WM_PLAYER_NOTIFY.
    m_pPlayObject->SetVideoWindow(m_wndVideo.m_hWnd);
    m_pPlayObject->SetNotifyWindow(m_hWnd, WM_PLAYER_NOTIFY);
    m_pPlayObject->SetStartupFlagA(VARIANT_FALSE);
    m_pPlayObject->SetStartupFlagB(VARIANT_TRUE, -1);
}

void CVistrelPlayerDlg::ReleasePlayObject() {
    if (!m_pPlayObject) return;
    // The member is cleared before Release, so anything reached during Release sees no control.
    IPlayObject* play = m_pPlayObject;
    m_pPlayObject = nullptr;
    play->Release();
}

void CVistrelPlayerDlg::StopWithoutRetry() {
    if (!m_pPlayObject) return;
    // The flag is restored rather than cleared, so a caller that had already set it still has it
    // set after the stop.
    const BOOL saved = m_bSuppressRetry;
    m_bSuppressRetry = TRUE;
    m_pPlayObject->Stop();
    // What the control posted while it stopped belongs to this stop.
    DispatchPostedMessages();
    m_bSuppressRetry = saved;
}

void CVistrelPlayerDlg::SaveSettings() {
    CWinApp* app = AfxGetApp();
    app->WriteProfileString(kSection, "Connection", m_strConnection);
    app->WriteProfileInt(kSection, "Mute", m_btnMute.GetCheck());
    app->WriteProfileInt(kSection, "Volume", m_sliderVolume.GetPos());
    app->WriteProfileInt(kSection, "CustomZoom", m_bCustomZoom);
    // The size is stored only for custom zoom; in Original zoom the size follows the picture.
    if (m_bCustomZoom) {
        // The restored size, also while minimised or maximised: that is the
        // size the next start comes back to.
        WINDOWPLACEMENT placement{};
        placement.length = sizeof(placement);
        CRect rect;
        // rcNormalPosition is used when available, and the current window rectangle otherwise.
        if (GetWindowPlacement(&placement))
            rect = placement.rcNormalPosition;
        else
            GetWindowRect(&rect);
        app->WriteProfileInt(kSection, "Width", rect.Width());
        app->WriteProfileInt(kSection, "Height", rect.Height());
    }
}

int CVistrelPlayerDlg::PlayStream(CString address, BOOL showErrors) {
    // A rejected address returns 1 without saving or touching the control. showErrors picks
    // between a message box and silence; for example, OnZoomOriginal with no connection quietly
    // does nothing.
    if (!IsAcceptedAddress(address)) {
        if (showErrors) {
            CString text;
            text.LoadString(IDS_INVALID_ADDRESS);
            MessageBox(text, CString(), MB_ICONERROR);
        }
        return 1;
    }
    SaveSettings();
    // Full screen is left first: the popup's double-click handler hides it and hands the video
    // back to the embedded window, before auto-size is set.
    if (m_wndFullscreen.IsWindowVisible()) m_wndFullscreen.SendMessage(WM_LBUTTONDBLCLK, 0, 0);
    // Without a play control there is nothing to start and nothing to retry.
    if (!m_pPlayObject) return E_POINTER;
    // In Original zoom the control sizes the video window, and the video window then sizes the
    // dialog around itself. Custom zoom keeps the current size.
    m_pPlayObject->SetAutoSize(m_bCustomZoom ? 0 : 1);
    address.Replace(kStreamScheme, "");
    CString url;
    url.Format("zksf://%s", address.ToUtf8().c_str());
    BSTR text = url.AllocSysString();
    HRESULT hr = m_pPlayObject->PlayUrl(text);
    // Any result but S_OK, S_FALSE included, arms the retry timer, whatever m_bSuppressRetry
    // holds.
    if (hr != S_OK) SetTimer(TIMER_RETRY, TIMER_RETRY_ELAPSE, nullptr);
    // The BSTR belongs to this method and is freed after the call.
    SysFreeString(text);
    return hr;
}

LRESULT CVistrelPlayerDlg::OnPlayerNotify(WPARAM wParam, LPARAM lParam) {
    // Only notifications with wParam 0 are handled; others are ignored.
    if (wParam != 0) return 0;
    LONG state = 0;
    if (m_pPlayObject) m_pPlayObject->GetState(&state);
    // The Play button's label follows the control's state on every notification.
    m_btnPlay.SetWindowText(state == PLAYOBJECT_STATE_PLAYING ? "Stop" : "Play");
    // Only this one lParam pair arms the retry, and only while no suppression is on.
    if (LOWORD(lParam) == 1 && HIWORD(lParam) == 3 && !m_bSuppressRetry)
        SetTimer(TIMER_RETRY, TIMER_RETRY_ELAPSE, nullptr);
    return 0;
}

void CVistrelPlayerDlg::OnTimer(UINT_PTR id) {
    if (id == TIMER_RETRY) {
        // The timer is killed on its first tick, so each arming gives at most one question.
        KillTimer(TIMER_RETRY);
        // One question at a time: a retry armed while it is open is the
        // same failure.
        if (!m_bAskingRetry) {
            // The stop runs with suppression on, so its own notifications do not re-arm the timer.
            StopWithoutRetry();
            CString question;
            question.LoadString(IDS_RETRY_QUESTION);
            m_bAskingRetry = TRUE;
            // MessageBox runs a modal loop that dispatches timer ticks and notifications. While it
            // is open, the flag makes those ticks do nothing.
            const int answer = MessageBox(question, CString(), MB_YESNO);
            m_bAskingRetry = FALSE;
            // m_hWnd is checked because the dialog may have been destroyed while the box was open.
            // Yes replays the saved connection with errors shown.
            if (answer == IDYES && m_hWnd) PlayStream(m_strConnection, TRUE);
        }
    }
    CDialogEx::OnTimer(id);
}

void CVistrelPlayerDlg::OnMediaPlayStream() {
    COpenStream dialog(this);
    // The Play Stream dialog opens prefilled with the last connection.
    dialog.m_strAddress = m_strConnection;
    if (dialog.DoModal() != IDOK) return;
    // Suppression covers the start, so notifications handled while PlayStream runs do not arm the
    // retry. A failed PlayUrl still arms it inside PlayStream.
    m_bSuppressRetry = TRUE;
    PlayStream(dialog.m_strAddress, TRUE);
    // The dialog's OK already required an accepted address. The address is stored so the Play
    // button replays it.
    m_strConnection = dialog.m_strAddress;
    m_bSuppressRetry = FALSE;
}

void CVistrelPlayerDlg::OnPlayButton() {
    LONG state = 0;
    if (m_pPlayObject) m_pPlayObject->GetState(&state);
    // The state stays 0 without a control. The button then opens Play Stream or calls PlayStream,
    // which returns E_POINTER.
    if (state == PLAYOBJECT_STATE_PLAYING) {
        StopWithoutRetry();
    } else if (m_strConnection.IsEmpty()) {
        OnMediaPlayStream();
    } else {
        // A saved connection is replayed silently; a bad one shows no message.
        PlayStream(m_strConnection, FALSE);
    }
}

void CVistrelPlayerDlg::OnMediaExit() {
    SaveSettings();
    // Ending the dialog returns DoModal in InitInstance, and the program ends.
    CDialog::OnOK();
}

void CVistrelPlayerDlg::OnClose() {
    // Closing through the caption button also saves the settings.
    SaveSettings();
    CDialogEx::OnClose();
}

void CVistrelPlayerDlg::OnDestroy() {
    // The control's threads draw into and post to our windows: stop it and
    // let it go while every window still exists.
    KillTimer(TIMER_RETRY);
    if (m_pPlayObject) {
        StopWithoutRetry();
        // The notify window is detached after the stop, so nothing more is posted to this dialog.
        m_pPlayObject->SetNotifyWindow(nullptr, 0);
        ReleasePlayObject();
    }
    CDialogEx::OnDestroy();
}

void CVistrelPlayerDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // The system uses the low four bits of system-command ids, so they are masked off before the
    // compare.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        OnHelpAbout();
        return;
    }
    CDialogEx::OnSysCommand(id, lParam);
}

void CVistrelPlayerDlg::OnHelpAbout() {
    CAboutDlg about;
    about.DoModal();
}

HICON CVistrelPlayerDlg::OnQueryDragIcon() { return m_hIcon; }

void CVistrelPlayerDlg::OnLButtonDblClk(UINT flags, POINT point) {
    // A double-click on the dialog toggles full screen through the popup's own handler. The video
    // window forwards its double-clicks here too.
    m_wndFullscreen.SendMessage(WM_LBUTTONDBLCLK, 0, 0);
    CDialogEx::OnLButtonDblClk(flags, point);
}

// The Fullscreen button takes the same path as a double-click.
void CVistrelPlayerDlg::OnFullscreenButton() { m_wndFullscreen.SendMessage(WM_LBUTTONDBLCLK, 0, 0); }

void CVistrelPlayerDlg::OnMuteButton() {
    // The check state, 0 or 1, goes to the control as it is.
    if (m_pPlayObject) m_pPlayObject->SetMute(m_btnMute.GetCheck());
}

void CVistrelPlayerDlg::OnHScroll(UINT code, UINT pos, CWnd* scrollBar) {
    // Only the volume slider changes the volume; other horizontal scroll sources fall through.
    if (scrollBar && scrollBar->m_hWnd == m_sliderVolume.m_hWnd && m_pPlayObject)
        m_pPlayObject->SetVolume((m_sliderVolume.GetPos() - 100) * 100);
    CDialogEx::OnHScroll(code, pos, scrollBar);
}

// ---------------------------------------------------------------------------
// Layout and zoom

void CVistrelPlayerDlg::RepositionControls() {
    // The video fills the client area above a strip that is 30 px at 96 dpi. Play and Fullscreen
    // are anchored bottom-left, Mute and volume bottom-right. At 120 dpi the strip is 37 px, and
    // Play sits at x 5, 33 px above the bottom.
    CRect rc;
    GetClientRect(&rc);
    // This is skipped while the video window sizes the dialog. Resizing the video here would
    // otherwise re-enter its OnSize.
    if (!m_wndVideo.m_bAdjustingParent)
        m_wndVideo.SetWindowPos(nullptr, 0, 0, rc.Width(), rc.Height() - ScaleFrom96Dpi(30), 0);
    m_btnPlay.SetWindowPos(nullptr, rc.left + ScaleFrom96Dpi(4), rc.bottom - ScaleFrom96Dpi(27), 0, 0, SWP_NOSIZE);
    m_btnFullscreen.SetWindowPos(nullptr, rc.left + ScaleFrom96Dpi(60), rc.bottom - ScaleFrom96Dpi(27), 0, 0,
                                 SWP_NOSIZE);
    m_btnMute.SetWindowPos(nullptr, rc.right - ScaleFrom96Dpi(150), rc.bottom - ScaleFrom96Dpi(22), 0, 0, SWP_NOSIZE);
    m_sliderVolume.SetWindowPos(nullptr, rc.right - ScaleFrom96Dpi(100), rc.bottom - ScaleFrom96Dpi(27), 0, 0,
                                SWP_NOSIZE);
}

void CVistrelPlayerDlg::OnSize(UINT type, int cx, int cy) {
    // Layout is skipped until the dialog is shown, for example during the custom-zoom SetWindowPos
    // in OnInitDialog, which then calls RepositionControls itself.
    if (IsWindowVisible()) {
        RepositionControls();
        // Only the control strip is invalidated, so stale button images there are erased.
        CRect strip(0, cy - ScaleFrom96Dpi(30), cx, cy);
        InvalidateRect(&strip, TRUE);
    }
    CDialogEx::OnSize(type, cx, cy);
}

void CVistrelPlayerDlg::OnGetMinMaxInfo(MINMAXINFO* info) {
    // The minimum is 320 by 100 at 96 dpi, and 480 by 150 at 144 dpi.
    info->ptMinTrackSize.x = ScaleFrom96Dpi(320);
    info->ptMinTrackSize.y = ScaleFrom96Dpi(100);
    CDialogEx::OnGetMinMaxInfo(info);
}

void CVistrelPlayerDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        CRect rect;
        GetClientRect(&rect);
        // The icon is centred in the client area; the +1 rounds an odd remainder up.
        dc.DrawIcon((rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2,
                    (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2, m_hIcon);
        return;
    }
    {
        // The braces end this paint DC before the base handler runs.
        CPaintDC dc(this);
        CRect rect;
        GetClientRect(&rect);
        // The strip is left out, so the controls area keeps the dialog's background.
        rect.bottom -= ScaleFrom96Dpi(30);
        dc.FillSolidRect(&rect, RGB(0, 0, 0));
    }
    CDialogEx::OnPaint();
}

void CVistrelPlayerDlg::OnZoomOriginal() {
    // Original zoom returns to the picture's size by replaying the current connection with
    // auto-size on. With no valid connection, only the flag changes.
    m_bCustomZoom = FALSE;
    m_bSuppressRetry = TRUE;
    PlayStream(m_strConnection, FALSE);
    m_bSuppressRetry = FALSE;
}

void CVistrelPlayerDlg::OnZoomCustom() {
    m_bCustomZoom = TRUE;
    // Auto-size is turned off at once, so the current stream no longer sizes the video window.
    if (m_pPlayObject) m_pPlayObject->SetAutoSize(0);
    CWinApp* app = AfxGetApp();
    // This is the size SaveSettings stored, which it writes only while custom zoom is on; the
    // defaults are 600 by 400.
    SetWindowPos(nullptr, 0, 0, static_cast<int>(app->GetProfileInt(kSection, "Width", 600)),
                 static_cast<int>(app->GetProfileInt(kSection, "Height", 400)), SWP_NOMOVE);
}

void CVistrelPlayerDlg::OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu) {
    CDialogEx::OnInitMenuPopup(popup, index, sysMenu);
    if (!popup) return;
    // Check marks are set on every popup as it opens. Popups without these items are left
    // unchanged.
    popup->CheckMenuItem(ID_ZOOM_ORIGINAL, MF_BYCOMMAND | (m_bCustomZoom ? MF_UNCHECKED : MF_CHECKED));
    popup->CheckMenuItem(ID_ZOOM_CUSTOM, MF_BYCOMMAND | (m_bCustomZoom ? MF_CHECKED : MF_UNCHECKED));
}
