// The platform's user-interface framework: the application object, windows
// with message maps, modal dialogs built from templates in dialog units,
// controls, menus, timers, message boxes, profile settings and the screen
// queries a dialog-based program needs, on Qt 6 Widgets.
//
// Window handles are widgets (qtwindow.h). A top-level window is an outer
// widget (the "window rectangle": menu bar and client) holding a client
// widget; child controls live in their dialog's client widget, so client
// coordinates are the client widget's. Everything here runs on the thread
// that owns the QApplication; other threads only post messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "oleauto.h"
#include "qtwindow.h"
#include "registry.h"

class QIcon;
class QMenu;
class QPainter;
class QScreen;

// ---------------------------------------------------------------------------
// Handles and records.

typedef struct HMENU__* HMENU;        // a QMenu* (a menu bar's popup or a system menu)
typedef struct HICON__* HICON;        // an application-owned QIcon*
typedef struct HDC__* HDC;            // a CDC*
typedef struct HMONITOR__* HMONITOR;  // a QScreen*
typedef DWORD COLORREF;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEINTRESOURCE(i) ((LPCSTR)(ULONG_PTR)((WORD)(i)))

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct MINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;
    POINT ptMaxTrackSize;
};

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

struct WINDOWPLACEMENT {
    UINT length;
    UINT flags;
    UINT showCmd;
    POINT ptMinPosition;
    POINT ptMaxPosition;
    RECT rcNormalPosition;
};

// ---------------------------------------------------------------------------
// Message and constant values, as Windows defines them.

#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_GETMINMAXINFO 0x0024
#define WM_ICONERASEBKGND 0x0027
#define WM_QUERYDRAGICON 0x0037
#define WM_KEYDOWN 0x0100
#define WM_SYSKEYDOWN 0x0104
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_INITMENUPOPUP 0x0117
#define WM_LBUTTONDBLCLK 0x0203
#define WM_USER 0x0400

#define BN_CLICKED 0
#define TB_THUMBTRACK 5
#define TB_ENDTRACK 8

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define MB_OK 0x00000000
#define MB_YESNO 0x00000004
#define MB_ICONERROR 0x00000010
#define MB_ICONQUESTION 0x00000020
#define MB_ICONWARNING 0x00000030
#define MB_ICONINFORMATION 0x00000040

#define MF_STRING 0x00000000
#define MF_BYCOMMAND 0x00000000
#define MF_UNCHECKED 0x00000000
#define MF_CHECKED 0x00000008
#define MF_SEPARATOR 0x00000800

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_MAXIMIZE 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

#define SC_SIZE 0xF000
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_F4 0x73

#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define SM_CXICON 11
#define SM_CYICON 12

#define MONITOR_DEFAULTTONULL 0
#define MONITOR_DEFAULTTOPRIMARY 1
#define MONITOR_DEFAULTTONEAREST 2

#define ICC_WIN95_CLASSES 0x000000FF
#define AFX_RESTART_MANAGER_SUPPORT_RESTART 0x01

// Window styles of the templates.
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_TABSTOP 0x00010000L
#define DS_MODALFRAME 0x80L
#define DS_SETFONT 0x40L
#define DS_FIXEDSYS 0x0008L
#define WS_EX_APPWINDOW 0x00040000L
#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BS_AUTOCHECKBOX 0x3L
#define SS_LEFT 0x0L
#define SS_ICON 0x3L
#define SS_BLACKFRAME 0x7L
#define ES_AUTOHSCROLL 0x80L
#define TBS_AUTOTICKS 0x1L
#define CS_PARENTDC 0x0080
#define CS_DBLCLKS 0x0008

// The platform's own: LOGPIXELSX of the screen, overriding what the screen
// reports (tests, and screens that report nonsense). 48 to 960.
#define VORN_LOGPIXELSX_ENV "VORN_LOGPIXELSX"

// ---------------------------------------------------------------------------
// Strings: UTF-16 like the Windows build's CString; narrow texts given to it
// are UTF-8.

class CString {
public:
    CString() = default;
    CString(const char* utf8);
    CString(const WCHAR* text);
    CString(const WCHAR* text, int length);
    CString(std::u16string text) : m_str(std::move(text)) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    // Position of the first occurrence at or after start, or -1.
    int Find(const CString& sub, int start = 0) const;
    int Find(WCHAR ch, int start = 0) const;
    // Replaces every occurrence; returns how many.
    int Replace(const CString& oldText, const CString& newText);
    CString Left(int count) const;
    CString Mid(int first) const;
    // printf rules on UTF-8; %s takes a UTF-8 char*.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    BOOL LoadString(UINT id);
    // A BSTR of the whole text with its length; throws CMemoryException when
    // no memory is left.
    BSTR AllocSysString() const;

