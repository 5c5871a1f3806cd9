/*
 * Builds, once, the player's three strings, three dialog templates and single menu, all keyed by
 * the ids in resource.h. The application constructor passes the returned table to AfxSetResources,
 * so the table must outlive every dialog. Dialog positions and sizes are in dialog units. The main
 * dialog's controls get their real places from its RepositionControls. The menu's command ids are
 * handled by the main dialog's ON_COMMAND entries.
 */
#include "player/resources.h"

#include "player/resource.h"

const AFX_RESOURCES& PlayerResources() {
    // A function-local static is built on the first call and lives until the program ends. That
    // lifetime lets the address handed to AfxSetResources stay valid.
    static const AFX_RESOURCES resources{
        // Strings
        {
            {IDS_ABOUTBOX, "&Info über Vistrel Player..."},
            {IDS_INVALID_ADDRESS, "Please enter a valid address."},
            {IDS_RETRY_QUESTION, "Connection not established.\r\n\r\nWould you like to try again?"},
        },
        // Dialogs
        {
            {IDD_ABOUTBOX,
             WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS,
             0,
             170,
             62,
             0,
             "Info über Vistrel Player",
             "MS Shell Dlg",
             8,
             {
                 {"STATIC", "113", 0xFFFF, SS_ICON, 14, 14, 21, 20},
                 {"STATIC", "Vistrel Player, Version 1.2", 0xFFFF, SS_LEFT, 42, 14, 114, 8},
                 {"STATIC", "Plays live network streams.", 0xFFFF, SS_LEFT, 42, 26, 114, 8},
                 {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 113, 41, 50, 14},
             }},
            {IDD_VISTRELPLAYER_DIALOG,
             0x90CF0048,
             WS_EX_APPWINDOW,
             320,
             200,
             IDR_MENU1,
             "Vistrel Player",
             "MS Shell Dlg",
             8,
             {
                 {"BUTTON", "Mute", IDC_MUTE, BS_AUTOCHECKBOX | WS_TABSTOP, 195, 183, 32, 10},
                 {"msctls_trackbar32", "", IDC_VOLUME, TBS_AUTOTICKS | WS_TABSTOP, 248, 178, 65, 15},
                 {"STATIC", "", IDC_VIDEO, SS_BLACKFRAME, 7, 7, 15, 13},
                 {"BUTTON", "Play", IDC_PLAY, BS_PUSHBUTTON | WS_TABSTOP, 7, 179, 35, 14},
                 {"BUTTON", "Fullscreen", IDC_FULLSCREEN, BS_PUSHBUTTON | WS_TABSTOP, 46, 179, 50, 14},
             }},
            {IDD_OPENSTREAM,
             0x80C800C8,
             0,
             239,
             48,
             0,
             "Play Stream",
             "MS Shell Dlg",
             8,
             {
                 {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 27, 50, 14},
                 {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 60, 27, 50, 14},
                 {"EDIT", "", IDC_ADDRESS, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP, 7, 7, 225, 14},
             }},
        },
        // Menus
        {
            {IDR_MENU1,
             {
                 {"&Media", {{"&Play Stream", ID_MEDIA_PLAYSTREAM}, {"&Exit", ID_MEDIA_EXIT}}},
                 {"&Zoom", {{"&Original", ID_ZOOM_ORIGINAL}, {"&Custom", ID_ZOOM_CUSTOM}}},
                 {"&Help", {{"&About", ID_HELP_ABOUT}}},
             }},
        },
    };
    // Every call returns the same object.
    return resources;
}
