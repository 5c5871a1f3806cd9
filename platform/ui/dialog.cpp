// Dialogs built from templates in dialog units, their controls, data
// exchange, the modal loop and the keyboard rules of dialogs.
#include <QApplication>

#include <limits>
#include <QCheckBox>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

#include "platform/ui/windowdata.h"

namespace {

const AFX_RESOURCES* g_resources = nullptr;  // the program's, set once at start

const AFX_MENUTEMPLATE* FindMenuTemplate(UINT id) {
    if (!g_resources) return nullptr;
    for (const auto& menu : g_resources->menus)
        if (menu.id == id) return &menu;
    return nullptr;
}

QString Text(const char* utf8) { return QString::fromUtf8(utf8 ? utf8 : ""); }

struct DialogBaseUnits {
    int x;  // pixels per 4 horizontal dialog units at 96 dpi
    int y;  // pixels per 8 vertical dialog units at 96 dpi
};

// The base units of a template's font at 96 dpi: the font's average
// character width and its height, as the window system measures them. A
// template names a font the system it was designed on has; where that font is
// missing, the metrics of a substitute would stretch or shrink every template
// length (a wider one by a sixth and more) while the program's own run-time
// layout stays in pixels, so controls would overlap and leave the window. The
// documented metrics of the named font (the shell dialog font: 6 by 13 at 8
// points) stand in for it instead, scaled by the point size.
DialogBaseUnits TemplateBaseUnits(const char* fontName, int pointSize) {
    if (fontName && *fontName) {
        QFont named(QString::fromUtf8(fontName));
        named.setPixelSize(std::max(1, MulDiv(pointSize, 96, 72)));
        const QFontInfo info(named);
        if (info.exactMatch() && info.family().compare(named.family(), Qt::CaseInsensitive) == 0) {
            const QFontMetrics metrics(named);
            const int average =
                (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                     26 +
                 1) /
                2;
            if (average > 0 && metrics.height() > 0) return {average, metrics.height()};
        }
    }
    return {std::max(1, MulDiv(6, pointSize, 8)), std::max(1, MulDiv(13, pointSize, 8))};
}

void SendCommand(QWidget* dialogOuter, UINT id, UINT code, QWidget* control) {
    if (CWindowData* data = CWindowData::Of(dialogOuter); data && !data->m_destroying)
        data->Dispatch(WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

// One control of a template, as a child of the dialog's client widget.
QWidget* CreateControl(const AFX_DLGITEM& item, QWidget* client, QWidget* outer, const CDialog& dialog) {
    const std::string className = item.className;
    QWidget* widget = nullptr;
    CWindowData::Kind kind = CWindowData::kControl;
    if (className == "BUTTON") {
        if ((item.style & 0xF) == BS_AUTOCHECKBOX) {
            auto* box = new QCheckBox(Text(item.text), client);
            QObject::connect(box, &QCheckBox::clicked, box,
                             [outer, box, id = item.id]() { SendCommand(outer, id, BN_CLICKED, box); });
            widget = box;
        } else {
            auto* button = new QPushButton(Text(item.text), client);
            button->setAutoDefault(false);
            QObject::connect(button, &QPushButton::clicked, button,
                             [outer, button, id = item.id]() { SendCommand(outer, id, BN_CLICKED, button); });
            widget = button;
        }
    } else if (className == "EDIT") {
        auto* edit = new QLineEdit(client);
        // No limit of the control's own beyond what an int counts.
        edit->setMaxLength(std::numeric_limits<int>::max());
        widget = edit;
    } else if (className == "msctls_trackbar32") {
        auto* slider = new QSlider(Qt::Horizontal, client);
        if (item.style & TBS_AUTOTICKS) slider->setTickPosition(QSlider::TicksBelow);
        // Every change the user makes reaches the dialog at once, as the
        // trackbar's WM_HSCROLL does while dragging.
        QObject::connect(slider, &QSlider::valueChanged, slider, [outer, slider](int value) {
            if (CWindowData* data = CWindowData::Of(outer); data && !data->m_destroying)
                data->Dispatch(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, value), reinterpret_cast<LPARAM>(slider));
        });
        widget = slider;
    } else if ((item.style & 0x1F) == SS_ICON) {
        auto* label = new QLabel(client);
        if (CWinApp* app = AfxGetApp()) {
            if (HICON icon = app->LoadIcon(static_cast<UINT>(std::atoi(item.text ? item.text : "0"))))
                label->setPixmap(reinterpret_cast<QIcon*>(icon)->pixmap(32, 32));
        }
        widget = label;
    } else if ((item.style & 0x1F) == SS_BLACKFRAME) {
        widget = new QWidget(client);
        kind = CWindowData::kPlain;
    } else {
        widget = new QLabel(Text(item.text), client);
    }
    if (qobject_cast<QLabel*>(widget) || kind == CWindowData::kPlain) widget->setFocusPolicy(Qt::NoFocus);
    CRect rect(item.x, item.y, item.x + item.cx, item.y + item.cy);
    dialog.MapDialogRect(rect);
    widget->setGeometry(rect.left, rect.top, rect.Width(), rect.Height());
    widget->setObjectName(QStringLiteral("control%1").arg(item.id));
    new CWindowData(widget, widget, kind, item.id);
    return widget;
}

}  // namespace

void AfxSetResources(const AFX_RESOURCES* resources) { g_resources = resources; }

const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT id) {
    if (!g_resources) return nullptr;
    for (const auto& dialog : g_resources->dialogs)
        if (dialog.id == id) return &dialog;
    return nullptr;
}

