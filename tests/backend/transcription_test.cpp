// Transcribing a voice note from the message list: the row checks, the statuses, the stored
// transcript the views read back, and the engine and model installed once in the data folder.
// The speech server is a loopback HTTPS fixture; the engine is the stand-in.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <limits>

#include <quoralin/store/account.hpp>

#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/transcription.hpp"
#include "operation_fixture.hpp"
#include "support.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace asr_test = quoralin::asr::testing;
namespace fs = std::filesystem;

const store::Uuid kTranscriptionVoice = uid(401);
const store::Uuid kTranscriptionText = uid(402);
const QString kPreparing = QStringLiteral("Локальная транскрипция · подготовка модели…");

std::string transcription_voice_record(const store::Uuid& id) {
    return R"({"version":1,"blob_id":")" + uid(700).to_string() + R"(","conversation_id":")" + kChat.to_string() +
           R"(","client_event_id":")" + id.to_string() +
           R"(","mime":"audio/wav;codec=pcm_s16le","duration_ms":1000,"waveform":[2,9],"plaintext_size":1,)"
           R"("ciphertext_size":1,"ciphertext_sha256":"00","key":"AA==","nonce":"AA=="})";
}

class Transcription : public ::testing::Test, public SignedIn {
protected:
    Transcription() {
        receive(kChat, {{kTranscriptionText, "text", "привет", 1700000000100}, {kTranscriptionVoice, "voice", transcription_voice_record(kTranscriptionVoice), 1700000000200}});
        speech.publish();
        // The note is already decrypted in the media cache, as after playing it.
        const auto wav = asr_test::tone_wav(16000);
        fs::create_directories(data_folder() / "media-cache");
        std::ofstream(data_folder() / "media-cache" / ("voice-" + kTranscriptionVoice.to_string() + ".wav"), std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        services.play_voice_task = [this](const backend::PlayVoiceJob&)
            -> backend::OperationResult<std::vector<std::uint8_t>> {
            ++downloads;
            return tl::unexpected(std::string("Не удалось расшифровать голосовое: HTTP 404"));
        };
    }

    std::unique_ptr<ChatBackend> backend_for_speech() {
        auto b = make_backend();
        auto settings = speech.settings;
        settings.data_folder.clear();  // the store's own folder
        b->state_mut().media.asr_settings = settings;
        return b;
    }
    int row_of(const ChatBackend& b, const store::Uuid& id) const {
        const auto& rows = b.state().timeline.messages;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].client_event_id == id) return static_cast<int>(i);
        return -1;
    }
    // Starts a transcription of the voice row and waits for its result.
    QString transcribe(ChatBackend& b) {
        b.transcribe_voice(row_of(b, kTranscriptionVoice));
        EXPECT_EQ(b.getStatus(), kPreparing);
        EXPECT_NE(state_of(b), u"") << "the note shows that it runs";
        EXPECT_TRUE(process_events_until([&] { return state_of(b).isEmpty(); }, 30000));
        return b.getStatus();
    }
    QString state_of(const ChatBackend& b) const { return b.message_transcript_state(row_of(b, kTranscriptionVoice)); }
    void scenario(const std::string& lines) {
        asr_test::write_file(data_folder() / "asr" / "scenario", lines);
    }
    std::vector<std::string> runs() const {
        std::ifstream in(data_folder() / "asr" / "runs.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::int64_t stored_time() {
        std::int64_t at = -1;
        sqlite3* conn = nullptr;
        sqlite3_open(db_path().c_str(), &conn);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(conn, "SELECT count(*), max(updated_at_ms) FROM voice_transcripts", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1) at = sqlite3_column_int64(st, 1);
        sqlite3_finalize(st);
        sqlite3_close(conn);
        return at;
    }

    asr_test::Fixture speech;
    std::atomic<int> downloads{0};
};

TEST_F(Transcription, StoresTheTextAndShowsItOnTheRow) {
    auto b = backend_for_speech();
    QSignalSpy revisions(b.get(), &ChatBackend::transcript_revisionChanged);
    const int row = row_of(*b, kTranscriptionVoice);
    EXPECT_EQ(b->message_transcript(row), u"");

    // The engine is only there once the first call has installed it; its answer is ready beforehand.
    scenario("transcript=hello\\n world \n");
    EXPECT_EQ(transcribe(*b), u"Транскрипция готова · 11 символов");
    EXPECT_EQ(revisions.count(), 3) << "at the start, when recognition starts, and at the end";
    EXPECT_EQ(b->message_transcript(row_of(*b, kTranscriptionVoice)), u"hello world");
    auto stored = store::load_voice_transcript(db(), kTranscriptionVoice);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "hello world");
    const auto first_time = stored_time();
    EXPECT_GT(first_time, 1700000000000);
    // Installed in the data folder beside the database; the note came from the cache.
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "models" / "ggml-tiny.bin"));
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "asr" / "whisper-cli"));
    EXPECT_EQ(downloads, 0);

    // Again: the whole pipeline runs, nothing is fetched, and the one row is replaced.
    scenario("transcript=привет мир\n");
    EXPECT_EQ(transcribe(*b), u"Транскрипция готова · 10 символов");
    EXPECT_EQ(b->message_transcript(row_of(*b, kTranscriptionVoice)), u"привет мир");
    EXPECT_GE(stored_time(), first_time);  // one row, the second run's
    EXPECT_EQ(speech.downloads.requests("/model"), 1);
    EXPECT_EQ(speech.downloads.requests("/engine.zip"), 1);
    EXPECT_EQ(runs().size(), 2u);
    // The two downloads are all that went out: plain GETs, no body, no credentials.
    const auto seen = speech.downloads.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET") << r.target;
        EXPECT_EQ(r.body, "") << r.target;
        EXPECT_TRUE(r.all("authorization").empty()) << r.target;
        EXPECT_TRUE(r.all("cookie").empty()) << r.target;
    }
}

