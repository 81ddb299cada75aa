// Voice notes played in the seeded window on a private sound server, each press recorded at
// the monitor of its output: a note pressed after another one plays on that first press, and a
// note that found no output ("Устройство воспроизведения недоступно") plays on the next press
// once an output is back, its red line gone.
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <span>
#include <sstream>

#include <quoralin/audio_testing/signal_measure.hpp>
#include <quoralin/records/time.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/wav/wav.hpp>

#include "support/seed_folder.hpp"
#include "voice_scenario.hpp"
#include "window_content.hpp"

namespace quoralin::testing {

namespace {

namespace store = client_core::store;
namespace fs = std::filesystem;

// The ids tie the folder to the scenario: prepare_voice_folder stores the notes under them, and
// run_voice_scenario finds each row by comparing its eventId with the same id. A changed id has to
// change for both, which sharing the constant ensures.
const store::Uuid kFirst = SeedFolder::id(0x70CE01);
const store::Uuid kSecond = SeedFolder::id(0x70CE02);
const store::Uuid kUnreachable = SeedFolder::id(0x70CE03);
// Each note has its own pitch, so a recording tells which of the two played and not just that
// something did. Both must also stay away from the 1500 Hz at which press_and_listen measures
// noise.
constexpr double kFirstHz = 523.0;
constexpr double kSecondHz = 784.0;
constexpr std::uint32_t kMonitorRate = 48000;
// A note of 1.5 s behind the test sink's two seconds of latency, on a loaded machine.
constexpr int kHeardWithinMs = 6000;
// Compared with the row's text character for character, so it holds only while the window's
// language is Russian, which run_voice_scenario sets first.
const QString kNoOutput = QStringLiteral("Устройство воспроизведения недоступно");

// A mono sine of `ms` milliseconds. Its amplitude of 12000 is a bit over a third of the 16-bit
// range, so no sample can overflow the cast.
std::vector<std::int16_t> tone(std::uint32_t rate, double hz, int ms) {
    // The cast widens the product before the division: 16000 samples a second for 1500 ms give
    // 24,000,000 / 1000 = 24,000 samples.
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate) * ms / 1000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// pactl on the daemon; a finding when it did not succeed.
bool pactl(Findings& f, const PulseDaemon& sound, const std::string& args, std::string* printed = nullptr) {
    // Error output is folded into the output that is read, so the finding below can quote what
    // pactl complained about.
    const std::string command = "pactl --server=" + sound.server() + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        // A line longer than the buffer comes in several pieces, which `out` joins again. Reading
        // runs to the end of the output before the pipe is closed, so the command can finish
        // writing.
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        const int status = ::pclose(p);
        // Filled even when the command failed; left as it was only when the command could not be
        // started.
        if (printed) *printed = out;
        return f.check(status == 0, QString::fromStdString(command + " failed: " + out));
    }
    return f.check(false, QString::fromStdString("cannot run " + command));
}

// Unloads the module that made the daemon's sink: no output is left.
void remove_sink(Findings& f, const PulseDaemon& sound) {
    std::string list;
    if (!pactl(f, sound, "list short modules", &list)) return;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        // A line of the short list holds the module's index, its name and then its arguments,
        // parted by white space. The index is what unload-module needs, and the arguments are what
        // tell which module made this sink.
        std::istringstream fields(line);
        std::string index, name, arg;
        fields >> index >> name;
        // Arguments are compared whole, so a sink whose name merely starts with this one's does
        // not match.
        while (fields >> arg)
            if (arg == "sink_name=" + sound.sink_name()) {
                pactl(f, sound, "unload-module " + index);
                return;
            }
    }
    f.add("no module made the sink " + QString::fromStdString(sound.sink_name()));
}

// The sink comes back under the name it had, so remove_sink's search would match it again. Its
// rate equals kMonitorRate, the rate the recorder asks for.
void restore_sink(Findings& f, const PulseDaemon& sound) {
    pactl(f, sound, "load-module module-null-sink sink_name=" + sound.sink_name() + " rate=48000 channels=2");
}

// Looks only through the rows the timeline shows now, so a note scrolled out of view gives null.
// The row is looked up anew on each call and not kept, since a list may drop and rebuild its
// delegates.
QQuickItem* note_row(WindowDriver& ui, const store::Uuid& id) {
    QQuickItem* list = ui.timeline();
    if (!list) return nullptr;
    for (QQuickItem* row : list_rows(list))
        if (row->property("eventId").toString() == QString::fromStdString(id.to_string())) return row;
    return nullptr;
}

