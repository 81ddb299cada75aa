#include "quoralin/app/heap_trim.hpp"

#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quoralin::app {

void trim_heap() {
#if defined(__GLIBC__)
    // About a millisecond for the client's heap at the top of a 10,000-message chat.
    malloc_trim(0);
#endif
}

void release_heap_at_rest(QQuickWindow& window, std::chrono::milliseconds rest, std::function<void()> release) {
    auto* timer = new QTimer(&window);
    timer->setSingleShot(true);
    timer->setInterval(rest);
    QObject::connect(timer, &QTimer::timeout, timer, release ? std::move(release) : std::function<void()>(trim_heap));
    // Frames are swapped on the render thread; the timer is restarted on the window's own.
    QObject::connect(&window, &QQuickWindow::frameSwapped, timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

}  // namespace quoralin::app
