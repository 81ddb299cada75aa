#pragma once
// The window's voice-note player: the MediaPlayer properties the window reads (playbackState,
// position, duration, playbackRate and play/pause/stop/setPosition), over our own audio layer.
// Each play opens a fresh stream on the output that is the default then, and the sound server
// is free to move it. `failure` names why nothing can play ("" none, "no_output", "bad_file").
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

#include <quoralin/audio/voice_player.hpp>

class VoiceNotePlayer : public QObject {
    Q_OBJECT
    // The window's ChatBackend: its sound back-end plays the note (any other object: the
    // system's sound server).
    Q_PROPERTY(QObject* backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal playbackRate READ playbackRate WRITE setPlaybackRate NOTIFY playbackRateChanged)
    Q_PROPERTY(qreal volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(int playbackState READ playbackState NOTIFY playbackStateChanged)
    Q_PROPERTY(int position READ position NOTIFY positionChanged)
    Q_PROPERTY(int duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)

public:
    // As MediaPlayer numbers them.
    enum State { StoppedState = 0, PlayingState = 1, PausedState = 2 };
    Q_ENUM(State)

    explicit VoiceNotePlayer(QObject* parent = nullptr);
    ~VoiceNotePlayer() override;

    QObject* backend() const { return backend_; }
    void setBackend(QObject* backend);
    QString source() const { return source_; }
    void setSource(const QString& source);
    qreal playbackRate() const { return rate_; }
    void setPlaybackRate(qreal rate);
    qreal volume() const { return volume_; }
    void setVolume(qreal volume);
    int playbackState() const { return state_; }
    int position() const { return position_; }
    int duration() const { return duration_; }
    QString failure() const { return failure_; }

    Q_INVOKABLE void play();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void setPosition(int position);

signals:
    void backendChanged();
    void sourceChanged();
    void playbackRateChanged();
    void volumeChanged();
    void playbackStateChanged();
    void positionChanged();
    void durationChanged();
    void failureChanged();

private:
    void refresh();
    void setFailure(const QString& failure);

    QPointer<QObject> backend_;
    QString source_;
    qreal rate_ = 1.0;
    qreal volume_ = 1.0;
    int state_ = StoppedState;
    int position_ = 0;
    int duration_ = 0;
    QString failure_;
    QTimer ticks_;
    // Last, so its thread has ended before the members it calls back into go.
    std::unique_ptr<quoralin::audio::VoicePlayer> player_;
};