TEST_F(Transcription, RowsThatAreNotTranscribed) {
    auto b = backend_for_speech();
    b->setStatus("x");
    b->transcribe_voice(b->getMessage_count());
    b->transcribe_voice(1000);
    EXPECT_EQ(b->getStatus(), u"x");
    b->transcribe_voice(row_of(*b, kTranscriptionText));
    EXPECT_EQ(b->getStatus(), u"Для транскрипции выберите голосовое сообщение");

    // Without what the download of the note would need, nothing starts.
    b->setStatus("x");
    b->state_mut().session.e2ee_key.reset();
    b->transcribe_voice(row_of(*b, kTranscriptionVoice));
    EXPECT_EQ(b->getStatus(), u"x");
    EXPECT_EQ(b->getTranscript_revision(), 0);
    EXPECT_EQ(speech.downloads.requests("/model"), 0);
}

TEST_F(Transcription, FailuresShowInTheStatusAndStillMoveTheRevision) {
    auto b = backend_for_speech();
    QSignalSpy outcomes(b.get(), &ChatBackend::outcomeReported);
    speech.downloads.serve("/model", quoralin::testing::Reply{404, {}, "{}"});
    EXPECT_EQ(transcribe(*b), u"Транскрипция: Сервер модели вернул ошибку");
    EXPECT_EQ(b->getTranscript_revision(), 2);
    // Reported as the end of what the person started, and kept for the note.
    ASSERT_EQ(outcomes.count(), 1);
    EXPECT_EQ(outcomes[0][0].toString(), u"Транскрипция: Сервер модели вернул ошибку");
    EXPECT_TRUE(outcomes[0][1].toBool());
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)), u"Транскрипция: Сервер модели вернул ошибку");
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionText)), u"");

    // A note that is not in the cache goes through the download, whose failure is shown.
    speech.publish();
    fs::remove(data_folder() / "media-cache" / ("voice-" + kTranscriptionVoice.to_string() + ".wav"));
    EXPECT_EQ(transcribe(*b), u"Транскрипция: Не удалось расшифровать голосовое: HTTP 404");
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(fs::exists(data_folder() / "asr" / "whisper-cli")) << "the engine comes after the note";
}

// The engine the account server hands out recognises English only: asked for Russian, it
// refuses with its own line and writes nothing.
const std::string kNoRussian =
    "stderr=whisper-cli: no speech model for language \"ru\": this engine recognises English only\nexit=1\n";
const QString kNoRussianText = QStringLiteral("Распознавание русской речи недоступно в установленном движке");

TEST_F(Transcription, AnEngineWithoutRussianSaysSoOnTheNote) {
    auto b = backend_for_speech();
    QSignalSpy outcomes(b.get(), &ChatBackend::outcomeReported);
    scenario(kNoRussian);
    EXPECT_EQ(transcribe(*b), kNoRussianText);
    ASSERT_EQ(outcomes.count(), 1);
    EXPECT_EQ(outcomes[0][0].toString(), kNoRussianText);
    EXPECT_TRUE(outcomes[0][1].toBool());
    EXPECT_NE(runs().at(0).find(" -l ru "), std::string::npos);
    EXPECT_EQ(b->message_transcript(row_of(*b, kTranscriptionVoice)), u"");
    EXPECT_FALSE(store::load_voice_transcript(db(), kTranscriptionVoice).value().has_value());

    // The note keeps it through a reload of the view, for its own row only, and reads it in the
    // window's language (a language change moves the revision, so the note reads again).
    quoralin::backend::reload_models(*b);
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)), kNoRussianText);
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionText)), u"");
    EXPECT_EQ(b->message_transcript_failure(-5), b->message_transcript_failure(0));
    EXPECT_EQ(b->message_transcript_failure(b->getMessage_count()), u"");
    const int revision = b->getTranscript_revision();
    b->update_language("en");
    EXPECT_GT(b->getTranscript_revision(), revision);
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)),
              u"Russian speech recognition is not available with the installed engine");

    // Any other engine failure keeps the engine's own text; a later success clears the note.
    b->update_language("ru");
    scenario("stderr=whisper-cli: no speech model for language \"de\"\nexit=1\n");
    EXPECT_EQ(transcribe(*b), u"Транскрипция: whisper-cli: no speech model for language \"de\"");
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)), b->getStatus());
    scenario("transcript=привет\n");
    EXPECT_EQ(transcribe(*b), u"Транскрипция готова · 6 символов");
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)), u"");
    EXPECT_EQ(outcomes.count(), 2) << "a transcript is shown on the note, not reported";
}

