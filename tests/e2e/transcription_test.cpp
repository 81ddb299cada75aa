// A spoken English sentence, recorded as a voice note on A through a private sound server, is
// transcribed on B in the real window: the speech engine and model come from the local
// account server on first use, and the voice row then shows the transcript.
//
// The encrypted voice-note upload is not built yet, so the note reaches B as the sync loop
// would leave it: A's recorded file decrypted in B's media cache and its row in B's store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <quoralin/platform/audio/wav.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/store/read_state.hpp>
#include <quoralin/testing/pulse_gtest.hpp>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::TempFolder;
namespace audio = quoralin::audio;

constexpr Spot kMicButton{1133, 723};
// B's newest received row, and the second item of the menu that opens under it.
constexpr Spot kNewestReceivedVoice{560, 640};
constexpr Spot kMenuSecondItem{600, 676};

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

// The file of A's voice note waiting in its offline queue.
fs::path staged_voice_note(const Client& c) {
    auto db = c.db();
    if (!db) return {};
    for (const auto& m : c.messages()) {
        if (m.content_kind != "voice") continue;
        auto path = quoralin::client_core::store::pending_upload_staged_path(*db, m.client_event_id);
        if (path && *path) return **path;
    }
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
    a.activate(server.invite());
    b.activate(server.invite());
    ASSERT_TRUE(eventually([&] { return a.account() && b.account(); }, 30s));
    std::this_thread::sleep_for(1500ms);
    a.click(kNewChat);
    a.type("Boris");
    a.click(kPeerDeviceField);
    a.type(b.account()->device_id.to_string());
    a.click(kCreateChat);
    ASSERT_TRUE(eventually([&] { return !a.conversations().empty() && !b.conversations().empty(); }, 60s));
    std::this_thread::sleep_for(1500ms);

    // A holds the microphone button while the sentence is said into the input.
    const auto speech = spoken(root.path(), sound.options().source_rate);
    ASSERT_FALSE(speech.empty());
    a.press(kMicButton);
    std::this_thread::sleep_for(700ms);
    const auto speaking = sound.say(speech);
    std::this_thread::sleep_for(speaking + 700ms);
    a.release();
    fs::path recorded;
    ASSERT_TRUE(eventually([&] { return !(recorded = staged_voice_note(a)).empty(); }, 20s)) << "A queued no voice note";

    // The note as B would hold it once received: its row from A and the decrypted WAV.
    b.stop();
    const auto conversation = b.conversations().front().conversation_id;
    {
        auto db = b.db();
        ASSERT_TRUE(db);
        ASSERT_TRUE(quoralin::client_core::store::set_metadata(*db, "ui_language", "en"));
        const auto wav = read_text(recorded);
        const std::string record = R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":")" +
                                   conversation.to_string() + R"(","client_event_id":"00000000-0000-4000-8000-000000000002",)"
                                   R"("mime":"audio/wav;codec=pcm_s16le","duration_ms":4000,"waveform":[4,9,14,20,26,31,26,20,14,9],)"
                                   R"("plaintext_size":1,"ciphertext_size":1,"ciphertext_sha256":"00","key":"AA==","nonce":"AA=="})";
        auto id = quoralin::client_core::store::insert_local_event(
            *db, conversation, a.account()->device_id, "voice",
            std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
        ASSERT_TRUE(id);
        const fs::path cache = db->path().parent_path() / "media-cache";
        fs::create_directories(cache);
        std::ofstream(cache / ("voice-" + id->to_string() + ".wav"), std::ios::binary) << wav;
    }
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
    const auto said = words(kSentence), heard = words(transcript);
    std::size_t found = 0;
    for (const auto& w : said) found += std::find(heard.begin(), heard.end(), w) != heard.end();
    EXPECT_GT(found * 2, said.size()) << "heard \"" << transcript << "\"";
    // Neither the note nor its text reached the server (B sent no event and stored no file),
    // and the run left no working folder behind.
    EXPECT_EQ(sent_by(root.path() / "server", b_device), sent_before);
    EXPECT_TRUE(fs::is_empty(root.path() / "b" / "Quoralin" / "asr-work"));

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace
