// Voice notes in the real window, with a private sound server: hold the microphone button to
// record, drag left to cancel, drag up to lock, and the voice row's player, all looked at in
// screenshots; what was recorded is checked in the file the peer's window fetched and decrypted
// to play it, and what was played on the sound server's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <span>

#include <quoralin/wav/wav.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/store/read_state.hpp>
#include <quoralin/audio_testing/pulse_gtest.hpp>
#include <quoralin/audio_testing/signal_measure.hpp>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::TempFolder;
namespace audio = quoralin::audio;

// Past the cancel distance to the left, past the lock distance upwards.
constexpr Spot kDraggedLeft{1133 - 110, 723};
constexpr Spot kDraggedUp{1133, 723 - 95};
constexpr Spot kCancelControl{759, 720};
constexpr Spot kNewestVoicePlay{828, 610};
// The same play button on a received note, which sits on the timeline's left.
constexpr Spot kNewestIncomingVoicePlay{489, 610};

// A note this device holds already decrypted in its media cache: its own tone, its waveform.
store::Uuid add_cached_note(const Client& c, const store::Uuid& conversation, std::uint32_t rate, double hz) {
    std::string waveform;
    for (int i = 0; i < 48; ++i) waveform += (i ? "," : "") + std::to_string(2 + (i * 7) % 30);
    const std::string record = R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":")" +
                               conversation.to_string() + R"(","client_event_id":"00000000-0000-4000-8000-000000000002",)"
                               R"("mime":"audio/wav;codec=pcm_s16le","duration_ms":4000,"waveform":[)" + waveform +
                               R"(],"plaintext_size":1,"ciphertext_size":1,"ciphertext_sha256":"00","key":"AA==","nonce":"AA=="})";
    auto db = c.db();
    auto id = store::insert_local_event(*db, conversation, c.account()->device_id, "voice",
                                        std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    std::vector<std::int16_t> samples(4 * rate);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * 3.14159265358979 * hz * double(i) / rate));
    const auto wav = audio::write_mono16_wav(rate, samples);
    const fs::path cache = db->path().parent_path() / "media-cache";
    fs::create_directories(cache);
    std::ofstream(cache / ("voice-" + id->to_string() + ".wav"), std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return *id;
}

// The tone's power per 100 ms, the median: any break in the tone's phase (where the note starts
// or a sound server hiccup) would cancel part of it over the whole note.
double block_tone_power(const std::vector<std::int16_t>& samples, std::uint32_t rate, double hz) {
    const std::size_t block = rate / 10;
    std::vector<double> powers;
    for (std::size_t at = 0; block > 0 && at + block <= samples.size(); at += block)
        powers.push_back(quoralin::testing::tone_power(std::span(samples).subspan(at, block), rate, hz));
    if (powers.empty()) return 0;
    std::nth_element(powers.begin(), powers.begin() + powers.size() / 2, powers.end());
    return powers[powers.size() / 2];
}

int voice_rows(const Client& c) {
    int n = 0;
    for (const auto& m : c.messages()) n += m.content_kind == "voice";
    return n;
}

int delivered_voice_rows(const Client& c) {
    int n = 0;
    for (const auto& m : c.messages()) n += m.content_kind == "voice" && !m.pending;
    return n;
}

// The newest voice note's content record, or nothing while there is none.
std::optional<quoralin::records::VoiceNoteContent> newest_note(const Client& c) {
    const auto rows = c.messages();
    for (auto m = rows.rbegin(); m != rows.rend(); ++m) {
        if (m->content_kind != "voice") continue;
        const std::string body(m->raw_body.begin(), m->raw_body.end());
        auto note = quoralin::records::parse<quoralin::records::VoiceNoteContent>(body);
        if (!note) return std::nullopt;
        return *note;
    }
    return std::nullopt;
}

