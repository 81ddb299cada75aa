// Calls between two real backends through the real local account server: the invitation and the
// replies travel as encrypted events through both sync loops, the media through our ICE agent on
// loopback, and each side has a sound server of its own (a private PulseAudio daemon with a null
// sink and a pipe source). A tone said into one side's source is measured at the other side's
// sink monitor. Then the ends: a hang-up from either side, a decline, an unanswered call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include <quoralin/media_ice/agent_ice.hpp>
#include <quoralin/audio/pulse_audio.hpp>
#include <quoralin/audio_testing/pulse_gtest.hpp>
#include <quoralin/audio_testing/signal_measure.hpp>

#include "quoralin/backend/call_state.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "two_clients.hpp"

namespace {

using namespace quoralin::testing;
using namespace std::chrono_literals;
namespace media = quoralin::media;
namespace ice = quoralin::ice;

constexpr std::uint32_t kMonitorRate = 48000;
constexpr double kToneHz = 1000;

std::shared_ptr<const media::AgentSettings> loopback_agent() {
    auto s = std::make_shared<media::AgentSettings>();
    s->mdns_mode = ice::agent::MulticastDnsMode::Disabled;
    s->network_types = {ice::NetworkType::Udp4};
    s->include_loopback = true;
    s->interface_filter = std::make_shared<ice::agent::InterfaceFilter>([](const std::string& name) { return name == "lo"; });
    return s;
}

std::vector<std::int16_t> tone_samples(std::uint32_t rate, std::chrono::milliseconds length) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate * length.count() / 1000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * kToneHz * static_cast<double>(i) / rate));
    return out;
}

// One side: a backend with its own sound server, and every phase it showed.
struct Side {
    Side(PulseDaemon& d, backend::BackendServices services) : daemon(d), client(std::move(services)) {
        quoralin::audio::PulseOptions options;
        options.server = daemon.server();
        options.request_timeout = 2000ms;
        client->state_mut().call.call_settings.audio = quoralin::audio::make_pulse_backend(options);
        client->state_mut().call.call_settings.agent = loopback_agent();
        QObject::connect(client.backend.get(), &ChatBackend::call_phaseChanged,
                         [this] { phases.push_back(client->getCall_phase()); });
    }
    bool showed_phase(const QString& phase) const { return std::find(phases.begin(), phases.end(), phase) != phases.end(); }
    bool connected() { return quoralin::backend::flag_value(client->state().call.call_flags.call_connected); }
    PulseDaemon& daemon;
    Client client;
    std::vector<QString> phases;
};

// The frequency with the most power between 100 Hz and 4 kHz, to half a hertz: a spectral peak
// stays put where a short gap in the playback would throw a zero-crossing count off.
double strongest_frequency(std::span<const float> samples) {
    auto best_in = [&](double from, double to, double step) {
        double best = from, power = -1;
        for (double f = from; f <= to; f += step)
            if (const double p = tone_power(samples, kMonitorRate, f); p > power) {
                power = p;
                best = f;
            }
        return best;
    };
    const double coarse = best_in(100, 4000, 5);
    return best_in(coarse - 5, coarse + 5, 0.5);
}

// What one sink monitor heard of the tone.
struct Heard {
    double frequency = 0;
    double tone_rms = 0;
    double floor_rms = 0;
    double onset_s = -1;  // from the start of the recording
};

Heard measure(const std::vector<float>& samples) {
    Heard h;
    const std::size_t block = kMonitorRate / 100;
    std::size_t onset = samples.size();
    for (std::size_t i = 0; i + block <= samples.size(); i += block)
        if (rms(std::span(samples).subspan(i, block)) > 0.05) {
            onset = i;
            break;
        }
    if (onset == samples.size()) return h;
    h.onset_s = static_cast<double>(onset) / kMonitorRate;
    h.floor_rms = onset > block ? rms(std::span(samples).first(onset - block)) : 0.0;
    // Half a second well inside the tone.
    const std::size_t from = onset + kMonitorRate / 4, length = kMonitorRate / 2;
    if (from + length > samples.size()) return h;
    const auto middle = std::span(samples).subspan(from, length);
    h.tone_rms = rms(middle);
    h.frequency = strongest_frequency(middle);
    return h;
}