    operator const WCHAR*() const { return m_str.c_str(); }
    const std::u16string& str() const { return m_str; }
    std::string ToUtf8() const;
    CString& operator+=(const CString& other) {
        m_str += other.m_str;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_str + b.m_str); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }

private:
    std::u16string m_str;
};

class CMemoryException : public std::exception {
public:
    const char* what() const noexcept override { return "out of memory"; }
};
[[noreturn]] void AfxThrowMemoryException();

class CRect : public RECT {
public:
    CRect() { left = top = right = bottom = 0; }
    CRect(LONG l, LONG t, LONG r, LONG b) {
        left = l;
        top = t;
        right = r;
        bottom = b;
    }
    CRect(const RECT& r) : RECT(r) {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    bool IsRectEmpty() const { return Width() <= 0 || Height() <= 0; }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---------------------------------------------------------------------------
// Resources: the program hands the framework its string table, dialog
// templates and menus at start (AfxSetResources), as the Windows build finds
// them in its resource section.

struct AFX_DLGITEM {
    const char* className;  // "BUTTON", "STATIC", "EDIT", "msctls_trackbar32"
    const char* text;
    UINT id;
    DWORD style;
    short x, y, cx, cy;  // dialog units
};

struct AFX_DLGTEMPLATE {
    UINT id;
    DWORD style;
    DWORD exStyle;
    short cx, cy;  // dialog units
    UINT menuId;   // 0: none
    const char* caption;
    const char* fontName;
    WORD pointSize;
    std::vector<AFX_DLGITEM> items;
};

struct AFX_MENUITEM {
    const char* text;  // nullptr: a separator
    UINT id;
};

struct AFX_MENUPOPUP {
    const char* text;
    std::vector<AFX_MENUITEM> items;
};

struct AFX_MENUTEMPLATE {
    UINT id;
    std::vector<AFX_MENUPOPUP> popups;
};

struct AFX_RESOURCES {
    std::map<UINT, const char*> strings;
    std::vector<AFX_DLGTEMPLATE> dialogs;
    std::vector<AFX_MENUTEMPLATE> menus;
};

// The table stays the caller's and must outlive every window.
void AfxSetResources(const AFX_RESOURCES* resources);
const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT id);

// ---------------------------------------------------------------------------
// Message maps.

class CWnd;
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // WM_*; WM_COMMAND entries match nCode and nID
    UINT nCode;
    UINT nID;
    LRESULT (*pfn)(CWnd* wnd, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                     \
protected:                                        \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
        typedef theClass ThisClass;                                                   \
        typedef baseClass TheBaseClass;                                               \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                         \
    { 0, 0, 0, nullptr }                                                                          \
    }                                                                                             \
    ;                                                                                             \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                                           \
    }

#define AFX_ENTRY_(msg, code, id, body)                                       \
    {msg, code, id, [](CWnd* w_, WPARAM wParam_, LPARAM lParam_) -> LRESULT { \
         ThisClass* self_ = static_cast<ThisClass*>(w_);                      \
         (void)self_;                                                         \
         (void)wParam_;                                                       \
         (void)lParam_;                                                       \
         body                                                                 \
     }},

#define ON_MESSAGE(msg, fn) AFX_ENTRY_(msg, 0, 0, return (self_->*(fn))(wParam_, lParam_);)
#define ON_COMMAND(id, fn) AFX_ENTRY_(WM_COMMAND, 0, id, (self_->*(fn))(); return 0;)
#define ON_BN_CLICKED(id, fn) AFX_ENTRY_(WM_COMMAND, BN_CLICKED, id, (self_->*(fn))(); return 0;)
#define ON_WM_SIZE() \
    AFX_ENTRY_(WM_SIZE, 0, 0, self_->OnSize((UINT)wParam_, LOWORD(lParam_), HIWORD(lParam_)); return 0;)
