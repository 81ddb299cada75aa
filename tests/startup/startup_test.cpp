// Starts the real binaries offscreen with a private data folder and reads their logs.
#include <gtest/gtest.h>

#include <regex>

#include "quoralin/app/update_check.hpp"
#include "support/app_process.hpp"

using namespace std::chrono_literals;
using quoralin::testing::AppProcess;
using quoralin::testing::read_file;
using quoralin::testing::read_lines;
using quoralin::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

using quoralin::testing::kStartLimit;

// "2026-12-15 17:14:30.638 pid=8483 message" -> "message", after checking the form.
std::vector<std::string> messages_of(const std::vector<std::string>& lines, long pid) {
    // The three groups are time, pid and message. The pattern must cover the whole line, and only
    // the third group is returned.
    static const std::regex form(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) pid=(\d+) (.*))");
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, form)) << line;
        // A failed match leaves no groups, and std::stol would throw on the empty text. The bad
        // line is already reported, so the rest can still be checked.
        if (m.empty()) continue;
        EXPECT_EQ(std::stol(m[2]), pid) << line;
        out.push_back(m[3]);
    }
    return out;
}

// Expects one launch file in the folder's "logs". The count check doesn't stop the caller, so an
// empty path is returned when there is none, since front() needs an element. With several files
// the choice is arbitrary, as directory order is unspecified.
fs::path only_launch_log(const fs::path& data) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data / "logs")) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
}

using quoralin::testing::smoke_env;

}  // namespace

TEST(Startup, SmokeRunLogsEveryStepAndExitsCleanly) {
    TempFolder home("startup");
    AppProcess app(QUORALIN_APP_BINARY, home.path(), smoke_env());
    ASSERT_TRUE(app.start());
    // Kept while the process runs, because the log lines and the launch file's name are compared
    // with it after the exit.
    const long pid = app.pid();
    // Ending the process before this line appears would cut the expected sequence short.
    ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));
    EXPECT_EQ(app.terminate(kStartLimit), 0);

    const fs::path data = app.data_folder();
    // Read only after the exit, so that the closing "Qt event loop exited" is included.
    const auto startup = read_lines(data / "startup.log");
    const std::vector<std::string> expected{
        "process started",       "creating QGuiApplication", "creating QQmlApplicationEngine",
        "loading Main.qml",      "QML root object created",  "Main.qml load returned",
        "entering Qt event loop", "Qt event loop exited"};
    // The vectors must be equal, so a missing, extra or reordered step fails. The smoke variable
    // keeps the update check's own line out of the list.
    EXPECT_EQ(messages_of(startup, pid), expected);

    // The per-launch file holds the same bytes, and its name carries the launch time and pid.
    const fs::path launch = only_launch_log(data);
    // For a pid of 8483 a name such as launch-20261215-171430-8483.log fits.
    EXPECT_TRUE(std::regex_match(launch.filename().string(),
                                 std::regex("launch-\\d{8}-\\d{6}-" + std::to_string(pid) + "\\.log")));
    // Processes that share a data folder also share startup.log, so the two files can only be
    // equal because this folder has seen a single launch.
    EXPECT_EQ(read_file(launch), read_file(data / "startup.log"));
    // The mask leaves the nine permission bits, which must come to 0700: nothing for group or
    // others.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Startup, UpdateCheckRunsOnlyWithoutSmokeVariable) {
    // Present with the empty value counts as present.
    for (bool smoke : {true, false}) {
        // Each pass gets its own folder, so lines logged by one run can't be found in the other's
        // log.
        TempFolder home("update");
        // An empty optional stands for a variable that is absent, unlike an empty string, which
        // still sets it.
        std::map<std::string, std::optional<std::string>> env{{"QV_SMOKE_TEST", std::nullopt}};
        if (smoke) env = smoke_env();
        AppProcess app(QUORALIN_APP_BINARY, home.path(), env);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));
        if (!smoke) {
            // Nothing serves the update manifest here, so the check reports why it was deferred.
            EXPECT_TRUE(app.wait_for_log_containing("automatic update deferred: ", kStartLimit));
        }
        EXPECT_EQ(app.terminate(kStartLimit), 0);
        const std::string log = read_file(app.data_folder() / "startup.log");
        // One comparison serves both passes: with smoke the text must be missing (false == false),
        // without it the text must be found (true == true).
        EXPECT_EQ(log.find("automatic update deferred") != std::string::npos, !smoke) << log;
    }
}

