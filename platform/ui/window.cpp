// Windows on widgets: binding, message dispatch through message maps, the
// default handling of messages, geometry, timers and posted messages.
#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstring>

#include "platform/ui/windowdata.h"

namespace {

// Stored on both the outer and the client widget of a window, so either one leads back to the same
// CWindowData.
const char kWindowDataProperty[] = "vornWindowData";

// A top-level window destroyed by another X client (xdotool's windowclose, a
// session tool) goes through DestroyWindow as if the program had destroyed
// it: WM_DESTROY reaches its handlers, and a modal loop or the program whose
// main window it was ends, as on Windows. Qt itself keeps such a widget as
// if nothing had happened. X tells a client of its window's destruction
// with DestroyNotify (event 17: response type, pad, sequence, event window,
// window), since Qt selects structure notifications on top-level windows.
class CDestroyNotifyFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override {
        if (eventType != "xcb_generic_event_t" || !message) return false;
        const auto* bytes = static_cast<const uint8_t*>(message);
        // The mask drops the top bit of the response type, which X sets on events delivered
        // through SendEvent, so those are taken as well.
        if ((bytes[0] & 0x7F) != kDestroyNotify) return false;
        uint32_t window;
        std::memcpy(&window, bytes + 8, sizeof(window));
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // internalWinId does not create a native window where none is.
            if (widget->internalWinId() != window) continue;
            CWindowData* data = CWindowData::Of(widget);
            // A widget without framework data, or one the program is already destroying, is left
            // alone; the event still goes on to Qt.
            if (!data || data->m_destroying) return false;
            // Not from inside Qt's delivery of the X event.
            QPointer<QWidget> target(widget);
            // The QPointer lets the queued call see whether the widget was deleted before it runs,
            // and the handle lookup inside it sees a destruction that began meanwhile.
            QMetaObject::invokeMethod(
                widget,
                [target]() {
                    CWindowData* d = target ? CWindowData::Of(target) : nullptr;
                    if (d && !d->m_destroying) d->Wnd()->DestroyWindow();
                },
                Qt::QueuedConnection);
            return false;
        }
        return false;
    }

private:
    static constexpr uint8_t kDestroyNotify = 17;
};

void EnsureDestroyNotifyFilter() {
    QCoreApplication* app = QCoreApplication::instance();
    // Installed once per application: the property marks that it is in place, and each CWindowData
    // constructor calls this again.
    if (!app || app->property("vornDestroyNotifyFilter").isValid()) return;
    // Lives as long as the application, as the key filter does.
    static CDestroyNotifyFilter filter;
    app->installNativeEventFilter(&filter);
    app->setProperty("vornDestroyNotifyFilter", true);
}

}  // namespace

// ---------------------------------------------------------------------------
// CWindowData

CWindowData::CWindowData(QWidget* outer, QWidget* client, Kind kind, UINT id)
    : QObject(outer), m_outer(outer), m_client(client), m_kind(kind), m_id(id) {
    // The data is a QObject child of the outer widget, so it is deleted with it; filtering both
    // widgets lets eventFilter tell the frame's events from the client's.
    outer->setProperty(kWindowDataProperty, QVariant::fromValue(static_cast<void*>(this)));
    outer->installEventFilter(this);
    if (client != outer) {
        client->setProperty(kWindowDataProperty, QVariant::fromValue(static_cast<void*>(this)));
        client->installEventFilter(this);
    }
    EnsureKeyFilter();
    EnsureDestroyNotifyFilter();
}

// The CWnd objects are not deleted here, only cleared of their handle, so a CWnd that outlives its
// widget sees no window rather than a deleted one.
CWindowData::~CWindowData() {
    if (m_bound) m_bound->m_hWnd = nullptr;
    if (m_temporary) m_temporary->m_hWnd = nullptr;
}

CWindowData* CWindowData::Of(const QWidget* widget) {
    if (!widget) return nullptr;
    QVariant v = widget->property(kWindowDataProperty);
    return v.isValid() ? static_cast<CWindowData*>(v.value<void*>()) : nullptr;
}