// Empty when no red line shows, be it that the row is not in view, has no such item or keeps it
// hidden. child_named accepts the null row.
QString failure_line(WindowDriver& ui, const store::Uuid& id) {
    QQuickItem* line = child_named(ui, note_row(ui, id), QStringLiteral("voicePlaybackFailure"));
    return line && shown(line) ? text_of(line) : QString();
}

// What the monitor recorded after one press. The zeros it starts with fail check_heard, so a
// recording that never started also counts as a note not heard.
struct Heard {
    double own = 0;     // power at the pressed note's pitch
    double other = 0;   // at the other note's
    double noise = 0;   // at a pitch neither has
    float peak = 0;
};

QQuickItem* play_button(WindowDriver& ui, const store::Uuid& id) {
    return child_named(ui, note_row(ui, id), QStringLiteral("voicePlay"));
}

// Where a person's pointer is after pressing the note's play button: its middle.
QPointF press_spot(WindowDriver& ui, const store::Uuid& id) {
    QQuickItem* play = play_button(ui, id);
    // Without a button the answer is the point 0,0, which no real button's middle equals; the
    // later comparison with the remembered spot then fails.
    return play ? scene_rect(play).center() : QPointF();
}

// Presses at `spot` (the pointer left where the person pressed before) and records the monitor
// while the note should be heard.
Heard press_and_listen(WindowDriver& ui, const PulseDaemon& sound, QPointF spot, double hz, double other_hz,
                       const QString& label) {
    Findings& f = ui.findings();
    Heard heard;
    // The recorder has to be running before the press, or the start of a short note could be lost.
    // When it does not start within five seconds, nothing is pressed.
    SourceRecorder recorder(sound.server(), sound.monitor_name(), kMonitorRate);
    if (!f.check(recorder.wait_started(std::chrono::seconds(5)), label + ": the monitor does not record: " +
                                                                       QString::fromStdString(recorder.error())))
        return heard;
    ui.click_at(spot);
    // The picture is taken a second into the wait and the rest follows, so the recording covers at
    // least 1000 + 5000 = 6000 ms after the press.
    ui.wait(1000);
    ui.shot(label);
    ui.wait(kHeardWithinMs - 1000);
    const std::vector<float> samples = recorder.stop();
    heard.own = tone_power(samples, kMonitorRate, hz);
    heard.other = tone_power(samples, kMonitorRate, other_hz);
    // Neither note has this pitch, so the power here stands for the background that check_heard
    // measures the note against.
    heard.noise = tone_power(samples, kMonitorRate, 1500);
    heard.peak = peak(samples);
    std::fprintf(stderr, "%s: peak %.3f, power %.2e at its pitch, %.2e at the other note's, %.2e at 1500 Hz\n",
                 label.toUtf8().constData(), double(heard.peak), heard.own, heard.other, heard.noise);
    return heard;
}

// Three conditions: the output is not silent, the note's pitch stands out from the background, and
// it outweighs the other note's. With noise at 0.001 and the other note at 0.005, its own power
// must exceed 0.02 on both counts. The last condition catches the earlier note playing in place of
// the pressed one.
void check_heard(Findings& f, const Heard& heard, const QString& label) {
    f.check(heard.peak > 0.05f && heard.own > 20 * heard.noise && heard.own > 4 * heard.other,
            label + ": the pressed note is not heard at the output");
}

}  // namespace

// Searches the whole window and keeps the first match that has `under` among its ancestors, so
// `under` itself never matches. A null `under` gives null, which lets callers pass note_row's
// answer straight in.
QQuickItem* child_named(WindowDriver& ui, QQuickItem* under, const QString& name) {
    for (QQuickItem* i : find_items(ui.window(), [&](QQuickItem* i) { return i->objectName() == name; }))
        if (under && under->isAncestorOf(i)) return i;
    return nullptr;
}

