// The About box.
#pragma once

#include "platform/ui/winui.h"

class CAboutDlg : public CDialogEx {
public:
    CAboutDlg();
};
