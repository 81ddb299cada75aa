// The window's voice-note player in a real QML engine against a private PulseAudio daemon, as a
// user meets it when outputs come and go: each play is recorded at the monitor of the output it
// should be heard on and compared with the note.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QThread>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>

#include <quoralin/audio_testing/pulse_gtest.hpp>
#include <quoralin/audio_testing/signal_measure.hpp>
#include <quoralin/wav/wav.hpp>

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

namespace {

using namespace std::chrono_literals;
using quoralin::testing::PulseDaemon;
using quoralin::testing::SourceRecorder;

constexpr std::uint32_t kRate = 16000;
constexpr int kPlaying = 1;  // MediaPlayer.PlayingState

QGuiApplication& gui_app() {
    static int argc = 1;
    static char name[] = "voice_output_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// 1.5 s that sounds like nothing else: a rising sweep under a syllable-like envelope.
std::vector<std::int16_t> make_note() {
    std::vector<std::int16_t> out(kRate * 3 / 2);
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += 2 * std::numbers::pi * (300.0 + 1800.0 * t) / kRate;
        const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * t);
        out[i] = static_cast<std::int16_t>(16000.0 * envelope * std::sin(phase));
    }
    return out;
}

struct Heard {
    double level_dbfs = -200;  // RMS of the recording where it lines up with the note
    double correlation = 0;    // with the note, at the best offset
};

// Each eighth of a second of the note's middle second is looked for on its own anywhere in the
// recording, and the median block stands for the whole: a monitor stream may miss the start of
// what plays, or drop a block of it when the machine is busy, and neither is the player's fault.
// A note played elsewhere matches no block at all.
Heard compare(const std::vector<float>& recording, const std::vector<std::int16_t>& note) {
    const std::size_t block = kRate / 8;
    std::vector<double> correlations;
    std::vector<double> energies;
    for (std::size_t from = kRate / 4; from + block <= kRate * 5 / 4; from += block) {
        std::vector<double> n(note.begin() + static_cast<std::ptrdiff_t>(from),
                              note.begin() + static_cast<std::ptrdiff_t>(from + block));
        double nn = 0;
        for (double& v : n) v /= 32768.0, nn += v * v;
        double best = 0, best_xx = 0;
        for (std::size_t lag = 0; lag + block <= recording.size(); ++lag) {
            double xy = 0, xx = 0;
            for (std::size_t i = 0; i < block; ++i) {
                const double x = recording[lag + i];
                xy += x * n[i];
                xx += x * x;
            }
            if (xx <= 0) continue;
            if (const double c = xy / std::sqrt(xx * nn); c > best) best = c, best_xx = xx;
        }
        correlations.push_back(best);
        energies.push_back(best_xx / static_cast<double>(block));
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    Heard heard;
    heard.correlation = median(correlations);
    const double mean_square = median(energies) > 0
                                   ? median(energies)
                                   : quoralin::testing::rms(recording) * quoralin::testing::rms(recording);
    heard.level_dbfs = 10 * std::log10(std::max(mean_square, 1e-20));
    return heard;
}

struct VoiceOutputPlay {
    Heard heard;
    bool was_playing = false;  // the player said so while the note was due
    int last_position = 0;     // the furthest place it showed
};

// Runs pactl on the daemon: a failure when it did not exit with success, with what it printed.
::testing::AssertionResult pactl(const PulseDaemon& daemon, const std::string& args, std::string* printed = nullptr) {
    const std::string command = "pactl --server=" + daemon.server() + " " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return ::testing::AssertionFailure() << "cannot run " << command;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    const int status = ::pclose(p);
    if (printed) *printed = out;
    if (status != 0) return ::testing::AssertionFailure() << command << " failed: " << out;
    return ::testing::AssertionSuccess();
}

// The module that made the sink `sink`.
::testing::AssertionResult sink_module(const PulseDaemon& daemon, const std::string& sink, std::string& module) {
    std::string list;
    if (auto listed = pactl(daemon, "list short modules", &list); !listed) return listed;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name, arg;
        fields >> index >> name;
        while (fields >> arg)
            if (arg == "sink_name=" + sink) {
                module = index;
                return ::testing::AssertionSuccess();
            }
    }
    return ::testing::AssertionFailure() << "no module made the sink " << sink << " in:\n" << list;
}

