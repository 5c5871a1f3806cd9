#include "player/vistrelplayerapp.h"

#include "player/resources.h"
#include "player/vistrelplayerdlg.h"

CVistrelPlayerApp::CVistrelPlayerApp(const char* appName) : CWinApp(appName) {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
    AfxSetResources(&PlayerResources());
}

BOOL CVistrelPlayerApp::InitInstance() {
    CWinApp::InitInstance();
    // Profile settings go to HKEY_CURRENT_USER\Software\TWS\<program name>.
    SetRegistryKey("TWS");
    CCommandLineInfo commandLine;
    ParseCommandLine(commandLine);

    CVistrelPlayerDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    // No message loop after the dialog: the program ends.
    return FALSE;
}
