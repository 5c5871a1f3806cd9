// The full-screen window: a borderless popup owned by the main dialog that
// covers one monitor and takes the video while it is shown.
#pragma once

#include "platform/ui/winui.h"

class CFullscreenWnd : public CWnd {
public:
    // Shown: the video goes back to the dialog and the popup hides. Hidden:
    // the popup covers the monitor that holds most of the dialog and takes
    // the video.
    void ToggleFullscreen();
    BOOL PreTranslateMessage(MSG* msg) override;

protected:
    void OnPaint();
    void OnLButtonDblClk(UINT flags, POINT point);
    DECLARE_MESSAGE_MAP()
};
