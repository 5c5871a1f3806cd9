// CVideoSurface: the child widget through which the video renderer shows
// its pictures in a window of the platform UI. It covers the whole window
// and follows its size, takes neither mouse nor keyboard focus (clicks and
// double-clicks reach the window below) and paints the latest picture fitted
// into its area with the picture's aspect ratio kept, on black.
//
// CVideoPresenter: the renderer's side of it. The streaming thread hands it
// pictures from any thread; everything that touches a widget runs on the
// GUI thread through queued invocations on the application object. State
// shared between the two sides lives in one reference-counted block, so a
// queued call that runs after the renderer is gone finds it still valid.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "wintypes.h"
#include "annotatedmutex.h"

class CVideoSurface : public QWidget {
public:
    explicit CVideoSurface(QWidget* pWindow);

    void SetPicture(const QImage& picture);
    const QImage& Picture() const { return m_picture; }

    // Where a picture of size w x h lands in an area of the given size.
    static QRect FittedRect(const QSize& picture, const QSize& area);

protected:
    void paintEvent(QPaintEvent* pEvent) override;
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    QImage m_picture;
};

class CVideoPresenter {
public:
    CVideoPresenter();
    // Takes the surface out of its window (on the GUI thread, later).
    ~CVideoPresenter();
    CVideoPresenter(const CVideoPresenter&) = delete;
    CVideoPresenter& operator=(const CVideoPresenter&) = delete;

    // Any thread.
    void SetWindow(HWND hwnd);
    void SetAutoSize(bool bAutoSize);
    bool HasWindow();
    // Pictures are dropped while no window is set. true when the picture
    // was handed on to a window.
    bool Show(QImage picture);

private:
    struct Shared {
        vorn::Mutex mutex;  // guards the members up to `pending`; a leaf lock
        HWND window VORN_GUARDED_BY(mutex) = nullptr;
        bool autoSize VORN_GUARDED_BY(mutex) = false;
        bool autoSizeChanged VORN_GUARDED_BY(mutex) = false;
        QImage picture VORN_GUARDED_BY(mutex);
        bool pictureNew VORN_GUARDED_BY(mutex) = false;
        bool pending VORN_GUARDED_BY(mutex) = false;  // an update is queued and has not run yet
        bool closed VORN_GUARDED_BY(mutex) = false;   // the renderer is gone: take the surface away

        // GUI thread only.
        HWND boundHwnd = nullptr;
        QPointer<QWidget> boundWindow;
        QPointer<CVideoSurface> surface;
        QSize autoSized;
    };

    // Queues an update unless one is pending; under the mutex.
    static void QueueLocked(const std::shared_ptr<Shared>& shared) VORN_REQUIRES(shared->mutex);
    // The GUI thread's side.
    static void Update(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
};
