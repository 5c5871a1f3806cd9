// Menus on QMenu and QMenuBar: items carry their command id in the action's
// data; a CMenu is owned by its QMenu.
#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "platform/ui/windowdata.h"

namespace {

// The property under which a menu widget keeps the address of its CMenu, so that one QMenu or
// QMenuBar always yields the same CMenu however often it is looked up.
const char kMenuProperty[] = "vornMenu";

// One CMenu per menu widget, deleted with it.
class CMenuHolder : public QObject {
public:
    // The holder is a QObject child of the menu widget, so Qt deletes it and the CMenu inside it
    // together with the widget; the CMenu's handle is the widget's own address.
    explicit CMenuHolder(QWidget* menu) : QObject(menu) { m_menu.m_hMenu = reinterpret_cast<HMENU>(menu); }
    CMenu m_menu;
};

QWidget* MenuWidget(HMENU menu) { return reinterpret_cast<QWidget*>(menu); }

// A null handle gives an empty list, so counts come out 0 and lookups fail instead of reaching a
// null widget.
QList<QAction*> ActionsOf(HMENU menu) { return menu ? MenuWidget(menu)->actions() : QList<QAction*>(); }

// The item with the command id in the menu or one of its popups.
QAction* FindCommand(HMENU menu, UINT id) {
    // Depth first in item order: a popup's items are searched before the items after it, so when
    // an id repeats the first in that order wins; separators are skipped.
    for (QAction* action : ActionsOf(menu)) {
        if (action->menu()) {
            if (QAction* found = FindCommand(reinterpret_cast<HMENU>(action->menu()), id)) return found;
        } else if (!action->isSeparator() && action->data().toUInt() == id) {
            return action;
        }
    }
    return nullptr;
}

}  // namespace

// The holder is made on the first request and its address is stored on the widget; later calls
// return that same CMenu, which stays valid while the widget lives.
CMenu* MenuOf(QWidget* menu) {
    if (!menu) return nullptr;
    QVariant v = menu->property(kMenuProperty);
    if (v.isValid()) return static_cast<CMenu*>(v.value<void*>());
    auto* holder = new CMenuHolder(menu);
    menu->setProperty(kMenuProperty, QVariant::fromValue(static_cast<void*>(&holder->m_menu)));
    return &holder->m_menu;
}

CMenu* CMenu::FromHandle(HMENU menu) { return MenuOf(reinterpret_cast<QWidget*>(menu)); }

int CMenu::GetMenuItemCount() const { return static_cast<int>(ActionsOf(m_hMenu).size()); }

UINT CMenu::GetMenuItemID(int pos) const {
    QList<QAction*> actions = ActionsOf(m_hMenu);
    // Out of range and popup items both give (UINT)-1 and a separator gives 0; any other item
    // gives the id stored in its data.
    if (pos < 0 || pos >= actions.size()) return static_cast<UINT>(-1);
    QAction* action = actions[pos];
    if (action->menu()) return static_cast<UINT>(-1);
    return action->isSeparator() ? 0 : action->data().toUInt();
}

CMenu* CMenu::GetSubMenu(int pos) const {
    QList<QAction*> actions = ActionsOf(m_hMenu);
    if (pos < 0 || pos >= actions.size() || !actions[pos]->menu()) return nullptr;
    return MenuOf(actions[pos]->menu());
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const CString& text) {
    auto* menu = qobject_cast<QMenu*>(MenuWidget(m_hMenu));
    if (!menu) return FALSE;
    if (flags & MF_SEPARATOR) {
        menu->addSeparator();
        return TRUE;
    }
    QAction* action = menu->addAction(QString::fromStdU16String(text.str()));
    action->setData(static_cast<uint>(id));
    // Items of a window's system menu are WM_SYSCOMMANDs to the window.
    QWidget* window = menu->parentWidget();
    CWindowData* data = window ? CWindowData::Of(window) : nullptr;
    // Only items of the menu that GetSystemMenu made for this window get a handler; items of other
    // menus carry just their id, which their menu's own connections read.
    if (data && data->m_systemMenu == menu) {
        HWND hwnd = data->Hwnd();
        QObject::connect(action, &QAction::triggered, action, [hwnd, id]() {
            if (CWnd* wnd = CWnd::FromHandle(hwnd)) wnd->SendMessage(WM_SYSCOMMAND, id, 0);
        });
    }
    return TRUE;
}

UINT CMenu::CheckMenuItem(UINT id, UINT check) {
    QAction* action = FindCommand(m_hMenu, id);
    if (!action) return static_cast<UINT>(-1);
    UINT previous = action->isChecked() ? MF_CHECKED : MF_UNCHECKED;
    // The state is read before the action is made checkable, so an item never checked reports
    // unchecked; setChecked has no effect on an action that is not checkable.
    action->setCheckable(true);
    action->setChecked((check & MF_CHECKED) != 0);
    return previous;
}

UINT CMenu::GetMenuState(UINT id, UINT /*flags*/) const {
    QAction* action = FindCommand(m_hMenu, id);
    if (!action) return static_cast<UINT>(-1);
    return action->isChecked() ? MF_CHECKED : MF_UNCHECKED;
}
