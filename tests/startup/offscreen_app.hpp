#pragma once
// The one QGuiApplication of the start-up tests that need Qt in process, offscreen.
#include <QGuiApplication>

namespace quoralin::testing {

inline QGuiApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "startup_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication instance(argc, argv);
    return instance;
}

}  // namespace quoralin::testing
