// quoralin-burst-list LOG COUNT RATE: the burst benchmark's baseline, the least a chat window does
// for a message that arrives while the chat is open. A window the client's size, with a list as
// wide as the client's timeline that follows its end, takes COUNT rows "burst N" at RATE a second
// once a line comes on standard input. A row is a rounded bubble holding its text (a read-only,
// selectable TextEdit, as a message body is) and its time. Logs its frames to LOG (frame_log.hpp)
// and prints "done" once a frame has shown the last row.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

#include "frame_log.hpp"

namespace {

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls.Basic
ApplicationWindow {
    id: window
    visible: true; width: 1180; height: 760; color: "#17212B"
    property int count: 0
    property real rate: 20
    property int sent: 0
    function start() { feed.start() }
    ListModel { id: rows }
    Timer {
        id: feed
        interval: 1000 / window.rate; repeat: true
        onTriggered: {
            rows.append({ body: "burst " + window.sent, time: "12:00" })
            if (++window.sent >= window.count) stop()
        }
    }
    ListView {
        id: list
        x: 340; width: parent.width - 340; height: parent.height - 64
        model: rows
        onCountChanged: positionViewAtEnd()
        delegate: Item {
            required property string body
            required property string time
            width: ListView.view.width; height: bubble.height + 6
            Rectangle {
                id: bubble
                x: 16; radius: 12; color: "#2B5278"
                width: Math.min(560, text.implicitWidth + stamp.implicitWidth + 36); height: text.height + 16
                TextEdit {
                    id: text
                    x: 12; y: 8; width: Math.min(500, implicitWidth)
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap
                    color: "white"; font.pixelSize: 15; text: body
                }
                Text { id: stamp; anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 6; text: time; color: "#8CA0B3"; font.pixelSize: 11 }
            }
        }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const QString log = QString::fromLocal8Bit(argv[1]);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(kScene);
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    window->setProperty("count", QString::fromLocal8Bit(argv[2]).toInt());
    window->setProperty("rate", QString::fromLocal8Bit(argv[3]).toDouble());
    log_frames(window, log);
    // The frame that shows the last row says so.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [window, told = false]() mutable {
            if (told || window->property("sent").toInt() < window->property("count").toInt()) return;
            told = true;
            std::puts("done");
            std::fflush(stdout);
        },
        Qt::QueuedConnection);
    QSocketNotifier go(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&go, &QSocketNotifier::activated, window, [&go, window] {
        char line[64];
        go.setEnabled(false);
        if (::read(STDIN_FILENO, line, sizeof line) <= 0) {
            QCoreApplication::quit();
            return;
        }
        QMetaObject::invokeMethod(window, "start");
    });
    return app.exec();
}