// A widget no CWnd is bound to gets a plain CWnd made on first need and owned by this data, so
// messages to it still reach CWnd's default handling; Attach later takes precedence over it.
CWnd* CWindowData::Wnd() {
    if (m_bound) return m_bound;
    if (!m_temporary) {
        m_temporary = std::make_unique<CWnd>();
        m_temporary->m_hWnd = Hwnd();
    }
    return m_temporary.get();
}

LRESULT CWindowData::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    return Wnd()->WindowProc(message, wParam, lParam);
}

// The frame's size beyond the widget, 0 by 0 for child widgets; a frame of 1024 by 768 around a
// widget of 1016 by 740 gives 8 by 28.
QSize CWindowData::FrameExtra() const {
    if (!m_outer->isWindow()) return QSize(0, 0);
    QRect frame = m_outer->frameGeometry();
    return QSize(frame.width() - m_outer->width(), frame.height() - m_outer->height());
}

void CWindowData::LayoutFrame() {
    if (m_client == m_outer) return;
    // The menu bar spans the top at its hinted height and the client fills the rest; an outer
    // widget of 400 by 300 under a 24 pixel bar puts the client at y 24, 400 by 276, and a window
    // shorter than the bar gives the client height 0.
    int menuHeight = m_menuBar ? m_menuBar->sizeHint().height() : 0;
    if (m_menuBar) m_menuBar->setGeometry(0, 0, m_outer->width(), menuHeight);
    m_client->setGeometry(0, menuHeight, m_outer->width(), std::max(0, m_outer->height() - menuHeight));
    // A hidden client gets its resize event only when shown; say the size now.
    if (!m_client->isVisible()) SendSize();
}

void CWindowData::SendSize() {
    // Only a change of size is reported, so several resizes to the same size send one WM_SIZE;
    // during destruction nothing is sent.
    if (m_destroying || m_client->size() == m_lastClientSize) return;
    m_lastClientSize = m_client->size();
    UINT type = SIZE_RESTORED;
    QWidget* window = m_outer->window();
    if (window->isMinimized())
        type = SIZE_MINIMIZED;
    else if (window->isMaximized())
        type = SIZE_MAXIMIZED;
    Dispatch(WM_SIZE, type, MAKELPARAM(m_lastClientSize.width(), m_lastClientSize.height()));
}