#define ON_WM_PAINT() AFX_ENTRY_(WM_PAINT, 0, 0, self_->OnPaint(); return 0;)
#define ON_WM_CLOSE() AFX_ENTRY_(WM_CLOSE, 0, 0, self_->OnClose(); return 0;)
#define ON_WM_DESTROY() AFX_ENTRY_(WM_DESTROY, 0, 0, self_->OnDestroy(); return 0;)
#define ON_WM_TIMER() AFX_ENTRY_(WM_TIMER, 0, 0, self_->OnTimer((UINT_PTR)wParam_); return 0;)
#define ON_WM_SYSCOMMAND() AFX_ENTRY_(WM_SYSCOMMAND, 0, 0, self_->OnSysCommand((UINT)wParam_, lParam_); return 0;)
#define ON_WM_QUERYDRAGICON() AFX_ENTRY_(WM_QUERYDRAGICON, 0, 0, return (LRESULT)self_->OnQueryDragIcon();)
#define ON_WM_GETMINMAXINFO() \
    AFX_ENTRY_(WM_GETMINMAXINFO, 0, 0, self_->OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam_)); return 0;)
#define ON_WM_LBUTTONDBLCLK()                                                                                \
    AFX_ENTRY_(WM_LBUTTONDBLCLK, 0, 0,                                                                       \
               self_->OnLButtonDblClk((UINT)wParam_, POINT{(SHORT)LOWORD(lParam_), (SHORT)HIWORD(lParam_)}); \
               return 0;)
#define ON_WM_HSCROLL()                                                                                               \
    AFX_ENTRY_(WM_HSCROLL, 0, 0, self_->OnHScroll(LOWORD(wParam_), HIWORD(wParam_), CWnd::FromHandle((HWND)lParam_)); \
               return 0;)
#define ON_WM_INITMENUPOPUP()                                                                                     \
    AFX_ENTRY_(WM_INITMENUPOPUP, 0, 0,                                                                            \
               self_->OnInitMenuPopup(CMenu::FromHandle((HMENU)wParam_), LOWORD(lParam_), (BOOL)HIWORD(lParam_)); \
               return 0;)

// ---------------------------------------------------------------------------
// Menus.

class CMenu {
public:
    HMENU m_hMenu = nullptr;
    static CMenu* FromHandle(HMENU menu);
    HMENU GetSafeHmenu() const { return m_hMenu; }
    int GetMenuItemCount() const;
    UINT GetMenuItemID(int pos) const;  // 0 for a separator, -1 for a popup
    CMenu* GetSubMenu(int pos) const;
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const CString& text = CString());
    // MF_BYCOMMAND; returns the previous state or (UINT)-1 when no item has the id.
    UINT CheckMenuItem(UINT id, UINT check);
    UINT GetMenuState(UINT id, UINT flags) const;  // MF_CHECKED or 0; (UINT)-1 when absent
};

// ---------------------------------------------------------------------------
// Device contexts.

class CDC {
public:
    virtual ~CDC();
    HDC GetSafeHdc() { return reinterpret_cast<HDC>(this); }
    int GetDeviceCaps(int index) const;
    void FillSolidRect(LPCRECT rect, COLORREF color);
    void DrawIcon(int x, int y, HICON icon);

protected:
    QPainter* m_painter = nullptr;  // null for the screen's context
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
};

HDC GetDC(HWND hwnd);  // NULL: the screen
int ReleaseDC(HWND hwnd, HDC hdc);
int GetDeviceCaps(HDC hdc, int index);
int GetSystemMetrics(int index);
HMONITOR MonitorFromRect(LPCRECT rect, DWORD flags);
BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info);

// ---------------------------------------------------------------------------
// Windows.

class CDataExchange;
class CScrollBar;
class CWindowData;

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    // The object bound to the window, or a temporary one the window owns.
    static CWnd* FromHandle(HWND hwnd);
    QWidget* Widget() const { return WidgetFromHwnd(m_hWnd); }
    // Where children and painting go: the client widget of a top-level
    // window, the widget itself for a control.
    QWidget* ClientWidget() const;

    // A window of a registered class (no control of its own): popups and
    // plain child windows.
    BOOL CreateEx(DWORD exStyle, const CString& className, const CString& windowName, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id);
    virtual BOOL DestroyWindow();
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    LRESULT Default();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Dispatches the messages already posted to this window, in order, now.
    void DispatchPostedMessages();

    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    void GetWindowRect(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;
    BOOL GetWindowPlacement(WINDOWPLACEMENT* placement) const;
    BOOL ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    BOOL IsZoomed() const;
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE);
    void SetWindowText(const CString& text);
    CString GetWindowText() const;
    CWnd* GetParent() const;
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    void SetDlgItemText(int id, const CString& text);
    CString GetDlgItemText(int id) const;
    void SetFocus();
    HICON SetIcon(HICON icon, BOOL big);
    CMenu* GetMenu() const;
    CMenu* GetSystemMenu(BOOL revert);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void* timerProc);
    BOOL KillTimer(UINT_PTR id);
    int MessageBox(const CString& text, const CString& caption = CString(), UINT type = MB_OK);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

