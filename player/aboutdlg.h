// The About box.
#pragma once

#include "winui.h"

class CAboutDlg : public CDialogEx {
public:
    CAboutDlg();
};
