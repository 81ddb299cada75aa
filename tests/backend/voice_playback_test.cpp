// Playing a received voice note: the row checks, the media cache that makes a second play need
// no download, and the failure texts.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrl>

#include <atomic>
#include <fstream>
#include <thread>

#include <quoralin/wav/wav.hpp>

#include "quoralin/backend/voice_playback.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace fs = std::filesystem;

// Plays a stored voice note with the download step replaced, both through ChatBackend and by
// calling the voice functions directly. The fixture stores a text row and a voice row, then sets a
// task that counts its calls, keeps the last job and answers with wav or with the error in
// fail_with. play_voice sets a progress status before it returns, so the tests run Qt events until
// that text goes away and then read the status, player index, source and cache folder. fail_with
// is read when the task runs, so a test sets it before the play.
const store::Uuid kVoice = uid(301);
const store::Uuid kText = uid(302);

// The ids in the record match the stored row. 2444 bytes is a 44-byte WAV header plus 1200 samples
// of two bytes, and the ciphertext is 16 bytes longer.
std::string voice_record(const store::Uuid& id) {
    return R"({"version":1,"blob_id":")" + uid(700).to_string() + R"(","conversation_id":")" + kChat.to_string() +
           R"(","client_event_id":")" + id.to_string() +
           R"(","mime":"audio/wav;codec=pcm_s16le","duration_ms":1200,"waveform":[2,9,31],"plaintext_size":2444,)"
           R"("ciphertext_size":2460,"ciphertext_sha256":"00","key":"AA==","nonce":"AA=="})";
}

class VoicePlayback : public ::testing::Test, public SignedIn {
protected:
    VoicePlayback() {
        receive(kChat, {{kText, "text", "привет", 1700000000100},
                        {kVoice, "voice", voice_record(kVoice), 1700000000200}});
        services.play_voice_task = [this](const backend::PlayVoiceJob& job)
            -> backend::OperationResult<std::vector<std::uint8_t>> {
            ++downloads;
            last_job = job;
            if (fail_with) return tl::unexpected(*fail_with);
            return wav;
        };
    }

    // Looks the row up by id, so the tests do not depend on the order of the timeline; -1 when the
    // id is not there.
    int index_of(const ChatBackend& b, const store::Uuid& id) {
        const auto& rows = b.state().timeline.messages;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].client_event_id == id) return static_cast<int>(i);
        return -1;
    }
    // Needs the status to be not_this already when called, or it returns at once. False after ten
    // seconds without a change.
    bool wait_status(ChatBackend& b, const QString& not_this) {
        return process_events_until([&] { return b.getStatus() != not_this; }, 10000);
    }
    fs::path cache() const { return data_folder() / "media-cache"; }

    std::vector<std::uint8_t> wav = quoralin::audio::write_mono16_wav(8000, std::vector<std::int16_t>(8000, 1200));
    std::atomic<int> downloads{0};
    std::optional<backend::PlayVoiceJob> last_job;
    std::optional<std::string> fail_with;
};

TEST_F(VoicePlayback, RowsThatDoNotPlay) {
    auto b = make_backend();
    ASSERT_EQ(b->getMessage_count(), 2);
    // A marker text: if it is still there afterwards, the row was ignored without a message.
    b->setStatus("x");
    b->play_voice(index_of(*b, kText));
    b->play_voice(2);
    b->play_voice(100);
    EXPECT_EQ(b->getStatus(), u"x");
    EXPECT_EQ(b->getVoice_player_index(), -1);

    b->state_mut().timeline.messages[index_of(*b, kVoice)].pending = true;
    b->play_voice(index_of(*b, kVoice));
    EXPECT_EQ(b->getStatus(), u"Голосовое ещё находится в офлайн-очереди");
    // Put back, so that the next refusal comes from the missing key and not from the pending flag.
    b->state_mut().timeline.messages[index_of(*b, kVoice)].pending = false;

    b->setStatus("x");
    b->state_mut().session.e2ee_key.reset();
    b->play_voice(index_of(*b, kVoice));
    EXPECT_EQ(b->getStatus(), u"x");
    EXPECT_EQ(downloads, 0);
}

