// The video window: the static control that the play control draws into. In
// Original zoom the play control sizes it to the picture, and it sizes the
// main dialog around itself.
#pragma once

#include "platform/ui/winui.h"

class CPlayerWindow : public CStatic {
public:
    // TRUE while this window resizes the main dialog: the dialog's layout
    // then leaves this window alone.
    BOOL m_bAdjustingParent = FALSE;

protected:
    void OnSize(UINT type, int cx, int cy);
    void OnLButtonDblClk(UINT flags, POINT point);
    void OnPaint();
    DECLARE_MESSAGE_MAP()
};