TEST_F(Transcription, EngineWithoutOutputOrErrorsLeavesAnEmptyReason) {
    auto b = backend_for_speech();
    scenario("");
    EXPECT_EQ(transcribe(*b), u"Транскрипция: ");
    EXPECT_FALSE(store::load_voice_transcript(db(), kTranscriptionVoice).value().has_value());
}

TEST_F(Transcription, InterfaceLanguageChoosesTheEngineLanguage) {
    auto b = backend_for_speech();
    scenario("transcript=ok\n");
    transcribe(*b);
    b->setLanguage("en");
    transcribe(*b);
    const auto lines = runs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" -l ru "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" -l en "), std::string::npos) << lines[1];
}

// While it runs the note says what it is doing (the first use fetches the model and the
// engine, then the note is recognised), from the press on: an earlier failure goes at once, not
// when the text arrives, and only this note shows it.
TEST_F(Transcription, TheNoteShowsWhileItRunsAndAnOldFailureGoesAtTheStart) {
    auto b = backend_for_speech();
    const int row = row_of(*b, kTranscriptionVoice);
    speech.downloads.serve("/model", quoralin::testing::Reply{404, {}, "{}"});
    EXPECT_EQ(transcribe(*b), u"Транскрипция: Сервер модели вернул ошибку");
    EXPECT_NE(b->message_transcript_failure(row), u"");

    speech.publish();
    speech.downloads.delay_ms(1500);
    const fs::path release = data_folder() / "release-engine";
    scenario("wait_for=" + release.string() + "\ntranscript=привет\n");
    QSignalSpy revisions(b.get(), &ChatBackend::transcript_revisionChanged);
    b->transcribe_voice(row);
    EXPECT_EQ(b->message_transcript_failure(row), u"");
    EXPECT_EQ(b->message_transcript_state(row), u"downloading");
    EXPECT_EQ(revisions.count(), 1) << "the note reads its state again";
    EXPECT_EQ(b->message_transcript_state(row_of(*b, kTranscriptionText)), u"");
    EXPECT_EQ(b->message_transcript_state(b->getMessage_count()), u"");
    ASSERT_TRUE(process_events_until([&] { return state_of(*b) == u"recognizing"; }, 30000)) << state_of(*b).toStdString();
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "asr" / "whisper-cli")) << "installed by then";
    EXPECT_EQ(revisions.count(), 2);
    asr_test::write_file(release, "");
    ASSERT_TRUE(process_events_until([&] { return state_of(*b).isEmpty(); }, 30000));
    EXPECT_EQ(b->message_transcript(row_of(*b, kTranscriptionVoice)), u"привет");
    EXPECT_EQ(b->message_transcript_failure(row_of(*b, kTranscriptionVoice)), u"");

    // Installed, a run goes straight to recognising; two at once on the note show until both end.
    fs::remove(release);
    b->transcribe_voice(row);
    b->transcribe_voice(row);
    EXPECT_EQ(b->message_transcript_state(row), u"recognizing");
    asr_test::write_file(release, "");
    ASSERT_TRUE(process_events_until([&] { return runs().size() == 3u && state_of(*b).isEmpty(); }, 30000));
}

TEST_F(Transcription, StoreFailureAndTheRevisionCeiling) {
    auto b = backend_for_speech();
    scenario("transcript=hello\n");
    raw_sql(db_path(), "DROP TABLE voice_transcripts");
    b->setTranscript_revision(std::numeric_limits<int>::max() - 1);
    EXPECT_TRUE(transcribe(*b).startsWith(u"Транскрипция: Не удалось сохранить транскрипцию: "));
    EXPECT_EQ(b->getTranscript_revision(), std::numeric_limits<int>::max());

    QSignalSpy revisions(b.get(), &ChatBackend::transcript_revisionChanged);
    b->transcribe_voice(row_of(*b, kTranscriptionVoice));
    ASSERT_TRUE(process_events_until([&] { return b->getStatus() != kPreparing; }, 30000));
    EXPECT_EQ(b->getTranscript_revision(), std::numeric_limits<int>::max());
    EXPECT_EQ(revisions.count(), 0);
}

}  // namespace
