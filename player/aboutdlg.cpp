/*
 * Constructs the About box from its IDD_ABOUTBOX dialog template.
 */
#include "player/aboutdlg.h"

#include "player/resource.h"

CAboutDlg::CAboutDlg() : CDialogEx(IDD_ABOUTBOX) {}