// Handlers of WM_GETMINMAXINFO give sizes of the whole window with its frame, while Qt's minimum
// applies to the widget without it, so the frame is taken off: 300 by 200 with a frame of 8 by 28
// becomes 292 by 172. Only the minimum is applied.
void CWindowData::ApplyMinMax() {
    if (!m_outer->isWindow()) return;
    MINMAXINFO info{};
    info.ptMaxTrackSize = POINT{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    Dispatch(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    QSize extra = FrameExtra();
    m_outer->setMinimumSize(std::max(0, static_cast<int>(info.ptMinTrackSize.x) - extra.width()),
                            std::max(0, static_cast<int>(info.ptMinTrackSize.y) - extra.height()));
}

bool CWindowData::eventFilter(QObject* watched, QEvent* event) {
    if (m_destroying) return false;
    const QEvent::Type type = event->type();
    // A posted message is dispatched only where it was posted, the outer widget, and is consumed
    // so Qt does nothing more with it.
    if (type == CWinMessageEvent::kType) {
        if (watched != m_outer) return false;
        auto* message = static_cast<CWinMessageEvent*>(event);
        Dispatch(message->m_message, message->m_wParam, message->m_lParam);
        return true;
    }
    // For a window with a separate client, the outer widget handles only relayout and closing; its
    // painting and mouse input are the client's.
    if (watched == m_outer && m_client != m_outer) {
        if (type == QEvent::Resize) LayoutFrame();
        if (type == QEvent::Close) {
            // Ignoring the event keeps Qt from closing the widget: whether it closes is left to
            // WM_CLOSE, whose default handling destroys the window.
            event->ignore();
            Dispatch(WM_CLOSE, 0, 0);
            return true;
        }
        return false;
    }
    // From here on: the client (or the window itself for plain windows and
    // controls).
    switch (type) {
        case QEvent::Resize:
            // Returning false lets Qt finish its own handling of the resize.
            SendSize();
            return false;
        case QEvent::Close:
            if (m_outer->isWindow()) {
                event->ignore();
                Dispatch(WM_CLOSE, 0, 0);
                return true;
            }
            return false;
        // Controls are painted by Qt. Other windows get WM_PAINT through their message map only,
        // with the current message set so that Default inside a handler sees WM_PAINT; with no
        // handler Qt paints the widget as usual.
        case QEvent::Paint: {
            if (m_kind == kControl) return false;
            CWnd* wnd = Wnd();
            LRESULT result = 0;
            const MSG msg{Hwnd(), WM_PAINT, 0, 0};
            const MSG* saved = wnd->m_currentMsg;
            wnd->m_currentMsg = &msg;
            BOOL handled = wnd->OnWndMsg(WM_PAINT, 0, 0, &result);
            wnd->m_currentMsg = saved;
            return handled;
        }
        case QEvent::MouseButtonDblClick: {
            if (m_kind == kControl) return false;
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return false;
            // The position is relative to the watched widget, so the message carries client
            // coordinates.
            QPoint p = mouse->position().toPoint();
            Dispatch(WM_LBUTTONDBLCLK, 0x0001 /* MK_LBUTTON */, MAKELPARAM(p.x(), p.y()));
            return true;
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// CWnd: binding

CWnd::~CWnd() {
    if (!m_hWnd) return;
    QWidget* widget = Widget();
    // A top-level window goes with its CWnd; a child is only detached and stays with its parent
    // widget. The call is qualified, so it is CWnd's own DestroyWindow that runs.
    if (widget->isWindow())
        CWnd::DestroyWindow();
    else
        Detach();
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    CWindowData* data = CWindowData::Of(hwnd);
    return data ? data->Wnd() : nullptr;
}

QWidget* CWnd::ClientWidget() const {
    CWindowData* data = CWindowData::Of(m_hWnd);
    return data ? data->m_client : nullptr;
}

void CWnd::Attach(QWidget* widget) {
    // The widget must already carry framework data. A CWnd bound before loses its handle, so at
    // most one CWnd is bound to a widget at a time.
    CWindowData* data = CWindowData::Of(widget);
    if (data->m_bound && data->m_bound != this) data->m_bound->m_hWnd = nullptr;
    data->m_bound = this;
    m_hWnd = HwndFromWidget(widget);
}

void CWnd::Detach() {
    if (CWindowData* data = CWindowData::Of(m_hWnd)) {
        if (data->m_bound == this) data->m_bound = nullptr;
    }
    m_hWnd = nullptr;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    CWnd* item = parent ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
    if (!item) return FALSE;
    // The control's data may already have handed out a temporary CWnd; Attach binds this one
    // instead, and the temporary stays owned by the data.
    Attach(item->Widget());
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD /*exStyle*/, const CString& /*className*/, const CString& windowName, DWORD style,
                    const RECT& rect, CWnd* parent, UINT id) {
    if (m_hWnd) return FALSE;
    QWidget* widget = nullptr;
    if (style & WS_CHILD) {
        // A child is placed in the parent's client widget, so the rectangle is in client
        // coordinates below any menu bar; without such a parent creation fails.
        if (!parent || !parent->ClientWidget()) return FALSE;
        widget = new QWidget(parent->ClientWidget());
    } else {
        // A popup with a parent is owned by it: it stays above it and goes
        // with it.
        widget = new QWidget(parent ? parent->Widget() : nullptr, Qt::Window | Qt::FramelessWindowHint);
        widget->setFocusPolicy(Qt::StrongFocus);
        // The native window is made at once, before the first show.
        widget->winId();
    }
    widget->setWindowTitle(QString::fromStdU16String(windowName.str()));
    widget->setGeometry(rect.left, rect.top, std::max<LONG>(0, rect.right - rect.left),
                        std::max<LONG>(0, rect.bottom - rect.top));
    // A plain window is its own client, so its resize, paint and double click events go through
    // the client branch of eventFilter.
    new CWindowData(widget, widget, CWindowData::kPlain, id);
    Attach(widget);
    if (style & WS_VISIBLE) widget->show();
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    QWidget* widget = Widget();
    // WM_DESTROY goes to the window first, then to its children and owned
    // windows, while all of them still exist.
    std::vector<QPointer<QWidget>> windows{widget};
    // Only widgets that are the outer widget of their data count, so a dialog's client widget,
    // which shares the dialog's data, is not sent WM_DESTROY a second time.
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        if (CWindowData::Of(child) && CWindowData::Of(child)->m_outer == child) windows.emplace_back(child);
    }
    for (auto& w : windows) {
        if (!w) continue;
        CWindowData* data = CWindowData::Of(w);
        // A window already marked, as in a DestroyWindow called again from a WM_DESTROY handler,
        // is skipped, so each window gets WM_DESTROY once.
        if (data->m_destroying) continue;
        data->Dispatch(WM_DESTROY, 0, 0);
        // The mark is set after the handler runs; from then on posted messages, timer callbacks,
        // commands and SetTimer are refused for it. Its timers are deleted directly here.
        data->m_destroying = true;
        for (auto& [timerId, timer] : data->m_timers) delete timer;
        data->m_timers.clear();
    }
    // Every handle is cleared before any PostNcDestroy runs, and PostNcDestroy comes last, after
    // the widget is hidden and its deletion scheduled, so it may delete the CWnd object itself.
    std::vector<CWnd*> unbound;
    for (auto& w : windows) {
        if (!w) continue;
        CWindowData* data = CWindowData::Of(w);
        if (data->m_bound) {
            unbound.push_back(data->m_bound);
            data->m_bound->m_hWnd = nullptr;
            data->m_bound = nullptr;
        }
    }
    widget->hide();
    // The widget may be the one whose event is being handled further up the
    // stack: it goes when control returns to the event loop.
    widget->deleteLater();
    for (CWnd* wnd : unbound) wnd->PostNcDestroy();
    return TRUE;
}

// ---------------------------------------------------------------------------
// CWnd: messages

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    // The root map: one terminating entry and no base, so every walk through the maps ends here.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG msg{m_hWnd, message, wParam, lParam};
    const MSG* saved = m_currentMsg;
    // The previous message is restored afterwards, so a message sent from inside a handler leaves
    // Default of the outer handler seeing the outer message.
    m_currentMsg = &msg;
    LRESULT result = 0;
    try {
        // A message no entry handles goes to the virtual DefWindowProc, so a subclass's default
        // handling takes part.
        if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    } catch (const CMemoryException&) {
        // No exception may cross Qt's event delivery: the message fails and
        // the user is told, as the framework's window procedure does.
        m_currentMsg = saved;
        AfxMessageBox("Out of memory.", MB_ICONERROR);
        return 0;
    }
    m_currentMsg = saved;
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // Commands match on id and code in OnCommand; an unmatched command falls through to
    // DefWindowProc.
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 0;
        return TRUE;
    }
    // The derived map is searched before its base and the first matching entry wins; each entry
    // list ends at a null handler.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn; ++entry) {
            if (entry->nMessage == message) {
                *result = entry->pfn(this, wParam, lParam);
                return TRUE;
            }
        }
        if (map->pfnGetBaseMap == nullptr) break;
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    // The id is the low word and the notification code the high word; menu items send code 0 and
    // buttons BN_CLICKED.
    const UINT code = HIWORD(wParam);
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn; ++entry) {
            if (entry->nMessage == WM_COMMAND && entry->nID == id && entry->nCode == code) {
                entry->pfn(this, wParam, lParam);
                return TRUE;
            }
        }
        if (map->pfnGetBaseMap == nullptr) break;
    }
    return FALSE;
}

