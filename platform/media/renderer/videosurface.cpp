/*
 * Implements the window side of video display. CVideoSurface is a child widget that follows its
 * parent's size through an event filter and paints the stored picture letterboxed on black.
 * CVideoPresenter lets any thread record the window, the auto-size flag and the newest picture in
 * a mutex-guarded Shared block, and QueueLocked posts at most one Update at a time to the
 * application object. Update runs on the GUI thread. It copies the state out under the mutex, then
 * creates, replaces or deletes the surface and resizes the window outside the mutex.
 */
#include "platform/media/renderer/videosurface.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>

#include "qtwindow.h"
#include "annotatedmutex.h"

// ---------------------------------------------------------------------------
// CVideoSurface

CVideoSurface::CVideoSurface(QWidget* pWindow) : QWidget(pWindow) {
    // Mouse events pass through to the window beneath. Opaque painting relies on paintEvent
    // covering every pixel, either with the picture or with black.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(pWindow->rect());
    // The filter on the parent keeps the surface the parent's size after every resize.
    pWindow->installEventFilter(this);
    show();
}

void CVideoSurface::SetPicture(const QImage& picture) {
    // QImage shares its data implicitly, so this keeps a reference rather than copying pixels, and
    // update() schedules a repaint.
    m_picture = picture;
    update();
}

QRect CVideoSurface::FittedRect(const QSize& picture, const QSize& area) {
    // An empty picture or area gives an empty rectangle, and paintEvent then paints all black.
    if (picture.isEmpty() || area.isEmpty()) return QRect();
    // For example, 640x480 in a 1000x500 area scales to 666x500 and is placed at x = (1000 - 666)
    // / 2 = 167, y = 0.
    QSize fitted = picture.scaled(area, Qt::KeepAspectRatio);
    return QRect((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2, fitted.width(),
                 fitted.height());
}

void CVideoSurface::paintEvent(QPaintEvent* /*pEvent*/) {
    QPainter painter(this);
    const QRect target = FittedRect(m_picture.size(), size());
    if (target.isEmpty()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // Black around the picture only: the picture covers the rest.
    const QRegion around = QRegion(rect()) - QRegion(target);
    for (const QRect& r : around) painter.fillRect(r, Qt::black);
    // Smoothing is used only when the picture is scaled.
    if (target.size() != m_picture.size()) painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

bool CVideoSurface::eventFilter(QObject* pWatched, QEvent* pEvent) {
    // Returning false lets the window handle its own resize as well.
    if (pWatched == parent() && pEvent->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

// ---------------------------------------------------------------------------
// CVideoPresenter

CVideoPresenter::CVideoPresenter() : m_shared(std::make_shared<Shared>()) {}

CVideoPresenter::~CVideoPresenter() {
    vorn::MutexLock lock(m_shared->mutex);
    // closed makes the next Update treat the window as gone and delete the surface. The queued
    // Update holds its own reference to Shared, so it can run after the presenter is destroyed.
    m_shared->closed = true;
    m_shared->picture = QImage();
    QueueLocked(m_shared);
}

void CVideoPresenter::SetWindow(HWND hwnd) {
    vorn::MutexLock lock(m_shared->mutex);
    // An unchanged window queues nothing.
    if (m_shared->window == hwnd) return;
    m_shared->window = hwnd;
    QueueLocked(m_shared);
}

void CVideoPresenter::SetAutoSize(bool bAutoSize) {
    vorn::MutexLock lock(m_shared->mutex);
    if (m_shared->autoSize == bAutoSize) return;
    m_shared->autoSize = bAutoSize;
    // autoSizeChanged makes Update forget the last size it applied, so the window is resized again
    // even for a picture of the same size.
    m_shared->autoSizeChanged = true;
    QueueLocked(m_shared);
}

bool CVideoPresenter::HasWindow() {
    vorn::MutexLock lock(m_shared->mutex);
    return m_shared->window != nullptr;
}

bool CVideoPresenter::Show(QImage picture) {
    vorn::MutexLock lock(m_shared->mutex);
    if (!m_shared->window) return false;
    // Only the newest picture is kept, so a picture replaced before the queued Update runs is
    // never drawn.
    m_shared->picture = std::move(picture);
    m_shared->pictureNew = true;
    QueueLocked(m_shared);
    return true;
}

void CVideoPresenter::QueueLocked(const std::shared_ptr<Shared>& shared) {
    // Without an application object there is no GUI thread and no window to
    // draw in; one update at a time is queued, and it takes the newest state.
    QCoreApplication* pApp = QCoreApplication::instance();
    if (shared->pending || !pApp) return;
    shared->pending = true;
    // The lambda holds the shared_ptr by copy, keeping the block alive until Update has run.
    QMetaObject::invokeMethod(
        pApp, [shared]() { Update(shared); }, Qt::QueuedConnection);
}

void CVideoPresenter::Update(const std::shared_ptr<Shared>& shared) {
    HWND window;
    bool autoSize, autoSizeChanged, pictureNew, closed;
    QImage picture;
    {
        vorn::MutexLock lock(shared->mutex);
        // pending is cleared under the mutex before the state is copied, so a Show after this
        // queues another Update that will see its picture.
        shared->pending = false;
        window = shared->window;
        autoSize = shared->autoSize;
        autoSizeChanged = shared->autoSizeChanged;
        shared->autoSizeChanged = false;
        picture = shared->picture;
        pictureNew = shared->pictureNew;
        shared->pictureNew = false;
        closed = shared->closed;
    }
    // A closed presenter is handled like one without a window.
    if (closed) window = nullptr;

    // A change of window, including to none, deletes the old surface and makes a new one in the
    // new window's widget. pictureNew is set so the new surface gets the current picture.
    if (window != shared->boundHwnd) {
        // The QPointer is null if the widget was already deleted with its window, and deleting
        // null does nothing.
        delete shared->surface.data();
        shared->boundHwnd = window;
        shared->boundWindow = window ? WidgetFromHwnd(window) : nullptr;
        shared->autoSized = QSize();
        if (shared->boundWindow) shared->surface = new CVideoSurface(shared->boundWindow);
        pictureNew = true;
    }
    if (autoSizeChanged) shared->autoSized = QSize();
    CVideoSurface* pSurface = shared->surface.data();
    // With no surface or no picture yet, nothing is drawn or resized.
    if (!pSurface || picture.isNull()) return;
    if (pictureNew) pSurface->SetPicture(picture);
    QWidget* pWindow = shared->boundWindow.data();
    // The window is resized only when the picture's size differs from the last size applied, so a
    // stream of same-sized pictures resizes it once.
    if (autoSize && pWindow && picture.size() != shared->autoSized) {
        // The picture goes on the screen before the window grows around it:
        // the window's owner may lay out and repaint a whole dialog around
        // the new size, which under load kept the first picture off the
        // screen for a quarter of a second and more.
        if (pictureNew) pSurface->repaint();
        // The applied size is recorded before the resize.
        shared->autoSized = picture.size();
        pWindow->resize(picture.size());
    }
}
