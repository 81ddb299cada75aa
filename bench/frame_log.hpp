// The start-up benchmark's baselines log their frames as the client logs its own: "first frame
// shown" once the first one is on screen, then "frame shown" for every later one.
#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QQuickWindow>
#include <memory>

inline void log_frames(QQuickWindow* window, const QString& log) {
    auto frames = std::make_shared<int>(0);
    // Queued: the frame may be swapped on the render thread.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, QCoreApplication::instance(),
        [frames, log] {
            if (*frames >= 5000) return;
            QFile f(log);
            if (!f.open(QIODevice::Append)) return;
            const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                                 QStringLiteral(" pid=%1 ").arg(QCoreApplication::applicationPid()) +
                                 ((*frames)++ == 0 ? QStringLiteral("first frame shown\n") : QStringLiteral("frame shown\n"));
            f.write(line.toUtf8());
        },
        Qt::QueuedConnection);
}