class CallClients : public ::testing::Test {
protected:
    void SetUp() override {
        qt_test_app();
        ::setenv("SSL_CERT_FILE", (server.dir() / "ca.pem").c_str(), 1);
    }

    // What each side starts from: this server, and a call clock both sides share, the system
    // clock moved by `clock_offset`.
    backend::BackendServices services() const {
        backend::BackendServices s;
        s.service_target = server.target();
        s.call_clock = [offset = clock_offset] { return backend::now_epoch_ms() + offset->load(); };
        return s;
    }
    std::shared_ptr<std::atomic<std::int64_t>> clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);

    // The window polls every 400 ms while a call is active; this polls both sides faster.
    bool run_until(const std::function<bool()>& done, int wait_ms = kWaitMs) {
        return process_events_until([&] {
            for (Side* s : {a, b}) s->client->refresh_call_state();
            return done();
        }, wait_ms);
    }

    // Activates both sides and opens their direct chat on each.
    void open_chat() {
        activate_on(server, a->client, "Анна");
        activate_on(server, b->client, "Борис");
        a->client->create_direct(b->client->getDevice_id(), "  ");
        ASSERT_TRUE(process_events_until([&] { return !a->client->getBusy(); }, kWaitMs));
        ASSERT_EQ(a->client->getChat_creation_state(), u"succeeded") << a->client->getChat_creation_error().toStdString();
        // The peer learns of the chat from its first event.
        ASSERT_TRUE(a->client->send_message("позвоню"));
        ASSERT_TRUE(a->client.showed("Сообщение доставлено в облако"));
        ASSERT_TRUE(process_events_until([&] { return b->client->getConversation_count() == 1; }, kWaitMs));
        b->client->select_conversation(0);
        ASSERT_EQ(a->client->getSelected_conversation_id(), b->client->getSelected_conversation_id());
    }

    // `caller` dials, the other side sees the invitation and answers; both connect.
    void connect(Side& caller, Side& callee) {
        caller.phases.clear();
        callee.phases.clear();
        caller.client->toggle_call();
        ASSERT_EQ(caller.client->getCall_phase(), u"dialing") << caller.client->getStatus().toStdString();
        ASSERT_TRUE(run_until([&] { return callee.client->getIncoming_call(); }));
        EXPECT_EQ(callee.client->getCall_phase(), u"incoming");
        EXPECT_EQ(callee.client->getCall_detail(), u"Ключ звонка получен через E2EE-канал");
        callee.client->answer_incoming_call();
        ASSERT_TRUE(callee.client->getCall_active());
        // Answered is not yet connected: both show "connected" once the media path is up.
        EXPECT_EQ(callee.client->getCall_phase(), u"connecting");
        ASSERT_TRUE(run_until([&] {
            return caller.client->getCall_phase() == u"connected" && callee.client->getCall_phase() == u"connected";
        })) << caller.client->getStatus().toStdString() << " / " << callee.client->getStatus().toStdString();
        EXPECT_TRUE(callee.connected());
        EXPECT_EQ(caller.client->getCall_state(), u"Соединение установлено");
        EXPECT_EQ(caller.client->getCall_detail(), u"Защищённый аудиоканал активен");
    }

    bool both_ended() {
        return run_until([&] { return !a->client->getCall_active() && !b->client->getCall_active(); });
    }

    static void expect_closed(Side& s) {
        EXPECT_EQ(s.client->getCall_phase(), u"ended");
        EXPECT_EQ(s.client->getCall_state(), u"Нет активного звонка");
        EXPECT_EQ(s.client->getCall_detail(), u"Защищённый аудиоканал закрыт");
        EXPECT_TRUE(s.client.showed("Звонок завершён", 0));
    }

    AccountServer server{AccountServerOptions{{"stun:127.0.0.1:9"}}};
    Side* a = nullptr;
    Side* b = nullptr;
};

