// The two log writers, called directly.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QString>
#include <QVariant>
#include <cstdlib>
#include <memory>
#include <regex>

#include "quoralin/platform/app_log.hpp"
#include "quoralin/platform/fatal.hpp"
#include "quoralin/app/qt_log.hpp"
#include "offscreen_app.hpp"
#include "support/app_process.hpp"

using quoralin::testing::read_file;
using quoralin::testing::TempFolder;

// The zone is fixed to UTC before any formatting, so the expected clock times don't depend on the
// machine that runs the test.
TEST(AppLog, LineFormTruncatesMillisecondsAndKeepsMessageBytes) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2026-12-15 17:14:30.638999 UTC
    const std::int64_t ms = 1797354870638;
    // The message is copied as it stands: its line break stays a bare newline and "%1" isn't taken
    // for a placeholder.
    EXPECT_EQ(quoralin::platform::format_log_line(ms, 42, "panic: a\nb %1"),
              "2026-12-15 17:14:30.638 pid=42 panic: a\nb %1\n");
    // Taking 638 off leaves a whole second, which must still print three digits, ".000". An empty
    // message keeps the space after the pid.
    EXPECT_EQ(quoralin::platform::format_log_line(ms - 638, 7, ""), "2026-12-15 17:14:30.000 pid=7 \n");
}

TEST(QtLog, LevelWordsAndContextFreeLine) {
    EXPECT_STREQ(quoralin::app::qt_level_word(QtDebugMsg), "DEBUG");
    EXPECT_STREQ(quoralin::app::qt_level_word(QtWarningMsg), "WARN");
    EXPECT_STREQ(quoralin::app::qt_level_word(QtCriticalMsg), "ERROR");
    EXPECT_STREQ(quoralin::app::qt_level_word(QtFatalMsg), "FATAL");
    // Qt gives QtInfoMsg the value 4, after QtFatalMsg at 3, so the numbers don't follow severity
    // and each level needs its own word.
    EXPECT_STREQ(quoralin::app::qt_level_word(QtInfoMsg), "INFO");

    TempFolder home("qtlog");
    ::setenv("LOCALAPPDATA", home.path().c_str(), 1);
    QMessageLogContext no_context;
    quoralin::app::qt_message_handler(QtWarningMsg, no_context, QStringLiteral("hello %1 %2 мир"));
    const std::string log = read_file(home.path() / "Quoralin" / "qt.log");
    // regex_match has to cover the whole file, so exactly one line ending in CR LF may have been
    // written.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} WARN qt:0 hello %1 %2 мир\r\n)")))
        << log;
}

TEST(FatalHook, PanicEntryNamesTheLocation) {
    TempFolder home("panic");
    ::setenv("LOCALAPPDATA", home.path().c_str(), 1);
    // The exception must not leave run_guarded, or the log would never be read. The entry is
    // expected to name this source file, where the guarded call stands.
    quoralin::platform::run_guarded([] { throw std::runtime_error("worker broke"); });
    const std::string log = read_file(home.path() / "Quoralin" / "startup.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(pid=\d+ panic: panicked at [^\n]*log_test\.cpp:\d+:\d+:\nworker broke\n$)")))
        << log;
}

// A link opened from QML goes to the desktop through Qt, which names it in a warning when it
// cannot hand it on; qt.log and standard error keep that a link was opened, not which.
TEST(QtLog, AnOpenedLinkIsNotNamed) {
    auto& app = quoralin::testing::offscreen_app();
    (void)app;
    TempFolder home("qtlink");
    ::setenv("LOCALAPPDATA", home.path().c_str(), 1);
    // The handler is process-wide. The previous one is kept and put back after the engine is gone,
    // so messages from its teardown are still caught here.
    const QtMessageHandler before = qInstallMessageHandler(quoralin::app::qt_message_handler);
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nItem { function open(link) { Qt.openUrlExternally(link) } }\n",
                          QUrl(QStringLiteral("file:///link-check.qml")));
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << component.errorString().toStdString();
        // An untyped QML parameter is a QVariant to the meta-object system, so the argument type
        // must be QVariant for the call to find the function.
        QMetaObject::invokeMethod(object.get(), "open",
                                  Q_ARG(QVariant, QStringLiteral("https://example.org/anna/private?token=s3cret")));
        QMetaObject::invokeMethod(object.get(), "open", Q_ARG(QVariant, QStringLiteral("mailto:anna@example.org")));
    }
    qInstallMessageHandler(before);
    const std::string log = read_file(home.path() / "Quoralin" / "qt.log");
    // An empty log would pass the two absence checks below without proving anything.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("example.org"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_NE(log.find("<link>"), std::string::npos) << log;

    // What else a message says stays as it was.
    EXPECT_EQ(quoralin::app::without_web_links(QStringLiteral("qrc:/qt/qml/Main.qml:12: file:///tmp/a.png x")).toStdString(),
              "qrc:/qt/qml/Main.qml:12: file:///tmp/a.png x");
    // The scheme matches in capitals too, the query goes with the rest of the link, and the
    // closing quote stays.
    EXPECT_EQ(quoralin::app::without_web_links(QStringLiteral("open 'HTTPS://a.example/b?c=1' and mailto:x@y.z")).toStdString(),
              "open '<link>' and <link>");
}