LRESULT CWnd::Default() {
    // Runs the default handling of the message now being handled; outside any message it does
    // nothing and gives 0.
    if (!m_currentMsg) return 0;
    return DefWindowProc(m_currentMsg->message, m_currentMsg->wParam, m_currentMsg->lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_CLOSE:
            DestroyWindow();
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits are masked off, so a command with extra bits set there still
            // matches its SC_ value.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    SendMessage(WM_CLOSE);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(SW_MINIMIZE);
                    break;
                case SC_MAXIMIZE:
                    ShowWindow(SW_MAXIMIZE);
                    break;
                case SC_RESTORE:
                    ShowWindow(SW_RESTORE);
                    break;
                default:
                    break;
            }
            return 0;
        case WM_SYSKEYDOWN:
            if (wParam == VK_F4) {
                // Alt+F4 goes as SC_CLOSE to the top-level window that holds this one, so that
                // window's handlers see the close.
                if (CWnd* top = FromHandle(HwndFromWidget(Widget()->window())))
                    top->SendMessage(WM_SYSCOMMAND, SC_CLOSE);
            } else if (wParam == VK_SPACE) {
                QWidget* top = Widget()->window();
                // Alt+Space shows the system menu at the window's top left, and only once
                // GetSystemMenu has made it.
                if (CWindowData* data = CWindowData::Of(top); data && data->m_systemMenu)
                    data->m_systemMenu->popup(top->mapToGlobal(QPoint(0, 0)));
            }
            return 0;
        default:
            return 0;
    }
}