// Runs the binary whose root view is Broken.qml. It ends by itself, so the test waits for the exit
// code instead of terminating it, and reads both logs afterwards.
TEST(Startup, RootViewThatFailsLogsTheFailureInOrder) {
    TempFolder home("broken");
    AppProcess app(QUORALIN_BROKEN_ROOT_BINARY, home.path(), smoke_env());
    ASSERT_TRUE(app.start());
    const long pid = app.pid();
    // No window: the loop is left at once and the exit code says the start failed.
    EXPECT_EQ(app.wait(kStartLimit), 1);

    // The steps still say "Main.qml" although this binary passes another URL, as the wording
    // doesn't follow the file loaded. The event loop is entered and left even after the failure.
    const std::vector<std::string> expected{"process started",
                                            "creating QGuiApplication",
                                            "creating QQmlApplicationEngine",
                                            "loading Main.qml",
                                            "QML root object creation returned null",
                                            "QML root object creation failed",
                                            "Main.qml load returned",
                                            "entering Qt event loop",
                                            "Qt event loop exited"};
    EXPECT_EQ(messages_of(read_lines(app.data_folder() / "startup.log"), pid), expected);

    // The engine's diagnostics reach qt.log as "<ISO time> <LEVEL> <file>:<line> <message>" CR LF.
    const std::string qt_log = read_file(app.data_folder() / "qt.log");
    // The dot matches neither CR nor LF, so a message with a bare line break inside fails the
    // form.
    static const std::regex qt_line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} (DEBUG|WARN|ERROR|FATAL|INFO) [^ ]+:\d+ .*)");
    bool named_missing_type = false;
    std::size_t start = 0;
    while (start < qt_log.size()) {
        std::size_t end = qt_log.find("\r\n", start);
        // This has to stop the test: npos + 2 wraps round to 1, and the loop would start over near
        // the beginning without end.
        ASSERT_NE(end, std::string::npos) << "qt.log line without CR LF";
        std::string line = qt_log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, qt_line)) << line;
        named_missing_type |= line.find("NoSuchElement") != std::string::npos;
        // Steps over the CR LF: a first line of 40 characters ends at 40 and the next one starts
        // at 42.
        start = end + 2;
    }
    // Also fails on an empty qt.log, for which the loop above never runs.
    EXPECT_TRUE(named_missing_type) << qt_log;
}

TEST(Startup, MainViewLoadsWithoutQmlWarnings) {
    TempFolder home("qml-clean");
    AppProcess app(QUORALIN_APP_BINARY, home.path(), smoke_env());
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));
    EXPECT_EQ(app.terminate(kStartLimit), 0);

    const std::string qt_log = read_file(app.data_folder() / "qt.log");
    // Two things must meet in one line: a level of WARN or above and a trace of QML. Warnings
    // about other matters, and debug or info lines, are let through.
    static const std::regex qml_warning(R"(\S+ (WARN|ERROR|FATAL) .*(\.qml|qrc:/|QML|Binding loop|TypeError|ReferenceError).*)");
    std::size_t start = 0;
    while (start < qt_log.size()) {
        std::size_t end = qt_log.find("\r\n", start);
        // A last line without CR LF is still checked here. The next start then lies past the end
        // of the text, which ends the loop.
        if (end == std::string::npos) end = qt_log.size();
        const std::string line = qt_log.substr(start, end - start);
        EXPECT_FALSE(std::regex_match(line, qml_warning)) << line;
        start = end + 2;
    }
}

// Calls the function directly, with no process started. The version goes into the body unchanged,
// while the title carries none.
TEST(Startup, StagedUpdateToastNamesTheVersion) {
    const auto toast = quoralin::app::staged_update_toast("0.2.41");
    EXPECT_EQ(toast.title, "Доступно обновление Quoralin");
    EXPECT_EQ(toast.body, "Версия 0.2.41 загружена. Установка не прервёт текущий звонок и запускается только вручную.");
}