// The decrypted file the window's player got for the newest voice note, once it is there.
std::optional<fs::path> cached_voice_file(const Client& c) {
    auto db = c.db();
    if (!db) return std::nullopt;
    const auto rows = c.messages();
    for (auto m = rows.rbegin(); m != rows.rend(); ++m) {
        if (m->content_kind != "voice") continue;
        const fs::path file = db->path().parent_path() / "media-cache" / ("voice-" + m->client_event_id.to_string() + ".wav");
        if (fs::is_regular_file(file)) return file;
        return std::nullopt;
    }
    return std::nullopt;
}

// The server and both windows with A's chat with B open, all stopped however the test ends.
struct TwoWindows {
    explicit TwoWindows(const char* folder) : root(folder), server(root.path() / "server") {}
    ~TwoWindows() {
        a.stop();
        b.stop();
        server.stop();
    }
    // B has the chat too before anything is said: on a loaded machine it could still be on its
    // empty list when the note came, and its play button nowhere yet.
    bool start() { return server.start() && a.start() && b.start() && activate_and_open_chat(server, a, b, true); }

    TempFolder root;
    Server server;
    Desktop screen;
    Client a{"Anna", root.path() / "a", server.ca(), 0};
    Client b{"Boris", root.path() / "b", server.ca(), 1200};
};