class VoiceOutput : public ::testing::Test {
protected:
    void SetUp() override {
        gui_app();
        folder_ = std::filesystem::temp_directory_path() / ("quoralin-voice-output-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const auto wav = quoralin::audio::write_mono16_wav(kRate, note_);
        std::ofstream(folder_ / "note.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    void TearDown() override {
        root_.reset();
        engine_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The player as the window makes it, over a stand-in for the backend's two properties.
    QObject* make_player() {
        engine_ = std::make_unique<QQmlEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(engine_.get());
        component.setData(R"(
            import QtQuick
            import Quoralin.Orvik
            Item {
                property alias backendStandIn: standIn
                property alias player: voice
                QtObject { id: standIn; property string voice_player_source: ""; property int voice_volume: 100 }
                QtObject { id: host; property real voiceSpeed: 1.0 }
                VoicePlayer { id: voice; backend: standIn; host: host }
            })", QUrl());
        root_.reset(component.create());
        if (!root_) ADD_FAILURE() << component.errorString().toStdString();
        return root_ ? root_->property("player").value<QObject*>() : nullptr;
    }
    void load_note() {
        QObject* standIn = root_->property("backendStandIn").value<QObject*>();
        standIn->setProperty("voice_player_source",
                             QUrl::fromLocalFile(QString::fromStdString((folder_ / "note.wav").string())).toString());
    }

    using Play = VoiceOutputPlay;
    // Plays the note from the start, recording `monitor`; `meanwhile` runs once, 0.5 s in.
    Play play(QObject* player, const PulseDaemon& daemon, const std::string& monitor,
              const std::function<void()>& meanwhile = {}) {
        Play result;
        SourceRecorder recorder(daemon.server(), monitor, kRate);
        EXPECT_TRUE(recorder.wait_started(5s)) << recorder.error();
        QMetaObject::invokeMethod(player, "stop");
        QMetaObject::invokeMethod(player, "play");
        QDeadlineTimer settle(300);
        QDeadlineTimer change_at(500);
        bool changed = false;
        QDeadlineTimer deadline(8000);
        bool done = false;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
            const int state = player->property("playbackState").toInt();
            result.was_playing = result.was_playing || state == kPlaying;
            result.last_position = std::max(result.last_position, player->property("position").toInt());
            if (meanwhile && !changed && change_at.hasExpired()) {
                meanwhile();
                changed = meanwhile_done_ = true;
            }
            if (result.was_playing && state != kPlaying && settle.hasExpired()) {
                done = true;
                break;
            }
        }
        EXPECT_TRUE(done) << "the note never finished";
        // The monitor hands on what the sink rendered a little later.
        QThread::msleep(400);
        result.heard = compare(recorder.stop(), note_);
        return result;
    }

    std::vector<std::int16_t> note_ = make_note();
    std::filesystem::path folder_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QObject> root_;
    bool meanwhile_done_ = false;
};

void report(const char* step, const VoiceOutputPlay& played) {
    std::printf("voice note after %-22s level %6.1f dBFS, correlation %.3f, shown playing %s up to %d ms\n", step,
                played.heard.level_dbfs, played.heard.correlation, played.was_playing ? "yes" : "no",
                played.last_position);
}

TEST_F(VoiceOutput, HeardAfterEveryChangeOfOutput) {
    QUORALIN_START_PULSE(daemon, quoralin::testing::PulseDaemonOptions{});
    daemon.export_environment();
    const std::string second = "quoralin_second";
    ASSERT_TRUE(pactl(daemon, "load-module module-null-sink sink_name=" + second + " rate=48000 channels=2"));
    QObject* player = make_player();
    ASSERT_NE(player, nullptr);
    load_note();

    struct Step {
        const char* name;
        std::function<std::string()> change;  // answers the monitor to listen on
    };
    const std::vector<Step> steps{
        {"a first play", [&] { return daemon.monitor_name(); }},
        {"the default moved", [&] {
             EXPECT_TRUE(pactl(daemon, "set-default-sink " + second));
             return second + ".monitor";
         }},
        {"its output was removed", [&] {
             // Removed while the note plays on it: the rest of that play goes where the server
             // puts it; the next play must be heard on the new default.
             std::string module;
             EXPECT_TRUE(sink_module(daemon, second, module));
             (void)play(player, daemon, daemon.monitor_name(),
                        [&] { EXPECT_TRUE(pactl(daemon, "unload-module " + module)); });
             return daemon.monitor_name();
         }},
        {"the rate changed", [&] {
             // The output comes back under its name at another rate.
             std::string module;
             EXPECT_TRUE(sink_module(daemon, daemon.sink_name(), module));
             EXPECT_TRUE(pactl(daemon, "unload-module " + module));
             EXPECT_TRUE(pactl(daemon, "load-module module-null-sink sink_name=" + daemon.sink_name() +
                                           " rate=44100 channels=2"));
             EXPECT_TRUE(pactl(daemon, "set-default-sink " + daemon.sink_name()));
             return daemon.monitor_name();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string monitor = step.change();
        const Play played = play(player, daemon, monitor);
        report(step.name, played);
        EXPECT_TRUE(played.was_playing);
        EXPECT_GT(played.heard.correlation, 0.9) << daemon.log();
        EXPECT_GT(played.heard.level_dbfs, -20.0);
    }
    EXPECT_TRUE(meanwhile_done_);
}

TEST_F(VoiceOutput, WithNoOutputTheNoteSaysSoAndDoesNotMove) {
    QUORALIN_START_PULSE(daemon, quoralin::testing::PulseDaemonOptions{});
    daemon.export_environment();
    QObject* player = make_player();
    ASSERT_NE(player, nullptr);
    load_note();
    std::string module;
    ASSERT_TRUE(sink_module(daemon, daemon.sink_name(), module));
    ASSERT_TRUE(pactl(daemon, "unload-module " + module));

    QMetaObject::invokeMethod(player, "play");
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && player->property("failure").toString().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    EXPECT_EQ(player->property("failure").toString(), u"no_output");
    EXPECT_NE(player->property("playbackState").toInt(), kPlaying);
    EXPECT_EQ(player->property("position").toInt(), 0);

    // An output that comes back plays the note again, and the failure goes.
    ASSERT_TRUE(pactl(daemon, "load-module module-null-sink sink_name=" + daemon.sink_name() + " rate=48000 channels=2"));
    ASSERT_TRUE(pactl(daemon, "set-default-sink " + daemon.sink_name()));
    const Play played = play(player, daemon, daemon.monitor_name());
    EXPECT_GT(played.heard.correlation, 0.9);
    EXPECT_EQ(player->property("failure").toString(), u"");
}

}  // namespace