// The folder must be seeded already: the rich chat, its peer and a crypto snapshot are looked up
// first, and a missing one ends the call before anything is written. Each note then becomes an
// event and a decrypted message, plus a cached file if asked for; the two batches are stored after
// the loop.
Status add_received_voice_notes(const fs::path& folder, const std::vector<ReceivedVoiceNote>& notes) {
    auto opened = store::open_local_store(folder / "client.sqlite3");
    if (!opened) return fail(std::move(opened.error()));
    const store::ClientStore& db = *opened;
    auto chats = store::list_conversation_summaries_max(db);
    if (!chats) return fail(std::move(chats.error()));
    std::optional<store::ConversationRow> chat;
    for (const auto& c : *chats)
        if (c.title.detail == kRichChat) chat = c;
    if (!chat) return fail("no chat " + kRichChat);
    auto peer = store::conversation_peer_device(db, chat->conversation_id);
    if (!peer || !*peer) return fail("the chat has no peer");
    auto snapshot = store::load_crypto_snapshot(db);
    if (!snapshot || !*snapshot) return fail("no crypto snapshot in the seeded folder");

    std::vector<store::CachedEvent> events;
    std::vector<store::DecryptedMessage> plain;
    // Sequence and time both rise in the order of `notes`: the first gets 900000001, the second
    // 900000002 and a time one minute later.
    std::int64_t sequence = 900'000'001;
    std::int64_t at_ms = 1'767'200'000'000;
    for (const ReceivedVoiceNote& note : notes) {
        const auto wav = audio::write_mono16_wav(note.rate, note.samples);
        // Whole milliseconds, rounded down: 24,000 samples at 16,000 a second give 1500. The rate
        // must not be zero.
        const auto duration_ms = note.samples.size() * 1000 / note.rate;
        // The JSON is put together by hand, which works because only ids and numbers are inserted
        // and none needs escaping. The waveform is the same for every note and does not follow its
        // samples; plaintext_size counts the whole WAV file, header included.
        const std::string body = R"({"version":1,"blob_id":")" + note.blob.to_string() + R"(","conversation_id":")" +
                                 chat->conversation_id.to_string() + R"(","client_event_id":")" + note.id.to_string() +
                                 R"(","mime":"audio/wav;codec=pcm_s16le","duration_ms":)" + std::to_string(duration_ms) +
                                 R"(,"waveform":[4,9,14,22,27,31,25,18,12,20,28,30,24,16,10,6,9,15,21,26,29,23,17,11,7,5,8,13,19,24,14,6],)"
                                 R"("plaintext_size":)" + std::to_string(wav.size()) + R"(,"ciphertext_size":)" +
                                 std::to_string(wav.size() + 16) +
                                 R"(,"ciphertext_sha256":"00","key":"AA==","nonce":"AA=="})";
        store::CachedEvent event;
        event.server_sequence = sequence++;
        event.conversation_id = chat->conversation_id;
        event.sender_device_id = **peer;
        // The note's id is repeated in the event, the decrypted message, the JSON body and the
        // cached file's name. They belong together only through it.
        event.client_event_id = note.id;
        event.event_kind = "message.olm.v1";
        event.ciphertext = store::Bytes{'s', 'e', 'a', 'l', 'e', 'd'};
        event.created_at = records::UtcDateTime::from_unix_ms(at_ms);
        at_ms += 60'000;
        events.push_back(std::move(event));
        plain.push_back(store::DecryptedMessage{note.id, "voice", store::Bytes(body.begin(), body.end())});
        // A note that is not cached keeps its event and its text, so its row can show, but gets no
        // audio file.
        if (!note.cached) continue;
        fs::create_directories(folder / "media-cache");
        // The file is named by the event's id, not the blob's. Binary mode keeps the samples'
        // bytes as they are.
        std::ofstream(folder / "media-cache" / ("voice-" + note.id.to_string() + ".wav"), std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    // The events go in before their decrypted text. By now the cached files are written, and a
    // failure here leaves them in the folder.
    if (auto stored = store::apply_sync_batch(db, std::span(events), "cursor-voice"); !stored)
        return fail(std::move(stored.error()));
    // The snapshot loaded above serves twice, as the state expected in the store and as the one to
    // save, so the crypto state stays as it was.
    if (auto saved = store::save_decryption_batch(db, std::span(plain), store::SnapshotExpectation::from_loaded(*snapshot),
                                                  std::span<const std::uint8_t>(**snapshot));
        !saved)
        return fail(std::move(saved.error()));
    return {};
}

// The third note's samples are still needed although no file is written: its duration and sizes
// come from them.
Status prepare_voice_folder(const fs::path& folder) {
    return add_received_voice_notes(folder, {{kFirst, SeedFolder::id(0x70CE11), 16000, tone(16000, kFirstHz, 1500)},
                                             {kSecond, SeedFolder::id(0x70CE12), 16000, tone(16000, kSecondHz, 1500)},
                                             {kUnreachable, SeedFolder::id(0x70CE13), 16000, tone(16000, 440, 1500), false}});
}