TEST(Voice, HoldReleaseCancelLockAndPlay) {
    QUORALIN_START_PULSE(sound, quoralin::testing::PulseDaemonOptions{});
    sound.export_environment();  // the windows and their media players use it

    TwoWindows windows("quoralin-e2e-voice");
    ASSERT_TRUE(windows.start());
    Client &a = windows.a, &b = windows.b;
    Desktop& screen = windows.screen;
    screen.screenshot(shots_folder() / "voice-01-microphone.png");

    // Hold for three seconds from when the capture really began (the window takes a moment to
    // open it after the press, longer on a loaded machine) and let go: one note, queued with what
    // the microphone gave.
    std::optional<quoralin::testing::CaptureWatch> capture;
    capture.emplace(sound);
    a.press(kMicButton);
    const auto opened = capture->wait_opened(10s);
    ASSERT_TRUE(opened) << "the hold opens no capture on the sound server " << capture->error();
    std::this_thread::sleep_until(*opened + 1500ms);
    screen.screenshot(shots_folder() / "voice-02-holding.png");
    std::this_thread::sleep_until(*opened + 3s);
    const auto released = a.release();
    const auto behind = sound.input_lag();
    const auto closed = capture->wait_closed(10s);
    ASSERT_TRUE(closed) << "the release ends the capture";
    capture.reset();
    // Sound the daemon had not read from its input by the release may be missing from the note.
    const auto held_ms = std::chrono::duration<double, std::milli>(released - *opened - behind).count();
    ASSERT_TRUE(eventually([&] { return voice_rows(a) == 1; }, 20s)) << "the note shows in A's timeline";
    // It is uploaded, encrypted for B and sent; B's window shows it.
    ASSERT_TRUE(eventually([&] { return delivered_voice_rows(a) == 1; }, 30s)) << "A's note leaves the queue";
    ASSERT_TRUE(eventually([&] { return voice_rows(b) == 1; }, 30s)) << "B receives the note";
    std::this_thread::sleep_for(500ms);
    screen.screenshot(shots_folder() / "voice-03-sent.png");
    const auto received = newest_note(b);
    ASSERT_TRUE(received) << "B's copy carries the note's content record";
    const auto& waveform = received->waveform;
    EXPECT_EQ(waveform.size(), 48u);
    EXPECT_GT(*std::max_element(waveform.begin(), waveform.end()), 2) << "a steady tone has peaks above silence";
    // B plays it: the window's player gets the note downloaded from the server and decrypted,
    // which is what A's microphone gave, and plays it on the sound server's output.
    std::optional<quoralin::testing::SourceRecorder> heard_at_b;
    heard_at_b.emplace(sound.server(), sound.monitor_name(), 48000);
    ASSERT_TRUE(heard_at_b->wait_started(5s)) << heard_at_b->error();
    b.click(kNewestIncomingVoicePlay);
    std::optional<fs::path> downloaded;
    ASSERT_TRUE(eventually([&] { return (downloaded = cached_voice_file(b)).has_value(); }, 30s)) << "B's play fetches the note";
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "voice-03b-received-playing.png");
    // The note is three seconds long, the sink holds two more, and a first play also starts the
    // window's media stack: what reached the output is read well after all of that.
    std::this_thread::sleep_for(6500ms);
    const auto played_at_b = heard_at_b->stop();
    heard_at_b.reset();
    // Measured against another pitch: the window is far longer than the note.
    EXPECT_GT(quoralin::testing::peak(played_at_b), 0.05f) << "B's play reached the sound server's output";
    EXPECT_GT(quoralin::testing::tone_power(played_at_b, 48000, sound.options().source_frequency),
              20 * quoralin::testing::tone_power(played_at_b, 48000, 1500));
    std::ifstream fetched(*downloaded, std::ios::binary);
    const std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(fetched)), {});
    const auto recorded = audio::read_wav(wav);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->channels, 1);
    EXPECT_EQ(recorded->rate, sound.options().source_rate);
    // The sound source runs in real time and loses nothing, so the note is as long as the window
    // held the button: on a quiet machine the three seconds. A loaded machine shows the window the
    // release later than the pointer tool sent it, never earlier, and the capture closes a little
    // after the window saw it; the note lies between the two.
    const auto duration_ms = recorded->samples.size() * 1000 / recorded->rate;
    const auto captured_ms = std::chrono::duration<double, std::milli>(*closed - *opened).count();
    EXPECT_GE(double(duration_ms) + 100.0, held_ms) << "the note lost part of the hold";
    EXPECT_LE(double(duration_ms), captured_ms + 100.0) << "the note is longer than the capture ran";
    EXPECT_EQ(received->duration_ms, duration_ms) << "the record tells the note's own length";
    EXPECT_GT(block_tone_power(recorded->samples, recorded->rate, sound.options().source_frequency), 0.01);

    // Drag left past the cancel distance and let go: nothing more is recorded.
    a.press(kMicButton);
    std::this_thread::sleep_for(1200ms);
    a.move(kDraggedLeft);
    screen.screenshot(shots_folder() / "voice-04-release-to-cancel.png");
    a.release();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(voice_rows(a), 1);

    // Drag up: the recording goes on hands-free until the Cancel control ends it.
    a.press(kMicButton);
    std::this_thread::sleep_for(700ms);
    a.move(kDraggedUp);
    a.release();
    std::this_thread::sleep_for(1200ms);
    screen.screenshot(shots_folder() / "voice-05-locked.png");
    a.click(kCancelControl);
    std::this_thread::sleep_for(2s);
    screen.screenshot(shots_folder() / "voice-06-lock-cancelled.png");
    EXPECT_EQ(voice_rows(a), 1);
    EXPECT_EQ(voice_rows(b), 1);

    // The voice row's player: a note whose decrypted file is cached plays at once, through the
    // sound server, and pauses.
    a.stop();
    const auto note = add_cached_note(a, a.conversations().front().conversation_id, 44100, 660);
    ASSERT_TRUE(a.start());
    std::this_thread::sleep_for(2s);
    quoralin::testing::SourceRecorder heard(sound.server(), sound.monitor_name(), 48000);
    ASSERT_TRUE(heard.wait_started(5s)) << heard.error();
    a.click(kNewestVoicePlay);
    std::this_thread::sleep_for(1200ms);
    screen.screenshot(shots_folder() / "voice-07-playing.png");
    a.click(kNewestVoicePlay);
    const auto paused = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    screen.screenshot(shots_folder() / "voice-08-paused.png");
    std::this_thread::sleep_for(2s);  // what was played before the pause drains through the sink
    const auto samples = heard.stop();
    ASSERT_FALSE(samples.empty());
    EXPECT_GT(quoralin::testing::peak(samples), 0.05f) << "the note reached the sound server's output";
    EXPECT_GT(quoralin::testing::tone_power(samples, 48000, 660), 20 * quoralin::testing::tone_power(samples, 48000, 1500));
    // Unpaused, the four-second note would still be coming out of the sink here.
    std::this_thread::sleep_until(paused + 3s);
    std::optional<quoralin::testing::SourceRecorder> after_pause;
    after_pause.emplace(sound.server(), sound.monitor_name(), 48000);
    ASSERT_TRUE(after_pause->wait_started(5s)) << after_pause->error();
    std::this_thread::sleep_for(800ms);
    EXPECT_LT(quoralin::testing::peak(after_pause->stop()), 0.01f) << "the pause stopped the note";
    after_pause.reset();
    EXPECT_TRUE(fs::exists(a.db()->path().parent_path() / "media-cache" / ("voice-" + note.to_string() + ".wav")));

}

