// A spoken English sentence, recorded as a voice note on A through a private sound server, is
// transcribed on B in the real window: the speech engine and model come from the local
// account server on first use, and the voice row then shows the transcript. The note travels
// the real way: uploaded encrypted by A, received by B, and fetched and decrypted by B's
// transcription, which finds nothing in B's media cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <quoralin/wav/wav.hpp>
#include <quoralin/store/read_state.hpp>
#include <quoralin/audio_testing/pulse_gtest.hpp>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::Element;
using quoralin::testing::listing;
using quoralin::testing::read_window;
using quoralin::testing::TempFolder;
namespace audio = quoralin::audio;

// B's newest received row, and the second item of the menu that opens at its "⋯".
constexpr Spot kNewestReceivedVoice{560, 640};
constexpr Spot kMenuSecondItem{900, 676};

const std::string kSentence = "i would like to order a large pizza";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> asr_server_args() {
    const fs::path packages = QUORALIN_ASR_PACKAGES;
    auto digest = [&](const char* name) {
        std::string text = read_text(packages / (std::string(name) + ".sha256"));
        return text.substr(0, text.find_first_of("\r\n"));
    };
    return {"--asr-model",  (packages / "ggml-tiny.bin").string(),       "--asr-model-sha256",  digest("ggml-tiny.bin"),
            "--asr-engine", (packages / "whisper-bin-x64.zip").string(), "--asr-engine-sha256", digest("whisper-bin-x64.zip")};
}

// espeak-ng's voice at the sound server's input rate.
std::vector<std::int16_t> spoken(const fs::path& folder, std::uint32_t rate) {
    const fs::path said = folder / "said.wav", converted = folder / "said-at-input-rate.wav";
    EXPECT_EQ(quoralin::testing::run_program({"espeak-ng", "-v", "en-us", "-s", "150", "-w", said.string(), kSentence}).status, 0);
    EXPECT_EQ(quoralin::testing::run_program({"sox", said.string(), "-r", std::to_string(rate), "-c", "1", converted.string()}).status, 0);
    const std::string bytes = read_text(converted);
    auto wav = audio::read_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(wav);
    return wav ? wav->samples : std::vector<std::int16_t>{};
}

int voice_row_count(const Client& c, bool delivered_only) {
    int n = 0;
    for (const auto& m : c.messages()) n += m.content_kind == "voice" && (!delivered_only || !m.pending);
    return n;
}

// Where B's media cache keeps the decrypted copy of its newest voice note.
fs::path newest_voice_cache_file(const Client& c) {
    auto db = c.db();
    if (!db) return {};
    const auto rows = c.messages();
    for (auto m = rows.rbegin(); m != rows.rend(); ++m)
        if (m->content_kind == "voice")
            return db->path().parent_path() / "media-cache" / ("voice-" + m->client_event_id.to_string() + ".wav");
    return {};
}

