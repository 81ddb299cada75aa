/*
 * Wraps an audio::VoicePlayer as a Qt object. Setters and transport calls pass their request to
 * the player, and refresh() then reads one status from it and emits signals for what changed.
 * While a note plays, a timer repeats refresh(); the player's callback queues the same call to
 * this object's thread. Position, duration, state and failure are therefore updated along one
 * path.
 */
#include "quoralin/backend/voice_note_player.hpp"

#include <QFile>
#include <QUrl>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"

namespace audio = quoralin::audio;

namespace {

// How often the place in the note is read while it plays: smooth enough for the waveform.
constexpr int kTickMs = 50;

// No failure gives a null string; a value other than bad_wav is reported as "no_output".
QString failure_name(const std::optional<audio::PlayFailure>& failure) {
    if (!failure) return {};
    return *failure == audio::PlayFailure::bad_wav ? QStringLiteral("bad_file") : QStringLiteral("no_output");
}

}  // namespace

VoiceNotePlayer::VoiceNotePlayer(QObject* parent) : QObject(parent) {
    // At 50 ms this is about twenty reads a second. The timer is not started here: refresh()
    // starts and stops it with the playback state.
    ticks_.setInterval(kTickMs);
    connect(&ticks_, &QTimer::timeout, this, &VoiceNotePlayer::refresh);
    // The player's own thread only asks the GUI thread to look again.
    player_ = std::make_unique<audio::VoicePlayer>([this] { QMetaObject::invokeMethod(this, &VoiceNotePlayer::refresh, Qt::QueuedConnection); });
}

VoiceNotePlayer::~VoiceNotePlayer() = default;

void VoiceNotePlayer::setBackend(QObject* backend) {
    if (backend_ == backend) return;
    backend_ = backend;
    emit backendChanged();
}

void VoiceNotePlayer::setSource(const QString& source) {
    // Setting the same URL again returns here, so the file is not read again even if its contents
    // have changed.
    if (source_ == source) return;
    source_ = source;
    // The file is taken before the change is told, so whoever starts the note on it plays it.
    if (source.isEmpty()) {
        player_->stop();
    } else {
        QFile file(QUrl(source).toLocalFile());
        QByteArray bytes;
        // If the file cannot be opened, `bytes` stays empty and load still gets the empty span.
        // Its result is dropped because refresh() below reads the player's failure.
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
        (void)player_->load(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                      static_cast<std::size_t>(bytes.size())));
    }
    // Comes before the signal so that a handler of sourceChanged already sees the values of the
    // new note.
    refresh();
    emit sourceChanged();
}

void VoiceNotePlayer::setPlaybackRate(qreal rate) {
    if (qFuzzyCompare(rate_, rate)) return;
    rate_ = rate;
    player_->set_speed(rate);
    emit playbackRateChanged();
}

void VoiceNotePlayer::setVolume(qreal volume) {
    // The comparison is relative: 0 against 0 counts as equal, while 0 against even a tiny volume
    // counts as a change.
    if (qFuzzyCompare(volume_, volume)) return;
    volume_ = volume;
    player_->set_volume(volume);
    emit volumeChanged();
}

void VoiceNotePlayer::play() {
    std::shared_ptr<audio::AudioBackend> device;
    // The cast gives null for a missing backend or one of another type. That case, like a
    // ChatBackend without an audio service, falls through to PulseAudio below.
    if (auto* chat = qobject_cast<ChatBackend*>(backend_.data())) device = chat->services().audio;
    if (!device) device = quoralin::backend::BackendServices::pulse_audio_backend();
    player_->play(std::move(device));
    refresh();
}

void VoiceNotePlayer::pause() {
    player_->pause();
    refresh();
}

void VoiceNotePlayer::stop() {
    player_->stop();
    refresh();
}

// Takes milliseconds. The refresh publishes the new place at once, which matters when paused, as
// the timer is stopped then.
void VoiceNotePlayer::setPosition(int position) {
    player_->seek(std::chrono::milliseconds(position));
    refresh();
}

void VoiceNotePlayer::setFailure(const QString& failure) {
    if (failure_ == failure) return;
    failure_ = failure;
    emit failureChanged();
}

void VoiceNotePlayer::refresh() {
    const audio::VoiceStatus s = player_->status();
    const int state = s.state == audio::VoiceState::playing  ? PlayingState
                      : s.state == audio::VoiceState::paused ? PausedState
                                                             : StoppedState;
    const int duration = static_cast<int>(s.duration.count());
    const int position = static_cast<int>(s.position.count());
    // Starting a running QTimer restarts its interval, so a refresh caused by a seek puts the next
    // tick a full 50 ms later.
    if (state == PlayingState) ticks_.start();
    else ticks_.stop();
    setFailure(failure_name(s.failure));
    if (duration_ != duration) {
        duration_ = duration;
        emit durationChanged();
    }
    if (position_ != position) {
        position_ = position;
        emit positionChanged();
    }
    // Told last, so a handler of the state change reads failure, duration and position that are
    // already up to date.
    if (state_ != state) {
        state_ = state;
        emit playbackStateChanged();
    }
}