// The steps build on each other and on a folder made by prepare_voice_folder: the second note must
// have played before the output goes, and it is the one pressed again at the end.
void run_voice_scenario(WindowDriver& ui, const PulseDaemon& sound) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    ui.theme(QStringLiteral("dark"));
    ui.resize(1180, 760);
    backend->setProperty("language", QStringLiteral("ru"));
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.settle();
    if (!f.check(note_row(ui, kFirst) && note_row(ui, kSecond), "the two seeded voice notes do not show")) return;
    ui.shot(QStringLiteral("voice-01-notes"));

    // One note, then another: each is heard on its first press.
    check_heard(f, press_and_listen(ui, sound, press_spot(ui, kFirst), kFirstHz, kSecondHz,
                                    QStringLiteral("voice-02-first-note")),
                QStringLiteral("the first note"));
    // Kept in window coordinates and used for three presses without looking the button up again,
    // as a person's resting pointer would be.
    const QPointF spot = press_spot(ui, kSecond);
    check_heard(f, press_and_listen(ui, sound, spot, kSecondHz, kFirstHz, QStringLiteral("voice-03-second-note")),
                QStringLiteral("another note, pressed once"));
    f.check(failure_line(ui, kSecond).isEmpty(), "a red line shows on a note that played");

    // The output goes: the press says why nothing plays, on the note, and the note's controls
    // stay where they were, under the pointer.
    remove_sink(f, sound);
    ui.click_at(spot);
    f.check(ui.until([&] { return failure_line(ui, kSecond) == kNoOutput; }, 8000),
            "with no output the note reads \"" + failure_line(ui, kSecond) + "\"");
    ui.settle();
    f.check(press_spot(ui, kSecond) == spot, "the red line moved the note's play button away from the pointer");
    ui.check_window(QStringLiteral("no output"));
    ui.shot(QStringLiteral("voice-04-no-output"));
    ui.resize(780, 520);
    ui.settle();
    f.check(failure_line(ui, kSecond) == kNoOutput, "the compact window does not show the red line");
    ui.check_window(QStringLiteral("no output, compact"));
    ui.shot(QStringLiteral("voice-05-no-output-compact"));
    ui.theme(QStringLiteral("light"));
    ui.settle();
    ui.check_window(QStringLiteral("no output, compact, light"));
    ui.shot(QStringLiteral("voice-05b-no-output-compact-light"));
    ui.theme(QStringLiteral("dark"));
    // The remembered spot was taken at this size, so the window must have it again before the next
    // press there.
    ui.resize(1180, 760);
    ui.settle();

    // It comes back: the next press, where the last one was, plays there, and the red line goes.
    restore_sink(f, sound);
    const Heard back = press_and_listen(ui, sound, spot, kSecondHz, kFirstHz, QStringLiteral("voice-06-output-back"));
    check_heard(f, back, QStringLiteral("the note once the output is back"));
    f.check(failure_line(ui, kSecond).isEmpty(),
            "once the note plays again its red line still reads \"" + failure_line(ui, kSecond) + "\"");
    ui.settle();
    ui.check_window(QStringLiteral("output back"));
    ui.shot(QStringLiteral("voice-07-after"));

    // A note that cannot be fetched leaves the backend naming no note; the one played before,
    // whose file the player still holds, plays on its first press again.
    ui.click(play_button(ui, kUnreachable));
    // Both conditions are needed: the index says the backend names no note, the status that the
    // fetch has failed and is not still under way.
    f.check(ui.until([&] { return backend->property("voice_player_index").toInt() == -1 &&
                                  backend->property("status").toString().startsWith("Не удалось"); },
                     15000),
            "the note that cannot be fetched reads \"" + backend->property("status").toString() + "\"");
    ui.settle();
    // The button's place is asked for anew here, as the failed fetch may have changed the layout
    // since the spot was taken.
    check_heard(f, press_and_listen(ui, sound, press_spot(ui, kSecond), kSecondHz, kFirstHz,
                                    QStringLiteral("voice-08-after-a-failed-load")),
                QStringLiteral("the note played before, after another one could not be fetched"));
}

}  // namespace quoralin::testing