BOOL CWnd::PreTranslateMessage(MSG* /*msg*/) { return FALSE; }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd) return 0;
    QWidget* widget = Widget();
    // On the window's own thread the message is dispatched at once; a bound handle always has
    // data, so Of is not checked here.
    if (QThread::currentThread() == widget->thread()) return CWindowData::Of(widget)->Dispatch(message, wParam, lParam);
    // Another thread waits until the window's thread has handled it. The
    // result comes back through an atomic: Qt's wake of the waiting thread
    // orders the two threads, but it is a lock the thread sanitizer cannot
    // see, and the atomic makes the hand-over visible to it as well.
    std::atomic<LRESULT> result{0};
    HWND hwnd = m_hWnd;
    // The caller blocks until the window's thread runs its event loop and handles the message.
    QMetaObject::invokeMethod(
        widget,
        [hwnd, message, wParam, lParam, &result]() {
            // The handle is looked up again in the window's thread, so a window destroyed in
            // between gives 0.
            CWindowData* data = CWindowData::Of(hwnd);
            result.store(data ? data->Dispatch(message, wParam, lParam) : 0, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    return result.load(std::memory_order_acquire);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd) return FALSE;
    // The message is queued as an event to the outer widget, where eventFilter dispatches it when
    // the event loop reaches it.
    PostWinMessage(Widget(), message, wParam, lParam);
    return TRUE;
}

void CWnd::DispatchPostedMessages() {
    // Delivers this window's pending posted messages now, ahead of the rest of the queue.
    if (m_hWnd) QCoreApplication::sendPostedEvents(Widget(), CWinMessageEvent::kType);
}

// Handlers with the default handling only.
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
// With the DefWindowProc shown here this message has no default handling, so the icon is null.
HICON CWnd::OnQueryDragIcon() { return reinterpret_cast<HICON>(Default()); }
void CWnd::OnGetMinMaxInfo(MINMAXINFO*) { Default(); }
void CWnd::OnLButtonDblClk(UINT, POINT) { Default(); }
void CWnd::OnHScroll(UINT, UINT, CWnd*) { Default(); }
void CWnd::OnInitMenuPopup(CMenu*, UINT, BOOL) { Default(); }

// ---------------------------------------------------------------------------
// CWnd: geometry and state

BOOL CWnd::SetWindowPos(const CWnd* /*insertAfter*/, int x, int y, int cx, int cy, UINT flags) {
    if (!m_hWnd) return FALSE;
    QWidget* widget = Widget();
    CWindowData* data = CWindowData::Of(widget);
    // For a top-level window cx and cy include the frame, which is taken off: a width of 800 with
    // a frame of 8 makes the widget 792 wide. The minimum is applied first so the resize keeps to
    // it; the insertAfter window is not used and only raising is done.
    if (widget->isWindow()) {
        data->ApplyMinMax();
        QSize extra = data->FrameExtra();
        if (!(flags & SWP_NOMOVE)) widget->move(x, y);
        if (!(flags & SWP_NOSIZE)) widget->resize(std::max(0, cx - extra.width()), std::max(0, cy - extra.height()));
        if (!(flags & SWP_NOZORDER)) widget->raise();
        data->LayoutFrame();
    } else {
        if (!(flags & SWP_NOMOVE)) widget->move(x, y);
        if (!(flags & SWP_NOSIZE)) widget->resize(std::max(0, cx), std::max(0, cy));
        // A hidden child gets no resize event, so its size is reported directly.
        if (!widget->isVisible()) data->SendSize();
    }
    return TRUE;
}

void CWnd::GetWindowRect(LPRECT rect) const {
    QWidget* widget = Widget();
    // A top-level window's rectangle includes its frame; a child's is its own area in screen
    // coordinates.
    QRect r = widget->isWindow() ? widget->frameGeometry() : QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void CWnd::GetClientRect(LPRECT rect) const {
    QWidget* client = ClientWidget();
    *rect = RECT{0, 0, client->width(), client->height()};
}

BOOL CWnd::GetWindowPlacement(WINDOWPLACEMENT* placement) const {
    if (!m_hWnd || !placement) return FALSE;
    QWidget* widget = Widget();
    placement->flags = 0;
    placement->showCmd = widget->isMinimized() ? SW_SHOWMINIMIZED : widget->isMaximized() ? SW_MAXIMIZE : SW_SHOWNORMAL;
    placement->ptMinPosition = POINT{-1, -1};
    placement->ptMaxPosition = POINT{-1, -1};
    // A frame at (92, 100) around a widget at (130, 130) pads 38 left and 30 top, so a normal
    // rectangle at (200, 200) starts at (162, 170).
    QRect normal = widget->isWindow() && (widget->isMinimized() || widget->isMaximized()) ? widget->normalGeometry()
                                                                                          : widget->geometry();
    QRect frame = widget->isWindow() ? widget->frameGeometry() : widget->geometry();
    QRect inner = widget->geometry();
    // The frame around the restored rectangle is the one around the current.
    placement->rcNormalPosition =
        RECT{normal.left() - (inner.left() - frame.left()), normal.top() - (inner.top() - frame.top()),
             normal.left() + normal.width() + (frame.right() - inner.right()),
             normal.top() + normal.height() + (frame.bottom() - inner.bottom())};
    return TRUE;
}

BOOL CWnd::ShowWindow(int cmd) {
    if (!m_hWnd) return FALSE;
    QWidget* widget = Widget();
    // The result is whether the window was visible before, not whether the call changed anything.
    BOOL wasVisible = widget->isVisible();
    switch (cmd) {
        case SW_HIDE:
            widget->hide();
            break;
        case SW_MAXIMIZE:
            widget->showMaximized();
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            widget->showMinimized();
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            widget->showNormal();
            break;
        default:
            // Any other command shows the widget; a top-level window is also raised, activated and
            // given focus.
            widget->show();
            if (widget->isWindow()) {
                widget->raise();
                widget->activateWindow();
                widget->setFocus(Qt::ActiveWindowFocusReason);
            }
            break;
    }
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const { return m_hWnd && Widget()->isVisible(); }
BOOL CWnd::IsIconic() const { return m_hWnd && Widget()->isMinimized(); }
BOOL CWnd::IsZoomed() const { return m_hWnd && Widget()->isMaximized(); }

void CWnd::Invalidate(BOOL /*erase*/) {
    // Repaints the whole client widget; the erase flag is not used.
    if (m_hWnd) ClientWidget()->update();
}

void CWnd::InvalidateRect(LPCRECT rect, BOOL erase) {
    if (!m_hWnd) return;
    if (!rect) return Invalidate(erase);
    ClientWidget()->update(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
}

void CWnd::SetWindowText(const CString& text) {
    if (!m_hWnd) return;
    QString qtext = QString::fromStdU16String(text.str());
    QWidget* widget = Widget();
    // Buttons and line edits show their text; any other widget uses its window title.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(qtext);
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(qtext);
    else
        widget->setWindowTitle(qtext);
}

CString CWnd::GetWindowText() const {
    if (!m_hWnd) return CString();
    QWidget* widget = Widget();
    QString text;
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        text = edit->text();
    else
        text = widget->windowTitle();
    return CString(text.toStdU16String());
}

CWnd* CWnd::GetParent() const {
    if (!m_hWnd) return nullptr;
    // A control's parent is its dialog (the client's outer widget); a popup's
    // is its owner.
    for (QWidget* w = Widget()->parentWidget(); w; w = w->parentWidget()) {
        CWindowData* data = CWindowData::Of(w);
        // The nearest ancestor with framework data decides, which may give a temporary CWnd when
        // none is bound.
        if (data) return data->Wnd();
    }
    return nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const {
    QWidget* client = ClientWidget();
    if (!client) return nullptr;
    // Only direct children of the client count, and only as the outer widget of their data; with
    // duplicate ids the first child wins. The CWnd returned may be a temporary owned by the
    // control's data.
    for (QObject* child : client->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        CWindowData* data = CWindowData::Of(widget);
        if (data && data->m_outer == widget && static_cast<int>(data->m_id) == id) return data->Wnd();
    }
    return nullptr;
}

int CWnd::GetDlgCtrlID() const {
    CWindowData* data = CWindowData::Of(m_hWnd);
    // A window without data, or no window at all, gives id 0.
    return data ? static_cast<int>(data->m_id) : 0;
}

void CWnd::SetDlgItemText(int id, const CString& text) {
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

CString CWnd::GetDlgItemText(int id) const {
    CWnd* item = GetDlgItem(id);
    return item ? item->GetWindowText() : CString();
}

void CWnd::SetFocus() {
    if (m_hWnd) Widget()->setFocus(Qt::OtherFocusReason);
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    CWindowData* data = CWindowData::Of(m_hWnd);
    if (!data) return nullptr;
    // Slot 1 holds the big icon and slot 0 the small one, but both set the same Qt window icon, so
    // the last one set is shown; a null icon is stored without changing the window icon.
    HICON previous = data->m_icons[big ? 1 : 0];
    data->m_icons[big ? 1 : 0] = icon;
    if (icon) Widget()->setWindowIcon(*reinterpret_cast<QIcon*>(icon));
    return previous;
}

CMenu* CWnd::GetMenu() const {
    CWindowData* data = CWindowData::Of(m_hWnd);
    if (!data || !data->m_menuBar) return nullptr;
    // The menu bar is handled as a menu whose items are the popups.
    return MenuOf(data->m_menuBar);
}

CMenu* CWnd::GetSystemMenu(BOOL /*revert*/) {
    CWindowData* data = CWindowData::Of(m_hWnd);
    if (!data || !Widget()->isWindow()) return nullptr;
    if (!data->m_systemMenu) {
        // The menu is stored before its items are appended, so AppendMenu recognises it as this
        // window's system menu and connects them to WM_SYSCOMMAND.
        data->m_systemMenu = new QMenu(Widget());
        CMenu* menu = MenuOf(data->m_systemMenu);
        menu->AppendMenu(MF_STRING, SC_RESTORE, "Restore");
        menu->AppendMenu(MF_STRING, SC_MINIMIZE, "Minimize");
        menu->AppendMenu(MF_STRING, SC_MAXIMIZE, "Maximize");
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, SC_CLOSE, "Close\tAlt+F4");
    }
    return MenuOf(data->m_systemMenu);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void* /*timerProc*/) {
    CWindowData* data = CWindowData::Of(m_hWnd);
    // Each nonzero id has one QTimer per window; id 0, a window without data and one being
    // destroyed all give 0.
    if (!data || data->m_destroying || id == 0) return 0;
    QTimer*& timer = data->m_timers[id];
    if (!timer) {
        timer = new QTimer(Widget());
        HWND hwnd = m_hWnd;
        // The callback looks the window up by handle and skips windows being destroyed, so no
        // WM_TIMER arrives after WM_DESTROY.
        QObject::connect(timer, &QTimer::timeout, timer, [hwnd, id]() {
            if (CWindowData* d = CWindowData::Of(hwnd); d && !d->m_destroying) d->Dispatch(WM_TIMER, id, 0);
        });
    }
    // Setting a running timer again starts its interval again.
    timer->start(static_cast<int>(std::max<UINT>(elapse, 1)));
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    CWindowData* data = CWindowData::Of(m_hWnd);
    if (!data) return FALSE;
    auto it = data->m_timers.find(id);
    if (it == data->m_timers.end()) return FALSE;
    // The timer may be the sender whose timeout is being handled.
    it->second->stop();
    // Stopping ends further timeouts at once; the deletion waits, since the timer may be the
    // sender of the timeout being handled.
    it->second->deleteLater();
    data->m_timers.erase(it);
    return TRUE;
}

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    // With FALSE the exchange moves member values into the controls, with TRUE from the controls
    // into the members; it always reports success.
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}
