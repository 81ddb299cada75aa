// Voice recording through the ChatBackend invokables over a real store, on a fake microphone:
// the start checks, release, cancel, the length rules, the offline queue and the result texts.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <quoralin/store/queues.hpp>
#include <quoralin/audio/pulse_audio.hpp>
#include <quoralin/wav/wav.hpp>
#include <quoralin/audio_testing/fake_audio.hpp>
#include <quoralin/audio_testing/pulse_gtest.hpp>
#include <quoralin/audio_testing/signal_measure.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/voice_note.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace audio = quoralin::audio;
using namespace std::chrono_literals;

// Holds the capture once it has delivered `at` samples, until the test lets it go on.
class CaptureGate {
public:
    // With at 0 the very first call is held, whatever the count.
    explicit CaptureGate(std::uint64_t at) : at_(at) {}
    // Called by the capture before a read, or by a sender. Below at, or once released, it returns
    // at once; otherwise it reports that the point is reached and sleeps. The wait gives up the
    // mutex, so wait_reached and release can get in, and its condition is checked again after a
    // spurious wake-up.
    void before_read(std::uint64_t delivered) {
        std::unique_lock lock(m_);
        if (delivered < at_ || released_) return;
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    // False after ten seconds, so a capture that does not get there fails the test instead of
    // hanging it. reached_ stays set, so it does not matter whether the capture arrives before or
    // after this call.
    bool wait_reached() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return reached_; });
    }
    // The flag stays set: later reads pass, a release before the hold point means no hold at all,
    // and a second release changes nothing.
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t at_;
    bool reached_ = false;
    bool released_ = false;
};

class VoiceRecording : public ::testing::Test, public SignedIn {
protected:
    VoiceRecording() {
        // The services share the same microphone object as the fixture, so a later set_capture or
        // set_input_fault acts on what the backend records from.
        services.audio = mic;
        // Every recording takes two seconds of wall time or more; the samples set its length.
        audio::RecorderOptions options;
        auto calls = std::make_shared<std::atomic<int>>(0);
        // Each call moves the time on by two seconds: 100 s, 102 s, 104 s. The counter is shared
        // by copies of the function, so a copied options object does not start again at 100 s.
        options.clock = [calls] { return std::chrono::steady_clock::time_point(100s) + 2s * (*calls)++; };
        services.voice_recorder_options = options;
    }
    // A test that stops at a failed ASSERT may leave the capture held; without this release its
    // thread would wait for good.
    ~VoiceRecording() override { gate_->release(); }

    // A mono microphone at 1000 Hz: one sample per millisecond, held after `hold_at` samples.
    void speak(std::uint64_t hold_at, std::size_t total = 10000) {
        // The old gate is destroyed here and the capture below keeps a plain pointer to the new
        // one, so call this before a recording starts, not during one.
        gate_ = std::make_unique<CaptureGate>(hold_at);
        FakeCapture capture;
        capture.format = {1, 1000};
        capture.samples.assign(total, 0.25f);
        capture.max_read = 100;
        capture.before_read = [gate = gate_.get()](std::uint64_t delivered) { gate->before_read(delivered); };
        mic->set_capture(capture);
    }

    // Recording stays true while the note is stored and sent, so false marks the end of the whole
    // operation, not of the capture.
    bool wait_done(ChatBackend& b) { return process_events_until([&] { return !b.getRecording(); }, 20000); }

    std::vector<store::PendingUploadClaim> queued() {
        auto claims = store::claim_pending_uploads(db(), std::int64_t(1) << 50, 64);
        // ASSERT cannot be used in a function that returns a value. On failure the test is marked
        // as failed and goes on with an empty list.
        EXPECT_TRUE(claims);
        return claims ? *claims : std::vector<store::PendingUploadClaim>{};
    }

    std::size_t staged_files() {
        const auto dir = data_folder() / "outbox-media";
        // The folder may not exist yet, and a directory_iterator on a missing folder throws.
        if (!std::filesystem::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }

    std::shared_ptr<FakeAudioBackend> mic = std::make_shared<FakeAudioBackend>();
    CaptureGate& gate() { return *gate_; }
    std::unique_ptr<CaptureGate> gate_ = std::make_unique<CaptureGate>(0);
};

// Each step breaks one condition and puts it back, so the following step reaches its own check. A
// missing token and a bad device id leave the marker status as it was; no chat, no key and no
// other member each give a text.
TEST_F(VoiceRecording, StartChecksInOrder) {
    auto b = make_backend();
    b->setStatus("x");
    b->state_mut().conversations.selected_conversation.reset();
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"Сначала создайте или выберите чат");
    b->state_mut().conversations.selected_conversation = kChat;

    b->setStatus("x");
    auto token = b->state().session.access_token;
    b->state_mut().session.access_token.reset();
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"x");
    b->state_mut().session.access_token = token;

    auto key = b->state().session.e2ee_key;
    b->state_mut().session.e2ee_key.reset();
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"Хранилище E2EE недоступно");
    b->state_mut().session.e2ee_key = key;

    b->setStatus("x");
    const QString device = b->getDevice_id();
    b->setDevice_id("not-a-device");
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"x");
    b->setDevice_id(device);

    // A chat whose only saved member is this device has nobody to send to.
    add_conversation(uid(11), "Только я", 1700000000001);
    b->state_mut().conversations.selected_conversation = uid(11);
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"Для этого чата не сохранены участники");
    EXPECT_FALSE(b->getRecording());
    EXPECT_FALSE(b->state().media.voice_recording_flags);
}

TEST_F(VoiceRecording, HoldAndReleaseQueuesTheNote) {
    speak(1500);
    auto b = make_backend();
    // Counts two changes in all: on at the press, off when the note has been stored. The refused
    // press in between adds none.
    QSignalSpy recording_changes(b.get(), &ChatBackend::recordingChanged);
    b->start_voice_recording();
    EXPECT_TRUE(b->getRecording());
    EXPECT_EQ(b->getStatus(), u"Запись голосового · отпустите для отправки");
    ASSERT_TRUE(gate().wait_reached());

    // Called while the capture is held at 1500 samples. The status changes at once, but recording
    // stays true until the capture goes on and the note is stored.
    b->finish_voice_recording();
    EXPECT_EQ(b->getStatus(), u"Шифруем и отправляем голосовое…");
    EXPECT_TRUE(b->getRecording());
    // A press while the note is still being stored starts nothing.
    b->setStatus("x");
    b->start_voice_recording();
    EXPECT_EQ(b->getStatus(), u"x");
    gate().release();
    ASSERT_TRUE(wait_done(*b));
    EXPECT_EQ(recording_changes.count(), 2);
    // The flag is read after the frame being read: one sample more than was there at the release.
    EXPECT_EQ(b->getStatus(), u"Голосовое сохранено · ждёт сеть · 1.5 с");
    EXPECT_FALSE(b->state().media.voice_recording_flags);

    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    EXPECT_EQ(row.conversation_id, kChat);
    EXPECT_EQ(row.content_kind, "voice");
    EXPECT_EQ(row.file_name, "voice.wav");
    EXPECT_EQ(row.mime, "audio/wav");
    EXPECT_EQ(row.duration_ms, 1501u);
    EXPECT_EQ(std::string(row.preview_body.begin(), row.preview_body.end()), "{\"duration_ms\":1501}");
    const std::filesystem::path staged(row.staged_path);
    EXPECT_EQ(staged.parent_path(), data_folder() / "outbox-media");
    EXPECT_EQ(staged.filename(), row.client_event_id.to_string() + ".wav");
    // A 44-byte WAV header and two bytes for each sample: 44 + 3002 = 3046.
    EXPECT_EQ(std::filesystem::file_size(staged), 44u + 2 * 1501);
}

// voice_note_status needs no backend. The flag picks delivered or waiting, milliseconds become
// seconds with one decimal (3400 gives 3.4, 12000 gives 12.0), and an error text passes through
// unchanged.
TEST_F(VoiceRecording, ResultTexts) {
    struct Case {
        backend::OperationResult<backend::VoiceNoteOutcome> outcome;
        const char16_t* text;
    };
    const std::vector<Case> cases{
        {backend::VoiceNoteOutcome{3400, true}, u"Голосовое доставлено в облако · 3.4 с"},
        {backend::VoiceNoteOutcome{12000, false}, u"Голосовое сохранено · ждёт сеть · 12.0 с"},
        {backend::VoiceNoteOutcome{1000, true}, u"Голосовое доставлено в облако · 1.0 с"},
        {tl::unexpected(std::string("Микрофон не найден")), u"Микрофон не найден"},
    };
    for (const auto& c : cases) EXPECT_EQ(backend::voice_note_status(c.outcome), QString::fromUtf16(c.text));
}

TEST_F(VoiceRecording, DeliveredWhenTheSenderSentIt) {
    std::optional<store::Uuid> sent_item;
    services.voice_note_sender = [&](const backend::MessageSendJob& job) -> backend::OperationResult<bool> {
        sent_item = job.client_event_id;
        return true;
    };
    speak(2000);
    auto b = make_backend();
    b->toggle_voice_recording();
    ASSERT_TRUE(b->getRecording());
    ASSERT_TRUE(gate().wait_reached());
    b->toggle_voice_recording();  // acts as a release
    EXPECT_EQ(b->getStatus(), u"Шифруем и отправляем голосовое…");
    gate().release();
    ASSERT_TRUE(wait_done(*b));
    EXPECT_EQ(b->getStatus(), u"Голосовое доставлено в облако · 2.0 с");
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sent_item, rows.front().client_event_id);
}

// The queued note shows as a pending voice row while the upload is still running, not only when
// the send is over.
TEST_F(VoiceRecording, QueuedNoteShowsBeforeItsUploadEnds) {
    // Holds the sender until the test lets it go, also when the test ends early.
    auto upload = std::make_shared<CaptureGate>(0);
    // Owns nothing: its deleter calls release instead of freeing, and upload keeps the object
    // alive. Declared after upload, it is destroyed first, while the gate still exists.
    const std::unique_ptr<CaptureGate, void (*)(CaptureGate*)> let_go(upload.get(), [](CaptureGate* g) { g->release(); });
    services.voice_note_sender = [upload](const backend::MessageSendJob&) -> backend::OperationResult<bool> {
        upload->before_read(0);
        return true;
    };
    speak(1200);
    auto b = make_backend();
    const auto voice_row = [&] {
        for (int i = 0; i < b->getMessage_count(); ++i)
            if (b->message_is_voice(i)) return i;
        return -1;
    };
    ASSERT_EQ(voice_row(), -1);
    b->start_voice_recording();
    ASSERT_TRUE(gate().wait_reached());
    b->finish_voice_recording();
    // The capture has to end first: the sender is called only once the note is recorded and
    // queued.
    gate().release();
    ASSERT_TRUE(upload->wait_reached());
    ASSERT_TRUE(process_events_until([&] { return voice_row() >= 0; }, 10000)) << "the queued note is not shown";
    EXPECT_TRUE(b->message_is_pending(voice_row()));
    EXPECT_TRUE(b->getRecording()) << "the send is still running";
    upload->release();
    ASSERT_TRUE(wait_done(*b));
    EXPECT_EQ(b->getStatus(), u"Голосовое доставлено в облако · 1.2 с");
    EXPECT_GE(voice_row(), 0);
}