// What the server holds from one device: the events it sent and the files it stored.
std::string sent_by(const fs::path& server_folder, const std::string& device) {
    sqlite3* db = nullptr;
    std::string out = "unreadable";
    if (sqlite3_open_v2((server_folder / "server.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        const char* sql = "SELECT (SELECT count(*) FROM events WHERE sender_device_id = ?1) || ' events, ' || "
                          "(SELECT count(*) FROM blobs WHERE owner_device_id = ?1) || ' files'";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, device.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

const std::string kNoRussian = "Распознавание русской речи недоступно в установленном движке";

// Named so, or holding that text.
bool shows(const std::vector<Element>& window, const std::string& what) {
    return std::any_of(window.begin(), window.end(), [&](const Element& e) { return e.name == what || e.text == what; });
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Transcription, SpokenNoteRecordedOnATranscribedOnB) {
    quoralin::testing::PulseDaemonOptions quiet;
    quiet.source_frequency = 0;
    QUORALIN_START_PULSE(sound, quiet);
    sound.export_environment();

    TempFolder root("quoralin-e2e-asr");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start(asr_server_args()));
    Desktop screen;
    Client a("Anna", root.path() / "a", server.ca(), 0);
    Client b("Boris", root.path() / "b", server.ca(), 1200);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(activate_and_open_chat(server, a, b, true));

    // A holds the microphone button while the sentence is said into the input.
    const auto speech = spoken(root.path(), sound.options().source_rate);
    ASSERT_FALSE(speech.empty());
    a.press(kMicButton);
    std::this_thread::sleep_for(700ms);
    const auto speaking = sound.say(speech);
    std::this_thread::sleep_for(speaking + 700ms);
    a.release();
    ASSERT_TRUE(eventually([&] { return voice_row_count(a, false) == 1; }, 20s)) << "A queued no voice note";
    ASSERT_TRUE(eventually([&] { return voice_row_count(a, true) == 1; }, 60s)) << "A's note leaves the queue";
    ASSERT_TRUE(eventually([&] { return voice_row_count(b, false) == 1; }, 60s)) << "B receives the note";

    // B's window speaks English, so the engine is asked for English.
    b.stop();
    {
        auto db = b.db();
        ASSERT_TRUE(db);
        ASSERT_TRUE(quoralin::client_core::store::set_metadata(*db, "ui_language", "en"));
    }
    const fs::path cached = newest_voice_cache_file(b);
    ASSERT_FALSE(cached.empty());
    ASSERT_FALSE(fs::exists(cached)) << "B has not played the note, so it holds no decrypted copy";
    ASSERT_TRUE(b.start());
    std::this_thread::sleep_for(2500ms);
    screen.screenshot(shots_folder() / "transcription-01-received.png");

    b.click(kNewestReceivedVoice, 3);
    std::this_thread::sleep_for(800ms);
    screen.screenshot(shots_folder() / "transcription-02-menu.png");
    const std::string b_device = b.account()->device_id.to_string();
    const std::string sent_before = sent_by(root.path() / "server", b_device);
    b.click(kMenuSecondItem);

    // The first transcription installs the engine and the model from the local account server.
    std::string transcript;
    const bool done = eventually(
        [&] {
            for (const auto& m : b.messages()) {
                if (m.content_kind != "voice") continue;
                auto db = b.db();
                if (!db) continue;
                auto text = quoralin::client_core::store::load_voice_transcript(*db, m.client_event_id);
                if (text && *text) transcript = **text;
            }
            return !transcript.empty();
        },
        120s);
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "transcription-03-transcript.png");
    ASSERT_TRUE(done) << "no transcript was stored";
    EXPECT_TRUE(fs::is_regular_file(root.path() / "b" / "Quoralin" / "asr" / "whisper-cli"));
    EXPECT_TRUE(fs::is_regular_file(cached)) << "the transcription fetched and decrypted the note into the media cache";
    EXPECT_EQ(voice_row_count(b, false), 1) << "B holds the note once";
    const auto said = words(kSentence), heard = words(transcript);
    std::size_t found = 0;
    for (const auto& w : said) found += std::find(heard.begin(), heard.end(), w) != heard.end();
    EXPECT_GT(found * 2, said.size()) << "heard \"" << transcript << "\"";
    // Neither the note nor its text reached the server (B sent no event and stored no file),
    // and the run left no working folder behind.
    EXPECT_EQ(sent_by(root.path() / "server", b_device), sent_before);
    EXPECT_TRUE(fs::is_empty(root.path() / "b" / "Quoralin" / "asr-work"));

    // Back in the Russian window, the engine (it knows English only) refuses: the note says
    // so, above the transcript it keeps from the English run, and the stored text stays.
    b.stop();
    {
        auto db = b.db();
        ASSERT_TRUE(db);
        ASSERT_TRUE(quoralin::client_core::store::set_metadata(*db, "ui_language", "ru"));
    }
    b.set_env("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");  // read as a screen reader reads it
    ASSERT_TRUE(b.start());
    std::this_thread::sleep_for(2500ms);
    b.click(kNewestReceivedVoice, 3);
    std::this_thread::sleep_for(800ms);
    b.click(kMenuSecondItem);
    const bool refused = eventually([&] { return shows(read_window(b.pid()), kNoRussian); }, 60s);
    std::this_thread::sleep_for(1000ms);
    screen.screenshot(shots_folder() / "transcription-04-no-russian.png");
    EXPECT_TRUE(refused) << "the note does not say the engine has no Russian:" << listing(b.pid());
    for (const auto& m : b.messages()) {
        if (m.content_kind != "voice") continue;
        auto db = b.db();
        ASSERT_TRUE(db);
        auto kept = quoralin::client_core::store::load_voice_transcript(*db, m.client_event_id);
        EXPECT_TRUE(kept && *kept && **kept == transcript);
    }

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace
