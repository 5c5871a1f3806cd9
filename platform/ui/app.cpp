// The application object, profile settings in the registry, message boxes,
// strings and the screen queries.
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QScreen>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/ui/windowdata.h"

namespace {

CWinApp* g_app = nullptr;  // the program's one application object

// readlink does not add a terminator, so the count it returns is used as the length. For example,
// "/usr/bin/tool.bin" gives "tool". The dot > 0 test keeps a name such as ".x" whole. A failed
// readlink gives "program".
std::string ProgramBaseName() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "program";
    std::string name(path, static_cast<size_t>(n));
    name = name.substr(name.find_last_of('/') + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// CString

CString::CString(const char* utf8) : m_str(utf8 ? vorn::Utf8ToUtf16(utf8) : std::u16string()) {}
// A null pointer gives an empty string.
CString::CString(const WCHAR* text) : m_str(text ? text : u"") {}
// A negative length is clamped to zero, giving an empty string.
CString::CString(const WCHAR* text, int length) : m_str(text, static_cast<size_t>(std::max(0, length))) {}

int CString::Find(const CString& sub, int start) const {
    // A start equal to the length is allowed. It finds only an empty substring, which returns that
    // start; for example, Find(empty, 5) on a five-character string returns 5.
    if (start < 0 || start > GetLength()) return -1;
    size_t pos = m_str.find(sub.m_str, static_cast<size_t>(start));
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(WCHAR ch, int start) const {
    if (start < 0 || start > GetLength()) return -1;
    size_t pos = m_str.find(ch, static_cast<size_t>(start));
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

int CString::Replace(const CString& oldText, const CString& newText) {
    // An empty search string would match everywhere, so it leaves the text unchanged and reports
    // 0.
    if (oldText.m_str.empty()) return 0;
    int count = 0;
    std::u16string out;
    size_t pos = 0;
    // Scanning resumes after each match, so inserted text is never rescanned and matches do not
    // overlap. For example, replacing "aa" with "b" in "aaa" gives "ba" with a count of 1.
    for (size_t hit; (hit = m_str.find(oldText.m_str, pos)) != std::u16string::npos; pos = hit + oldText.m_str.size()) {
        out.append(m_str, pos, hit - pos);
        out += newText.m_str;
        ++count;
    }
    out.append(m_str, pos, std::u16string::npos);
    m_str.swap(out);
    return count;
}

// A negative count gives an empty string. A count past the end gives the whole string.
CString CString::Left(int count) const { return CString(m_str.substr(0, static_cast<size_t>(std::max(0, count)))); }

CString CString::Mid(int first) const {
    // A start at or past the end gives an empty string. A negative start is treated as 0.
    if (first >= GetLength()) return CString();
    return CString(m_str.substr(static_cast<size_t>(std::max(0, first))));
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures the output. It consumes a copy of the argument list so that the
    // second pass can still read the original. A format error (n < 0) leaves the string empty.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The buffer size is text.size() + 1 so vsnprintf has room for its terminating NUL beyond the
    // characters.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    m_str = vorn::Utf8ToUtf16(text);
}

BSTR CString::AllocSysString() const {
    // The length is passed explicitly, so embedded NULs are kept. An allocation failure throws
    // CMemoryException instead of returning null.
    BSTR result = SysAllocStringLen(m_str.data(), static_cast<UINT>(m_str.size()));
    if (!result) AfxThrowMemoryException();
    return result;
}

std::string CString::ToUtf8() const { return vorn::Utf16ToUtf8(m_str); }

void AfxThrowMemoryException() { throw CMemoryException(); }

// ---------------------------------------------------------------------------
// CWinApp

CWinApp::CWinApp(const char* appName) {
    // Without a name, the executable's base name is used. The newest constructed application
    // becomes the global one.
    m_pszAppName = appName ? CString(appName) : CString(ProgramBaseName().c_str());
    g_app = this;
}

CWinApp::~CWinApp() {
    // The global is cleared only if it still points at this object.
    if (g_app == this) g_app = nullptr;
}

CWinApp* AfxGetApp() { return g_app; }
CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

int CWinApp::Run() { return QApplication::exec(); }

void CWinApp::SetRegistryKey(const CString& company) { m_pszRegistryKey = company; }

void CWinApp::ParseCommandLine(CCommandLineInfo& /*info*/) {}

HKEY CWinApp::OpenSectionKey(const CString& section, bool create) {
    // Without SetRegistryKey, no key is opened: profile reads return their defaults and writes
    // return FALSE.
    if (m_pszRegistryKey.IsEmpty()) return nullptr;
    // For example, key "Co", app "tool" and section "Settings" give "Software\Co\tool\Settings"
    // under HKEY_CURRENT_USER.
    std::string path =
        "Software\\" + m_pszRegistryKey.ToUtf8() + "\\" + m_pszAppName.ToUtf8() + "\\" + section.ToUtf8();
    HKEY key = nullptr;
    // Only writes create the section. A read of a missing section opens nothing and falls back to
    // the default.
    LSTATUS status = create ? RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                              nullptr, &key, nullptr)
                            : RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

CString CWinApp::GetProfileString(const CString& section, const CString& entry, const CString& defaultValue) {
    HKEY key = OpenSectionKey(section, false);
    if (!key) return defaultValue;
    CString result = defaultValue;
    DWORD type = 0;
    DWORD size = 0;
    // The first query has no buffer and only asks for the type and size. Only REG_SZ values of at
    // most 1 MiB are read.
    if (RegQueryValueExW(key, entry, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size <= 1024 * 1024) {
        // One spare character is allocated beyond the reported size.
        std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS) {
            // The buffer is cut to the bytes actually returned, then trailing NULs are dropped.
            // For example, "abc" stored as 8 bytes ends as "abc".
            buffer.resize(size / sizeof(WCHAR));
            while (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
            result = CString(buffer);
        }
    }
    // The key is closed on every path once it has been opened.
    RegCloseKey(key);
    return result;
}

UINT CWinApp::GetProfileInt(const CString& section, const CString& entry, int defaultValue) {
    HKEY key = OpenSectionKey(section, false);
    if (!key) return static_cast<UINT>(defaultValue);
    UINT result = static_cast<UINT>(defaultValue);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The default is kept unless the value is REG_DWORD and exactly 4 bytes long. A negative
    // default comes back converted to UINT.
    if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value))
        result = value;
    RegCloseKey(key);
    return result;
}

BOOL CWinApp::WriteProfileString(const CString& section, const CString& entry, const CString& value) {
    HKEY key = OpenSectionKey(section, true);
    if (!key) return FALSE;
    const std::u16string& text = value.str();
    // The size counts the terminator. For example, "ab" is stored as 6 bytes.
    LSTATUS status = RegSetValueExW(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

BOOL CWinApp::WriteProfileInt(const CString& section, const CString& entry, int value) {
    HKEY key = OpenSectionKey(section, true);
    if (!key) return FALSE;
    // A negative int is stored as its DWORD bit pattern. For example, -1 becomes 0xFFFFFFFF, which
    // GetProfileInt returns as a UINT.
    DWORD data = static_cast<DWORD>(value);
    LSTATUS status = RegSetValueExW(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Without a Qt application, nothing is drawn or cached. Otherwise each id's QIcon is created once
// in m_icons, and its address, used as the HICON, stays valid until m_icons is cleared.
HICON CWinApp::LoadIcon(UINT id) const {
    if (!QCoreApplication::instance()) return nullptr;
    // Icons are drawn, not loaded: one plain program icon for every id.
    auto& icon = m_icons[id];
    if (!icon) {
        QPixmap pixmap(32, 32);
        pixmap.fill(QColor(0x20, 0x30, 0x60));
        QPainter painter(&pixmap);
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        // This draws a white right-pointing triangle on the dark square.
        painter.drawPolygon(QPolygon({QPoint(11, 8), QPoint(25, 16), QPoint(11, 24)}));
        painter.end();
        icon = std::make_unique<QIcon>(pixmap);
    }
    return reinterpret_cast<HICON>(icon.get());
}

void AfxCreateQtApplication(int& argc, char** argv) {
    // A second call does nothing, so an existing application and its filter are kept.
    if (QCoreApplication::instance()) return;
    // Lengths are the program's own pixels: no scaling by Qt.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    // The application object is reached afterwards only through QCoreApplication::instance(). The
    // key filter is installed after the application exists.
    new QApplication(argc, argv);
    EnsureKeyFilter();
}

int AfxWinMain(int argc, char** argv) {
    static int s_argc;  // QApplication keeps a reference to argc
    s_argc = argc;
    AfxCreateQtApplication(s_argc, argv);
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // When InitInstance fails, Run is skipped and the run code is 0. ExitInstance is called in
    // both cases.
    const int runCode = app->InitInstance() ? app->Run() : 0;
    const int exitCode = app->ExitInstance();
    // The icons go while Qt still runs (the global application object is
    // destroyed after main returns); windows keep copies of their own.
    app->m_icons.clear();
    // A nonzero result from ExitInstance takes precedence over the event loop's code.
    return exitCode ? exitCode : runCode;
}

// The class name encodes only the style, in hex; for example, style 0x3 gives "VornWnd:3". The
// other arguments are ignored.
CString AfxRegisterWndClass(UINT classStyle, void*, void*, HICON) {
    CString name;
    name.Format("VornWnd:%x", classStyle);
    return name;
}

// ---------------------------------------------------------------------------
// Message boxes: Qt's, in their own nested loop.

int CWnd::MessageBox(const CString& text, const CString& caption, UINT type) {
    // An empty caption takes the application's name when an application exists.
    QString title =
        QString::fromStdU16String(caption.IsEmpty() && AfxGetApp() ? AfxGetApp()->m_pszAppName.str() : caption.str());
    QString body = QString::fromStdU16String(text.str());
    // Windows line breaks become single newlines.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the icon bits are compared. Unrecognised values show no icon.
    switch (type & 0xF0) {
        case MB_ICONERROR:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONWARNING:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Only MB_YESNO gets two buttons. Every other button code shows OK and returns IDOK, and
    // closing the box counts as No.
    const bool yesNo = (type & 0xF) == MB_YESNO;
    QMessageBox box(icon, title, body, yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                    m_hWnd ? Widget()->window() : nullptr);
    box.setWindowModality(Qt::ApplicationModal);
    int answer = box.exec();
    if (yesNo) return answer == QMessageBox::Yes ? IDYES : IDNO;
    return IDOK;
}

int AfxMessageBox(const CString& text, UINT type) {
    CWnd* main = AfxGetMainWnd();
    // The main window owns the box when it has a handle. Otherwise the box is shown through a
    // default-constructed CWnd.
    if (main && main->m_hWnd) return main->MessageBox(text, CString(), type);
    CWnd none;
    return none.MessageBox(text, CString(), type);
}

// ---------------------------------------------------------------------------
// Device contexts and screens

int ScreenLogPixelsX() {
    // The environment override is used only within 48..960. Otherwise the primary screen's logical
    // DPI is rounded (120.4 gives 120), and 96 is used when there is no application or screen.
    if (const char* text = std::getenv(VORN_LOGPIXELSX_ENV)) {
        int value = std::atoi(text);
        if (value >= 48 && value <= 960) return value;
    }
    if (QGuiApplication::instance()) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            return static_cast<int>(screen->logicalDotsPerInchX() + 0.5);
    }
    return 96;
}

CDC::~CDC() = default;

int CDC::GetDeviceCaps(int index) const {
    switch (index) {
        case LOGPIXELSX:
        case LOGPIXELSY:
            // Both axes report the horizontal value.
            return ScreenLogPixelsX();
        default:
            return 0;
    }
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
    if (!m_painter || !rect) return;
    // COLORREF keeps red in the low byte, then green, then blue, so 0x0000FF fills red. RECT's
    // right and bottom edges are exclusive, so width and height are plain differences.
    m_painter->fillRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top),
                        QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
}

void CDC::DrawIcon(int x, int y, HICON icon) {
    // Icons are always painted at 32 by 32, the size GetSystemMetrics reports.
    if (m_painter && icon) reinterpret_cast<QIcon*>(icon)->paint(m_painter, x, y, 32, 32);
}

CPaintDC::CPaintDC(CWnd* wnd) {
    // A window without a client widget gets no painter, so FillSolidRect and DrawIcon on this
    // context do nothing.
    if (QWidget* client = wnd ? wnd->ClientWidget() : nullptr) m_painter = new QPainter(client);
}

CPaintDC::~CPaintDC() { delete m_painter; }

namespace {
CDC g_screenDC;  // the screen's context: no painter, capabilities only
}  // namespace

// Every window gets the same screen context, so releasing it has nothing to undo.
HDC GetDC(HWND) { return g_screenDC.GetSafeHdc(); }
int ReleaseDC(HWND, HDC) { return 1; }
// An HDC here is a CDC pointer, and a null one reports 0.
int GetDeviceCaps(HDC hdc, int index) { return hdc ? reinterpret_cast<CDC*>(hdc)->GetDeviceCaps(index) : 0; }

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        default:
            return 0;
    }
}

HMONITOR MonitorFromRect(LPCRECT rect, DWORD flags) {
    if (!rect || !QGuiApplication::instance()) return nullptr;
    // RECT's right and bottom edges are exclusive while QRect corners are inclusive, hence the -1.
    const QRect r(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1));
    QScreen* best = nullptr;
    long long bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        QRect overlap = screen->geometry().intersected(r);
        // The largest overlap wins. On a tie, the earlier screen in Qt's list is kept.
        long long area = overlap.isEmpty() ? 0 : static_cast<long long>(overlap.width()) * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (best) return reinterpret_cast<HMONITOR>(best);
    // With no overlap, the flags decide between the primary screen, the nearest screen, or null.
    if (flags == MONITOR_DEFAULTTOPRIMARY) return reinterpret_cast<HMONITOR>(QGuiApplication::primaryScreen());
    if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
    long long bestDistance = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        QRect g = screen->geometry();
        // The horizontal and vertical gaps are 0 where the extents overlap. Squared distance is
        // compared, so a rect 3 px right and 4 px below a screen scores 25.
        long long dx = std::max({0, g.left() - r.right(), r.left() - g.right()});
        long long dy = std::max({0, g.top() - r.bottom(), r.top() - g.bottom()});
        long long distance = dx * dx + dy * dy;
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = screen;
        }
    }
    return reinterpret_cast<HMONITOR>(best);
}

BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
    if (!monitor || !info) return FALSE;
    auto* screen = reinterpret_cast<QScreen*>(monitor);
    QRect g = screen->geometry();
    QRect w = screen->availableGeometry();
    // Qt's inclusive geometry becomes RECT's exclusive right and bottom edges, computed as left +
    // width.
    info->rcMonitor = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    info->rcWork = RECT{w.left(), w.top(), w.left() + w.width(), w.top() + w.height()};
    // The value 1 is MONITORINFOF_PRIMARY and marks the primary screen.
    info->dwFlags = screen == QGuiApplication::primaryScreen() ? 1u : 0u;
    return TRUE;
}