TEST_F(CallClients, BothHearTheOtherThenEitherHangsUp) {
    PulseDaemonOptions silent;
    silent.source_frequency = 0;
    QUORALIN_START_PULSE(pulse_a, silent);
    QUORALIN_START_PULSE(pulse_b, silent);
    Side anna(pulse_a, services()), boris(pulse_b, services());
    a = &anna;
    b = &boris;
    ASSERT_NO_FATAL_FAILURE(open_chat());
    ASSERT_NO_FATAL_FAILURE(connect(anna, boris));
    EXPECT_TRUE(anna.showed_phase("dialing"));

    // Each side says a tone into its microphone at the same moment; the other side's sink
    // monitor hears it, and its playback marks the peer as speaking.
    std::vector<std::unique_ptr<SourceRecorder>> monitors;
    for (Side* s : {a, b}) {
        monitors.push_back(std::make_unique<SourceRecorder>(s->daemon.server(), s->daemon.monitor_name(), kMonitorRate));
        ASSERT_TRUE(monitors.back()->wait_started(5s)) << monitors.back()->error();
    }
    std::this_thread::sleep_for(500ms);  // some noise floor first
    const auto said_at = std::chrono::steady_clock::now();
    for (Side* s : {a, b}) s->daemon.say(tone_samples(s->daemon.options().source_rate, 3000ms));
    // What the window shows, as each poll publishes it: the playback's own flag moves between
    // a poll and the look at it, and is false again for any packet a loaded sender left silent.
    std::chrono::steady_clock::time_point speaking_at[2];
    ASSERT_TRUE(run_until([&] {
        for (int i = 0; i < 2; ++i) {
            Side* s = i == 0 ? a : b;
            if (speaking_at[i] == std::chrono::steady_clock::time_point() && s->client->getCall_peer_speaking())
                speaking_at[i] = std::chrono::steady_clock::now();
        }
        return speaking_at[0] != std::chrono::steady_clock::time_point() &&
               speaking_at[1] != std::chrono::steady_clock::time_point();
    })) << "the peer is shown speaking: Анна " << (speaking_at[0] != std::chrono::steady_clock::time_point())
        << ", Борис " << (speaking_at[1] != std::chrono::steady_clock::time_point());
    // The whole tone, with room for the sinks to render it.
    run_until([] { return false; }, 5000);
    for (int i = 0; i < 2; ++i) {
        const auto heard = monitors[1 - i]->stop();
        // The recording runs in real time up to its stop: that places its samples in time.
        const auto stopped_at = std::chrono::steady_clock::now();
        const Heard h = measure(heard);
        SCOPED_TRACE(i == 0 ? "Анна → Борис" : "Борис → Анна");
        EXPECT_NEAR(h.frequency, kToneHz, kToneHz * 0.02);
        // Heard at the level it was said: no gain, mix or conversion on the way loses any of it.
        const auto said = tone_samples(kMonitorRate, 1000ms);
        const double level_db = 20 * std::log10(std::max(h.tone_rms, 1e-9) / rms(said));
        EXPECT_NEAR(level_db, 0.0, 1.0) << "heard at rms " << h.tone_rms << " of " << rms(said) << " said";
        EXPECT_GT(h.tone_rms, 10 * h.floor_rms);
        const double to_decoder = std::chrono::duration<double>(speaking_at[1 - i] - said_at).count();
        const double recorded_s = static_cast<double>(heard.size()) / kMonitorRate;
        const double said_s = recorded_s - std::chrono::duration<double>(stopped_at - said_at).count();
        std::printf("[ call     ] %s: %.1f Hz at rms %.3f (%+.2f dB) over a floor of %.4f; mouth to decoder %.0f ms, mouth to "
                    "sink monitor %.0f ms\n",
                    i == 0 ? "A -> B" : "B -> A", h.frequency, h.tone_rms, level_db, h.floor_rms, to_decoder * 1000,
                    (h.onset_s - said_s) * 1000);
    }
    monitors.clear();

    // Muting is announced to the peer.
    anna.client->toggle_call_mute();
    EXPECT_TRUE(anna.client->getCall_muted());
    EXPECT_TRUE(run_until([&] { return boris.client->getCall_peer_muted(); }));

    // The caller hangs up.
    anna.client->toggle_call();
    EXPECT_EQ(anna.client->getCall_phase(), u"ending");
    ASSERT_TRUE(both_ended());
    expect_closed(anna);
    expect_closed(boris);

    // A second call, which the callee ends.
    ASSERT_NO_FATAL_FAILURE(connect(boris, anna));
    anna.client->toggle_call();
    ASSERT_TRUE(both_ended());
    expect_closed(anna);
    expect_closed(boris);
}