// The first hold in a freshly started window, by a person who is already speaking as they press:
// a long syllable said into the always-on microphone, with the pointer going down while it
// lasts, is in the note from its first 100 ms, and the note starts no later than 100 ms after
// the display had the press. A click a second after the syllable's start tells where in the
// note that start falls.
TEST(Voice, NoteHoldsWhatWasSaidFromThePress) {
    quoralin::testing::PulseDaemonOptions live;
    live.source_frequency = 0;
    live.live_speech = true;
    QUORALIN_START_PULSE(sound, live);
    sound.export_environment();
    const std::uint32_t rate = live.source_rate;

    TwoWindows windows("quoralin-e2e-voice-press");
    ASSERT_TRUE(windows.start());
    Client &a = windows.a, &b = windows.b;
    Desktop& screen = windows.screen;

    const auto said = quoralin::testing::bursts(rate, 1010, {{0, 400}, {1000, 10}});
    a.move(kMicButton);
    const auto spoken = std::chrono::steady_clock::now();
    sound.say(said);
    const auto pressed = a.press(kMicButton);
    const double press_ms = std::chrono::duration<double, std::milli>(pressed - spoken).count();
    ASSERT_LT(press_ms, 300.0) << "the pointer tool took too long: the press came after the syllable";
    std::this_thread::sleep_for(1s);
    screen.screenshot(shots_folder() / "voice-09-holding-from-the-press.png");
    std::this_thread::sleep_for(1s);
    a.release();
    ASSERT_TRUE(eventually([&] { return voice_rows(b) == 1; }, 60s)) << "B receives the note";
    // B's store has the note before its window has drawn the row: a click that found no button
    // yet is made again. What is checked here is the note's content, not the click.
    std::optional<fs::path> downloaded;
    bool played = false;
    for (int attempt = 0; attempt < 3 && !played; ++attempt) {
        b.click(kNewestIncomingVoicePlay);
        played = eventually([&] { return (downloaded = cached_voice_file(b)).has_value(); }, 15s);
    }
    ASSERT_TRUE(played) << "B's play fetches the note";
    std::ifstream fetched(*downloaded, std::ios::binary);
    const std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(fetched)), {});
    const auto note = audio::read_wav(wav);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->rate, rate);
    const auto onsets = quoralin::testing::loud_onsets_ms(note->samples, rate);
    ASSERT_FALSE(onsets.empty()) << "nothing said is in the note";
    // Where the syllable began, in the note's time: before its start when the note missed it.
    const double spoken_at = onsets.back() - 1000.0;
    const double starts_after_press = -spoken_at - press_ms;
    std::printf("[ capture  ] the note starts %.0f ms after the press\n", starts_after_press);
    EXPECT_LE(starts_after_press, 100.0);
    ASSERT_EQ(onsets.size(), 2u) << "the syllable said at the press is not in the note";
    EXPECT_LE(onsets.front(), 100.0);

}

}  // namespace
