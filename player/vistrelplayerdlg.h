// The player's main dialog: the video area, the control strip (Play,
// Fullscreen, Mute, volume) and the menu. It owns the play control, starts
// and stops streams by address, offers a retry when a connection fails, lays
// itself out for the screen's dpi and keeps the settings.
#pragma once

#include "player/fullscreenwnd.h"
#include "player/playerwindow.h"
#include "playobject.h"
#include "platform/ui/winui.h"

// The play control's notification.
#define WM_PLAYER_NOTIFY (WM_USER + 1000)
// One second after a failed start or a lost connection the retry question.
#define TIMER_RETRY 5003
#define TIMER_RETRY_ELAPSE 1000

class CVistrelPlayerDlg : public CDialogEx {
public:
    explicit CVistrelPlayerDlg(CWnd* parent = nullptr);
    ~CVistrelPlayerDlg() override;

    // 1 when the address is refused (message 111 when showErrors is set),
    // else PlayUrl's result.
    int PlayStream(CString address, BOOL showErrors);
    void SaveSettings();
    void RepositionControls();

    IPlayObject* PlayObject() const { return m_pPlayObject; }
    CPlayerWindow& VideoWindow() { return m_wndVideo; }
    CFullscreenWnd& FullscreenWindow() { return m_wndFullscreen; }
    BOOL IsCustomZoom() const { return m_bCustomZoom; }

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnInitDialog() override;

    void CreatePlayObject();
    void ReleasePlayObject();
    // Stops the control with the retry suppressed, also for the
    // notifications it posted while stopping.
    void StopWithoutRetry();

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HICON OnQueryDragIcon();
    void OnSize(UINT type, int cx, int cy);
    void OnGetMinMaxInfo(MINMAXINFO* info);
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);
    void OnTimer(UINT_PTR id);
    void OnClose();
    void OnDestroy();
    void OnLButtonDblClk(UINT flags, POINT point);
    void OnHScroll(UINT code, UINT pos, CWnd* scrollBar);
    LRESULT OnPlayerNotify(WPARAM wParam, LPARAM lParam);
    void OnMediaPlayStream();
    void OnMediaExit();
    void OnHelpAbout();
    void OnZoomOriginal();
    void OnZoomCustom();
    void OnFullscreenButton();
    void OnMuteButton();
    void OnPlayButton();
    DECLARE_MESSAGE_MAP()

    HICON m_hIcon;
    IPlayObject* m_pPlayObject = nullptr;
    CFullscreenWnd m_wndFullscreen;
    CString m_strConnection;
    BOOL m_bSuppressRetry = FALSE;
    CButton m_btnMute;
    CSliderCtrl m_sliderVolume;
    CPlayerWindow m_wndVideo;
    BOOL m_bCustomZoom = FALSE;
    CButton m_btnPlay;
    CButton m_btnFullscreen;
    // TRUE while the retry question is open: a retry timer that fires then
    // asks nothing more.
    BOOL m_bAskingRetry = FALSE;
};