// Борис is in another chat when Анна calls: it rings there, answering opens her chat, and
// both follow the call to its end while each looks at another chat.
TEST_F(CallClients, CallFromAChatThatIsNotOpen) {
    PulseDaemonOptions silent;
    silent.source_frequency = 0;
    QUORALIN_START_PULSE(pulse_a, silent);
    QUORALIN_START_PULSE(pulse_b, silent);
    Side anna(pulse_a, services()), boris(pulse_b, services());
    a = &anna;
    b = &boris;
    ASSERT_NO_FATAL_FAILURE(open_chat());
    const QString chat = b->client->getSelected_conversation_id();
    const QString title = b->client->getSelected_title();
    boris.client->open_saved_messages();
    ASSERT_NE(boris.client->getSelected_conversation_id(), chat);

    anna.client->toggle_call();
    ASSERT_TRUE(run_until([&] { return boris.client->getIncoming_call(); }));
    EXPECT_EQ(boris.client->getCall_phase(), u"incoming");
    EXPECT_EQ(boris.client->getCall_title(), title);
    EXPECT_EQ(boris.client->getSelected_title(), u"Избранное");
    boris.client->answer_incoming_call();
    ASSERT_TRUE(boris.client->getCall_active());
    EXPECT_EQ(boris.client->getSelected_conversation_id(), chat);
    ASSERT_TRUE(run_until([&] {
        return anna.client->getCall_phase() == u"connected" && boris.client->getCall_phase() == u"connected";
    })) << anna.client->getStatus().toStdString() << " / " << boris.client->getStatus().toStdString();

    // Both look elsewhere; the call goes on, and Борис's hang-up reaches Анна there.
    anna.client->open_saved_messages();
    boris.client->open_saved_messages();
    run_until([] { return false; }, 1500);
    EXPECT_EQ(anna.client->getCall_phase(), u"connected");
    EXPECT_EQ(boris.client->getCall_phase(), u"connected");
    anna.phases.clear();
    boris.client->toggle_call();
    ASSERT_TRUE(both_ended());
    EXPECT_TRUE(anna.showed_phase("ended"));
    expect_closed(anna);
    expect_closed(boris);
}

TEST_F(CallClients, DeclinedAndUnansweredCalls) {
    PulseDaemonOptions silent;
    silent.source_frequency = 0;
    QUORALIN_START_PULSE(pulse_a, silent);
    QUORALIN_START_PULSE(pulse_b, silent);
    Side anna(pulse_a, services()), boris(pulse_b, services());
    a = &anna;
    b = &boris;
    ASSERT_NO_FATAL_FAILURE(open_chat());

    // Борис declines: Анна's poll sees it and stops; her call never connected.
    anna.client->toggle_call();
    ASSERT_TRUE(run_until([&] { return boris.client->getIncoming_call(); }));
    boris.client->setCall_state("до звонка");
    boris.client->reject_incoming_call();
    EXPECT_EQ(boris.client->getCall_phase(), u"declined");
    EXPECT_EQ(boris.client->getCall_detail(), u"Вы отклонили входящий звонок");
    EXPECT_EQ(boris.client->getStatus(), u"Звонок отклонён");
    EXPECT_EQ(boris.client->getCall_state(), u"до звонка");
    EXPECT_FALSE(boris.client->getCall_active());
    ASSERT_TRUE(run_until([&] { return !anna.client->getCall_active(); }));
    EXPECT_TRUE(anna.showed_phase("declined"));
    // The decline stays what she is told once the session ends.
    EXPECT_EQ(anna.client->getCall_phase(), u"declined");
    EXPECT_EQ(anna.client->getCall_detail(), u"Собеседник отклонил вызов");
    EXPECT_TRUE(anna.client.showed("Собеседник отклонил звонок", 0));

    // Nobody answers: once the minute has passed on the call clock, the next poll gives up.
    anna.phases.clear();
    anna.client->toggle_call();
    ASSERT_TRUE(run_until([&] { return boris.client->getIncoming_call(); }));
    *clock_offset = 60001;
    anna.client->refresh_call_state();
    EXPECT_EQ(anna.client->getCall_state(), u"Не удалось дозвониться");
    EXPECT_EQ(anna.client->getCall_phase(), u"missed");
    EXPECT_EQ(anna.client->getCall_detail(), u"Собеседник не ответил в течение минуты");
    ASSERT_TRUE(run_until([&] { return !anna.client->getCall_active(); }));
    EXPECT_EQ(anna.client->getCall_phase(), u"missed");
    EXPECT_EQ(anna.client->getCall_detail(), u"Собеседник не ответил в течение минуты");
    EXPECT_TRUE(anna.client.showed("Собеседник не ответил в течение минуты", 0));
    // For Борис, whose window rang the whole minute, it is a missed call.
    boris.client->refresh_call_state();
    EXPECT_FALSE(boris.client->getIncoming_call());
    EXPECT_EQ(boris.client->getCall_phase(), u"missed");
    EXPECT_EQ(boris.client->getCall_state(), u"Пропущенный звонок");
    EXPECT_EQ(boris.client->getCall_detail(), u"Вы не ответили на звонок в течение минуты");
    backend::reload_models(*boris.client);
    EXPECT_FALSE(boris.client->getIncoming_call());
    boris.client->answer_call(boris.client->getMessage_count() - 1);
    EXPECT_FALSE(boris.client->getCall_active());
}