TEST_F(VoiceRecording, CancelOrTooShort) {
    struct Case {
        std::uint64_t cancel_at;  // samples, i.e. milliseconds
        bool cancel;
        const char16_t* text;
    };
    const std::vector<Case> cases{
        {500, true, u"Голосовое слишком короткое"},  // the recorder's own check answers first
        {1500, true, u"Запись отменена"},
        {1, false, u"Голосовое слишком короткое"},   // released at once
        {950, false, u"Голосовое слишком короткое"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancel_at);
        CaptureGate local(c.cancel_at);
        FakeCapture capture;
        capture.format = {2, 1000};
        capture.samples.assign(20000, 0.5f);
        // Two samples are one stereo frame, so the case with 1 stops after a single frame. The
        // others read up to 100 frames at a time.
        capture.max_read = c.cancel_at < 100 ? 2 : 200;
        // The capture counts samples of both channels while cancel_at counts frames: 1000 samples
        // delivered are frame 500, or 500 ms.
        capture.before_read = [&local](std::uint64_t delivered) { local.before_read(delivered / 2); };  // frames
        mic->set_capture(capture);
        auto b = make_backend();
        b->start_voice_recording();
        ASSERT_TRUE(local.wait_reached());
        if (c.cancel) {
            b->cancel_voice_recording();
            // Cancel sets this text at once, but the recorder's answer may replace it: after 500
            // ms the final text is that the note is too short.
            EXPECT_EQ(b->getStatus(), u"Запись отменена");
        } else {
            b->finish_voice_recording();
        }
        local.release();
        ASSERT_TRUE(wait_done(*b));
        EXPECT_EQ(b->getStatus(), QString::fromUtf16(c.text));
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(staged_files(), 0u);
}

TEST_F(VoiceRecording, MicrophoneFailures) {
    struct Case {
        FakeInputFault fault;
        const char16_t* text;
    };
    for (const Case& c : {Case{FakeInputFault::no_input, u"Микрофон не найден"},
                          Case{FakeInputFault::no_format, u"Не удалось получить конфигурацию микрофона"},
                          Case{FakeInputFault::open_fails, u"Не удалось открыть микрофон"}}) {
        mic->set_input_fault(c.fault);
        auto b = make_backend();
        b->start_voice_recording();
        ASSERT_TRUE(wait_done(*b));
        EXPECT_EQ(b->getStatus(), QString::fromUtf16(c.text));
        EXPECT_FALSE(b->state().media.voice_recording_flags);
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(VoiceRecording, QueueFailureRemovesTheStagedFile) {
    // The trigger fails inserts into this one table, so the other store steps still work and the
    // error comes from queueing.
    raw_sql(db_path(), "CREATE TRIGGER no_uploads BEFORE INSERT ON pending_upload_messages "
                       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    speak(1200);
    auto b = make_backend();
    b->start_voice_recording();
    ASSERT_TRUE(gate().wait_reached());
    b->finish_voice_recording();
    gate().release();
    ASSERT_TRUE(wait_done(*b));
    EXPECT_TRUE(b->getStatus().startsWith(u"Локальная очередь: ")) << b->getStatus().toStdString();
    EXPECT_EQ(staged_files(), 0u);
}

// Here the note was queued before the failure, so its row and staged file stay. When queueing
// itself fails, as in the test above, the file goes too.
TEST_F(VoiceRecording, SenderFailureKeepsTheNoteQueued) {
    services.voice_note_sender = [](const backend::MessageSendJob&) -> backend::OperationResult<bool> {
        return tl::unexpected(std::string("Не удалось запустить E2EE"));
    };
    speak(1200);
    auto b = make_backend();
    b->start_voice_recording();
    ASSERT_TRUE(gate().wait_reached());
    b->finish_voice_recording();
    gate().release();
    ASSERT_TRUE(wait_done(*b));
    EXPECT_EQ(b->getStatus(), u"Не удалось запустить E2EE");
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(staged_files(), 1u);
}

TEST_F(VoiceRecording, SizeLimitEndsAndSendsTheNoteAsAReleaseWould) {
    bool sent = false;
    services.voice_note_sender = [&](const backend::MessageSendJob&) -> backend::OperationResult<bool> {
        sent = true;
        return true;
    };
    FakeCapture capture;
    capture.format = {1, 48000};
    capture.samples = {0.1f, -0.1f};
    capture.repeat = true;
    capture.max_read = 4800;
    mic->set_capture(capture);
    auto b = make_backend();
    QStringList statuses;
    // The progress text is replaced by the final one before wait_done returns, so the texts are
    // collected as they change.
    QObject::connect(b.get(), &ChatBackend::statusChanged, [&] { statuses << b->getStatus(); });
    b->start_voice_recording();  // and nobody lets go
    ASSERT_TRUE(wait_done(*b));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(statuses.contains(u"Шифруем и отправляем голосовое…"));
    EXPECT_EQ(b->getStatus(), u"Голосовое доставлено в облако · 262.1 с");
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().duration_ms, 262143u);
    EXPECT_EQ(std::filesystem::file_size(rows.front().staged_path), 25165824u);
    // A release after the fact changes nothing more.
    b->finish_voice_recording();
    EXPECT_EQ(b->getStatus(), u"Голосовое доставлено в облако · 262.1 с");
}

// A person who starts speaking as they press: what they say from the press on is in the note
// from its first 100 ms. A syllable-long burst is said into the microphone at the press, and a
// click a second later tells where in the note the press falls, also where the note began too
// late to hold the burst.
TEST_F(VoiceRecording, HoldsTheSoundFromThePress) {
    PulseDaemonOptions sound;
    sound.source_frequency = 0;
    sound.live_speech = true;  // what nobody records is gone, as from a microphone
    QUORALIN_START_PULSE(daemon, sound);
    const std::uint32_t rate = sound.source_rate;
    audio::PulseOptions pulse;
    pulse.server = daemon.server();
    services.audio = audio::make_pulse_backend(pulse);
    // Drops the fixture's stepping clock; this recording runs in real time.
    services.voice_recorder_options = {};
    auto b = make_backend();

    const auto said = bursts(rate, 1010, {{0, 150}, {1000, 10}});
    daemon.say(said);
    b->start_voice_recording();
    ASSERT_TRUE(b->getRecording()) << b->getStatus().toStdString();
    // The condition is never true, so this runs events for the full 1800 ms, enough for the 1010
    // ms of sound and some delay.
    process_events_until([] { return false; }, 1800);
    b->finish_voice_recording();
    ASSERT_TRUE(wait_done(*b));
    const auto rows = queued();
    ASSERT_EQ(rows.size(), 1u) << b->getStatus().toStdString();
    std::ifstream file(rows.front().staged_path, std::ios::binary);
    const std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(file)), {});
    const auto note = audio::read_wav(wav);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->rate, rate);
    const auto onsets = loud_onsets_ms(note->samples, rate);
    ASSERT_FALSE(onsets.empty()) << "nothing said is in the note";
    // The last onset is the click, said 1000 ms after the press. If it lies at 960 ms in the note,
    // press_at is -40: the note began 40 ms late, within the 100 ms allowed. The click works as
    // the mark even if the burst is missing.
    const double press_at = onsets.back() - 1000.0;
    std::printf("[ capture  ] the note starts %.0f ms after the press\n", -press_at);
    EXPECT_GE(press_at, -100.0) << "the note starts " << -press_at << " ms after the press";
    ASSERT_EQ(onsets.size(), 2u) << "the burst said at the press is not in the note";
    EXPECT_LE(onsets.front(), 100.0);
}

}  // namespace