protected:
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual void DoDataExchange(CDataExchange*) {}
    virtual void PostNcDestroy() {}

    // Handlers whose default is the window's default handling.
    void OnSize(UINT type, int cx, int cy);
    void OnPaint();
    void OnClose();
    void OnDestroy();
    void OnTimer(UINT_PTR id);
    void OnSysCommand(UINT id, LPARAM lParam);
    HICON OnQueryDragIcon();
    void OnGetMinMaxInfo(MINMAXINFO* info);
    void OnLButtonDblClk(UINT flags, POINT point);
    void OnHScroll(UINT code, UINT pos, CWnd* scrollBar);
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);

    // Binds this object to a widget made by the framework.
    void Attach(QWidget* widget);
    void Detach();

private:
    friend class CWindowData;
    const MSG* m_currentMsg = nullptr;  // the message being handled, for Default()
};

class CScrollBar : public CWnd {};

class CButton : public CWnd {
public:
    int GetCheck() const;  // 0 or 1
    void SetCheck(int check);
};

class CStatic : public CWnd {};

class CEdit : public CWnd {};

class CSliderCtrl : public CWnd {
public:
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetTicFreq(int frequency);
    int GetPos() const;
    void SetPos(int pos);  // no WM_HSCROLL, as for TBM_SETPOS
};

class CDataExchange {
public:
    CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    // Modal: builds the window, runs a nested loop until EndDialog and
    // destroys the window; returns EndDialog's result, -1 on failure.
    virtual INT_PTR DoModal();
    // Modeless: builds and shows the window; the caller destroys it.
    BOOL Create(CWnd* parent = nullptr);
    void EndDialog(int result);
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Maps a rectangle in dialog units to pixels with the dialog font.
    void MapDialogRect(LPRECT rect) const;
    BOOL IsModalLoopRunning() const { return m_loop != nullptr; }

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    DECLARE_MESSAGE_MAP()

private:
    BOOL CreateFromTemplate(CWnd* parent);
    UINT m_templateId;
    CWnd* m_pParentWnd;
    int m_nModalResult = -1;
    class QEventLoop* m_loop = nullptr;
};

class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;
};

// ---------------------------------------------------------------------------
// The application.

class CCommandLineInfo {
public:
    virtual ~CCommandLineInfo() = default;
};

class CWinApp : public CCmdTarget {
public:
    // appName: null takes the program file's name without its extension.
    explicit CWinApp(const char* appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    virtual int Run();

    void SetRegistryKey(const CString& company);
    CString GetProfileString(const CString& section, const CString& entry, const CString& defaultValue = CString());
    UINT GetProfileInt(const CString& section, const CString& entry, int defaultValue);
    BOOL WriteProfileString(const CString& section, const CString& entry, const CString& value);
    BOOL WriteProfileInt(const CString& section, const CString& entry, int value);
    HICON LoadIcon(UINT id) const;
    void ParseCommandLine(CCommandLineInfo& info);

    CString m_pszAppName;
    CString m_pszRegistryKey;
    CWnd* m_pMainWnd = nullptr;
    DWORD m_dwRestartManagerSupportFlags = 0;

private:
    friend int AfxWinMain(int argc, char** argv);
    HKEY OpenSectionKey(const CString& section, bool create);

    // The icons LoadIcon handed out, by id: they live as long as the
    // application object, so a program's global object never outlives them.
    // UI thread only.
    mutable std::map<UINT, std::unique_ptr<QIcon>> m_icons;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// A name for CreateEx; the styles are the window's defaults here (double
// clicks always arrive).
CString AfxRegisterWndClass(UINT classStyle, void* cursor = nullptr, void* background = nullptr, HICON icon = nullptr);
int AfxMessageBox(const CString& text, UINT type = MB_OK);
// Creates the QApplication (Qt's own high-dpi scaling off, so that pixel
// geometry holds) unless one exists.
void AfxCreateQtApplication(int& argc, char** argv);
// The program's entry: creates the QApplication, runs InitInstance and, when
// it returns TRUE, the application's loop; returns the exit code.
int AfxWinMain(int argc, char** argv);