BOOL CString::LoadString(UINT id) {
    if (!g_resources) return FALSE;
    auto it = g_resources->strings.find(id);
    if (it == g_resources->strings.end()) return FALSE;
    *this = CString(it->second);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Controls

int CButton::GetCheck() const {
    auto* box = qobject_cast<QAbstractButton*>(Widget());
    return box && box->isChecked() ? 1 : 0;
}

void CButton::SetCheck(int check) {
    if (auto* box = qobject_cast<QAbstractButton*>(Widget())) box->setChecked(check != 0);
}

void CSliderCtrl::SetRange(int minimum, int maximum, BOOL redraw) {
    auto* slider = qobject_cast<QSlider*>(Widget());
    if (!slider) return;
    QSignalBlocker quiet(slider);
    slider->setRange(minimum, maximum);
    if (redraw) slider->update();
}

void CSliderCtrl::SetTicFreq(int frequency) {
    if (auto* slider = qobject_cast<QSlider*>(Widget())) slider->setTickInterval(frequency);
}

int CSliderCtrl::GetPos() const {
    auto* slider = qobject_cast<QSlider*>(Widget());
    return slider ? slider->value() : 0;
}

void CSliderCtrl::SetPos(int pos) {
    auto* slider = qobject_cast<QSlider*>(Widget());
    if (!slider) return;
    QSignalBlocker quiet(slider);
    slider->setValue(pos);
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (!control.m_hWnd) control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    if (dx->m_bSaveAndValidate)
        value = dx->m_pDlgWnd->GetDlgItemText(id);
    else
        dx->m_pDlgWnd->SetDlgItemText(id, value);
}

// ---------------------------------------------------------------------------
// CDialog

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_pParentWnd(parent) {}

BOOL CDialog::CreateFromTemplate(CWnd* parent) {
    const AFX_DLGTEMPLATE* t = AfxFindDialogTemplate(m_templateId);
    if (!t || m_hWnd) return FALSE;
    if (!parent) {
        CWnd* main = AfxGetMainWnd();
        if (main != this && main && main->m_hWnd) parent = main;
    }
    Qt::WindowFlags flags = (t->style & WS_THICKFRAME) ? Qt::Window : Qt::Dialog;
    if (flags == Qt::Window) {
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (t->style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
        if (t->style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    } else {
        flags |= Qt::MSWindowsFixedSizeDialogHint;
    }
    auto* outer = new QWidget(parent ? parent->Widget() : nullptr, flags);
    outer->setWindowTitle(Text(t->caption));
    // The window system's window exists from now on, as on Windows, so that
    // the frame is part of the window rectangle before the first show.
    outer->winId();
    // The dialog font at the screen's LOGPIXELSX.
    const int pointSize = t->pointSize ? t->pointSize : 8;
    const int dpi = ScreenLogPixelsX();
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, MulDiv(pointSize, dpi, 72)));
    outer->setFont(font);

    auto* client = new QWidget(outer);
    auto* data = new CWindowData(outer, client, CWindowData::kTopLevel, m_templateId);
    const DialogBaseUnits base = TemplateBaseUnits(t->fontName, pointSize);
    data->m_baseX = base.x;
    data->m_baseY = base.y;
    data->m_dpi = dpi;
    Attach(outer);

    if (const AFX_MENUTEMPLATE* menuTemplate = t->menuId ? FindMenuTemplate(t->menuId) : nullptr) {
        data->m_menuBar = new QMenuBar(outer);
        data->m_menuBar->setNativeMenuBar(false);
        int index = 0;
        for (const auto& popup : menuTemplate->popups) {
            QMenu* menu = data->m_menuBar->addMenu(Text(popup.text));
            for (const auto& item : popup.items) {
                if (!item.text) {
                    menu->addSeparator();
                    continue;
                }
                QAction* action = menu->addAction(Text(item.text));
                action->setData(item.id);
                QObject::connect(action, &QAction::triggered, action, [outer, id = item.id]() {
                    if (CWindowData* d = CWindowData::Of(outer); d && !d->m_destroying)
                        d->Dispatch(WM_COMMAND, MAKEWPARAM(id, 0), 0);
                });
            }
            QObject::connect(menu, &QMenu::aboutToShow, menu, [outer, menu, index]() {
                if (CWindowData* d = CWindowData::Of(outer); d && !d->m_destroying)
                    d->Dispatch(WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(static_cast<QWidget*>(menu)),
                                MAKELPARAM(index, FALSE));
            });
            ++index;
        }
    }
    for (const auto& item : t->items) {
        QWidget* control = CreateControl(item, client, outer, *this);
        if (item.className == std::string("BUTTON") && (item.style & 0xF) == BS_DEFPUSHBUTTON) {
            data->m_defaultId = item.id;
            if (auto* button = qobject_cast<QPushButton*>(control)) button->setDefault(true);
        }
    }
    CRect size(0, 0, t->cx, t->cy);
    MapDialogRect(size);
    const int menuHeight = data->m_menuBar ? data->m_menuBar->sizeHint().height() : 0;
    outer->resize(size.Width(), size.Height() + menuHeight);
    data->LayoutFrame();

    if (OnInitDialog()) {
        // The focus starts on the first control that takes it.
        for (QObject* child : client->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget && widget->focusPolicy() != Qt::NoFocus) {
                widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (m_hWnd) data->ApplyMinMax();
    return m_hWnd != nullptr;
}

BOOL CDialog::Create(CWnd* parent) {
    m_nModalResult = -1;
    if (!CreateFromTemplate(parent ? parent : m_pParentWnd)) return FALSE;
    const AFX_DLGTEMPLATE* t = AfxFindDialogTemplate(m_templateId);
    if (t->style & WS_VISIBLE) ShowWindow(SW_SHOW);
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    m_nModalResult = -1;
    if (!CreateFromTemplate(m_pParentWnd)) return -1;
    QWidget* outer = Widget();
    if (outer->parentWidget()) outer->setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    m_loop = &loop;
    // A window destroyed some other way ends the loop too.
    QObject::connect(outer, &QObject::destroyed, &loop, [&loop]() { loop.exit(); });
    ShowWindow(SW_SHOW);
    if (m_hWnd && m_nModalResult == -1) loop.exec();
    m_loop = nullptr;
    if (m_hWnd) DestroyWindow();
    return m_nModalResult;
}

void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    if (m_loop)
        m_loop->exit();
    else if (m_hWnd)
        ShowWindow(SW_HIDE);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        // A dialog closes as if Cancel were pressed.
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN || !m_hWnd) return FALSE;
    QWidget* target = WidgetFromHwnd(msg->hwnd);
    QWidget* outer = Widget();
    if (!target || (target != outer && !outer->isAncestorOf(target))) return FALSE;
    // The dialog keys: Enter presses the focused push button or the default
    // one, Escape is Cancel.
    if (msg->wParam == VK_RETURN) {
        UINT id = CWindowData::Of(outer)->m_defaultId;
        QWidget* control = nullptr;
        QWidget* focus = QApplication::focusWidget();
        if (auto* button = qobject_cast<QPushButton*>(focus); button && outer->isAncestorOf(button)) {
            if (CWindowData* d = CWindowData::Of(button)) {
                id = d->m_id;
                control = button;
            }
        }
        if (id == 0) id = IDOK;
        SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
        return TRUE;
    }
    if (msg->wParam == VK_ESCAPE) {
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return TRUE;
    }
    return FALSE;
}

void CDialog::MapDialogRect(LPRECT rect) const {
    CWindowData* data = CWindowData::Of(m_hWnd);
    const int baseX = data && data->m_baseX ? data->m_baseX : 6;
    const int baseY = data && data->m_baseY ? data->m_baseY : 13;
    const int dpi = data && data->m_dpi ? data->m_dpi : 96;
    // The base units grow with the dpi as the font does, without rounding
    // them first: a rounded unit would make template lengths grow faster
    // than the pixel lengths laid out beside them.
    rect->left = MulDiv(rect->left, baseX * dpi, 4 * 96);
    rect->right = MulDiv(rect->right, baseX * dpi, 4 * 96);
    rect->top = MulDiv(rect->top, baseY * dpi, 8 * 96);
    rect->bottom = MulDiv(rect->bottom, baseY * dpi, 8 * 96);
}

// ---------------------------------------------------------------------------
// Keyboard: every key press goes first through PreTranslateMessage of the
// window it is for and its parents, as a message loop does on Windows.

namespace {

class CKeyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyRelease) m_last = nullptr;
        if (event->type() != QEvent::KeyPress) return false;
        // Qt offers a key that a widget ignores to its parents in turn; it
        // is one message. Another press always comes after a release or to
        // the same widget.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event == m_last && widget && m_lastWidget && widget != m_lastWidget && widget->isAncestorOf(m_lastWidget))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        WPARAM vk = 0;
        switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                vk = VK_RETURN;
                break;
            case Qt::Key_Escape:
                vk = VK_ESCAPE;
                break;
            case Qt::Key_F4:
                vk = VK_F4;
                break;
            case Qt::Key_Space:
                vk = VK_SPACE;
                break;
            default:
                if (key->key() >= Qt::Key_0 && key->key() <= Qt::Key_Z) vk = static_cast<WPARAM>(key->key());
                break;
        }
        if (vk == 0) return false;
        // The window of the message: the nearest framework window, not
        // crossing a window of Qt's own (a message box has its own loop).
        CWindowData* data = nullptr;
        for (QWidget* w = widget; w; w = w->parentWidget()) {
            if ((data = CWindowData::Of(w))) break;
            if (w->isWindow()) return false;
        }
        if (!data) return false;
        const bool alt = key->modifiers() & Qt::AltModifier;
        MSG msg{data->Hwnd(), static_cast<UINT>(alt ? WM_SYSKEYDOWN : WM_KEYDOWN), vk, 0};
        QPointer<QObject> alive(watched);
        for (CWnd* wnd = data->Wnd(); wnd; wnd = wnd->GetParent()) {
            if (wnd->PreTranslateMessage(&msg)) return true;
            if (!alive) return true;
        }
        // Keys the window system acts on by default.
        if (alt && (vk == VK_F4 || vk == VK_SPACE)) {
            data->Dispatch(msg.message, vk, 0);
            return true;
        }
        m_last = event;
        m_lastWidget = widget;
        return false;
    }

private:
    const QEvent* m_last = nullptr;  // the press last let through, and where
    QPointer<QWidget> m_lastWidget;
};

}  // namespace

void EnsureKeyFilter() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->property("vornKeyFilter").isValid()) return;
    app->installEventFilter(new CKeyFilter(app));
    app->setProperty("vornKeyFilter", true);
}