TEST_F(VoicePlayback, SecondPlayReadsTheCache) {
    auto b = make_backend();
    const int row = index_of(*b, kVoice);
    QSignalSpy sources(b.get(), &ChatBackend::voice_player_sourceChanged);
    b->play_voice(row);
    EXPECT_EQ(b->getVoice_player_index(), row);
    EXPECT_EQ(b->getStatus(), u"Загружаем и расшифровываем голосовое…");
    ASSERT_TRUE(wait_status(*b, u"Загружаем и расшифровываем голосовое…"_qs));
    EXPECT_EQ(b->getStatus(), u"Голосовое готово");
    EXPECT_EQ(downloads, 1);
    ASSERT_TRUE(last_job);
    EXPECT_EQ(last_job->client_event_id, kVoice);
    EXPECT_EQ(last_job->conversation_id, kChat);
    EXPECT_EQ(last_job->raw_body, voice_record(kVoice));

    const fs::path file = cache() / ("voice-" + kVoice.to_string() + ".wav");
    EXPECT_EQ(b->getVoice_player_source(), QUrl::fromLocalFile(QString::fromStdString(file.string())).toString());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), wav);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), {}), 1);  // no half-written file beside it

    b->play_voice(row);
    ASSERT_TRUE(wait_status(*b, u"Загружаем и расшифровываем голосовое…"_qs));
    EXPECT_EQ(b->getStatus(), u"Голосовое готово");
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(sources.count(), 1);  // the same URL again is no change
    EXPECT_EQ(b->getVoice_player_index(), row);
}

TEST_F(VoicePlayback, FailuresLeaveNoFile) {
    fail_with = "Не удалось расшифровать голосовое: HTTP 404";
    auto b = make_backend();
    // A source from an earlier play, to show that a failure resets the index but not the source.
    b->setVoice_player_source("file:///earlier.wav");
    b->play_voice(index_of(*b, kVoice));
    ASSERT_TRUE(wait_status(*b, u"Загружаем и расшифровываем голосовое…"_qs));
    EXPECT_EQ(b->getStatus(), u"Не удалось расшифровать голосовое: HTTP 404");
    EXPECT_EQ(b->getVoice_player_index(), -1);
    EXPECT_EQ(b->getVoice_player_source(), u"file:///earlier.wav");  // kept
    EXPECT_FALSE(fs::exists(cache() / ("voice-" + kVoice.to_string() + ".wav")));

    // The cache folder cannot be made.
    fail_with.reset();
    fs::remove_all(cache());
    // A plain file now has the folder's name, so creating the folder fails. The temporary stream
    // closes at the end of the statement, before the play.
    std::ofstream(cache()) << "in the way";
    b->play_voice(index_of(*b, kVoice));
    ASSERT_TRUE(wait_status(*b, u"Загружаем и расшифровываем голосовое…"_qs));
    EXPECT_TRUE(b->getStatus().startsWith(u"Кэш голосовых: ")) << b->getStatus().toStdString();
    EXPECT_EQ(b->getVoice_player_index(), -1);
}

// The body is valid JSON without the voice fields, so the job ends at decoding. The call is made
// directly, with no ChatBackend and no event loop.
TEST_F(VoicePlayback, BuiltInTaskReadsTheRecordFirst) {
    backend::PlayVoiceJob job{db(), "token", uid(1), {}, kChat, kVoice, "{\"not\":\"a voice note\"}"};
    const auto result = backend::builtin_play_voice_task(job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Не удалось расшифровать голосовое: decode E2EE voice-note metadata");
}

TEST_F(VoicePlayback, PlaysOfOneNoteAtOnceEndWithOneWholeFile) {
    std::vector<std::thread> plays;
    // One job is shared by reference between the four threads, and its services are a copy made
    // here, after the fixture has set the task.
    backend::PlayVoiceJob job{db(), "token", uid(1), {}, kChat, kVoice, voice_record(kVoice),
                              std::make_shared<const backend::BackendServices>(services)};
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i)
        plays.emplace_back([&] { succeeded += backend::prepare_voice_file(job).has_value() ? 1 : 0; });
    for (auto& t : plays) t.join();
    EXPECT_EQ(succeeded, 4);
    // One entry in the folder means that no thread left a partial file under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), {}), 1);
    EXPECT_EQ(fs::file_size(cache() / ("voice-" + kVoice.to_string() + ".wav")), wav.size());
}

TEST(VoiceCache, FolderBesideTheDatabase) {
    EXPECT_EQ(backend::media_cache_dir(store::ClientStore("/data/Quoralin/client.sqlite3", {})),
              fs::path("/data/Quoralin/media-cache"));
    // A bare file name has an empty parent path, which becomes the current folder. Paths compare
    // element by element, so the leading dot is part of the check.
    EXPECT_EQ(backend::media_cache_dir(store::ClientStore("client.sqlite3", {})), fs::path("./media-cache"));
}

}  // namespace