// An agent that gathers no candidate at all (relay only, and no relay it can reach): the call is
// answered, but no candidate pair ever forms. Neither side shows "connected"; both are told the
// media path never came up, once the agents give up.
TEST_F(CallClients, MediaPathThatNeverComesUp) {
    PulseDaemonOptions silent;
    silent.source_frequency = 0;
    QUORALIN_START_PULSE(pulse_a, silent);
    QUORALIN_START_PULSE(pulse_b, silent);
    Side anna(pulse_a, services()), boris(pulse_b, services());
    a = &anna;
    b = &boris;
    ASSERT_NO_FATAL_FAILURE(open_chat());
    for (Side* s : {a, b}) {
        auto agent = std::make_shared<media::AgentSettings>(*loopback_agent());
        agent->relay_only = true;
        agent->disconnected_timeout = std::chrono::seconds(1);
        // Анна gives up first: had Борис's agent failed first, his hang-up would reach her
        // while she is still connecting, and she would be told he ended the call.
        agent->failed_timeout = std::chrono::seconds(s == a ? 2 : 4);
        s->client->state_mut().call.call_settings.agent = agent;
    }
    std::vector<std::pair<QString, bool>> told[2];
    for (int i = 0; i < 2; ++i)
        QObject::connect((i == 0 ? a : b)->client.backend.get(), &ChatBackend::outcomeReported,
                         [&told, i](const QString& text, bool failed) { told[i].push_back({text, failed}); });

    anna.client->toggle_call();
    ASSERT_TRUE(run_until([&] { return boris.client->getIncoming_call(); }));
    boris.client->answer_incoming_call();
    EXPECT_EQ(boris.client->getCall_phase(), u"connecting");
    ASSERT_TRUE(run_until([&] { return anna.client->getCall_phase() == u"connecting"; }));
    ASSERT_TRUE(both_ended());
    const QString text = QStringLiteral("Аудиосвязь не установилась: нет сетевого пути к собеседнику");
    for (Side* s : {a, b}) {
        SCOPED_TRACE(s == a ? "Анна" : "Борис");
        EXPECT_FALSE(s->showed_phase("connected"));
        EXPECT_EQ(s->client->getCall_phase(), u"network_error");
        EXPECT_EQ(s->client->getCall_detail(), text);
    }
    for (const auto& t : told) EXPECT_EQ(t, (std::vector<std::pair<QString, bool>>{{text, true}}));
    // Each side keeps that the audio never connected: the hang-up that reaches it reads so in its
    // chat list (the event itself says only that the call ended).
    for (Side* s : {a, b}) {
        SCOPED_TRACE(s == a ? "Анна" : "Борис");
        EXPECT_TRUE(run_until([&] {
            backend::reload_models(*s->client);
            return s->client->conversation_preview_at(0) == u"Звонок не соединился";
        })) << s->client->conversation_preview_at(0).toStdString();
    }
}

}  // namespace
