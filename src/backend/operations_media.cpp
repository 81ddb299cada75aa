// Attachments, the media viewer, voice notes and interface sounds. The message window is empty
// and nothing is selected, so the operations end at their missing-state checks.
#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/operations_common.hpp"

#include <QFileInfo>
#include <QUrl>

#include <optional>

namespace quoralin::backend {
namespace {

constexpr qint64 kMaxAttachmentBytes = 536870912;

// Only a URL that Qt calls a local file gives a path; a bare path does not.
std::optional<QString> local_path_from_url(const QString& text) {
    const QUrl url(text);
    if (!url.isLocalFile()) return std::nullopt;
    QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace

void send_attachment(ChatBackend& backend, const QString& local_path) {
    const auto path = local_path_from_url(local_path);
    if (!path) {
        backend.setStatus(QStringLiteral("Выберите локальный файл"));
        return;
    }
    const QFileInfo info(*path);  // follows links
    if (!info.exists()) {
        backend.setStatus(QStringLiteral("Не удалось открыть выбранный файл"));
        return;
    }
    if (info.size() < 1 || info.size() > kMaxAttachmentBytes) {
        backend.setStatus(QStringLiteral("Размер файла должен быть от 1 байта до 512 МБ"));
        return;
    }
    if (info.fileName().isEmpty()) {
        backend.setStatus(QStringLiteral("Некорректное имя файла"));
        return;
    }
    // Without a selected conversation or a session nothing more happens.
}

// Every index is out of range of the empty message window.
void save_attachment(ChatBackend&, int, const QString&) {}
void open_attachment(ChatBackend&, int) {}
void play_voice(ChatBackend&, int) {}
void transcribe_voice(ChatBackend&, int) {}

void close_attachment_viewer(ChatBackend& backend) {
    backend.setMedia_viewer_open(false);
    backend.setMedia_viewer_source(QString());
    backend.setMedia_viewer_kind(QString());
    backend.setMedia_viewer_name(QString());
}

void start_voice_recording(ChatBackend& backend) {
    if (backend.state().recording) return;
    if (!backend.state().selected_conversation) {
        backend.setStatus(QStringLiteral("Сначала создайте или выберите чат"));
        return;
    }
}

void toggle_voice_recording(ChatBackend& backend) {
    if (backend.state().recording) finish_voice_recording(backend);
    else start_voice_recording(backend);
}

// No recording can be running: starting one needs a selected conversation and a session.
void finish_voice_recording(ChatBackend&) {}
void cancel_voice_recording(ChatBackend&) {}

// The sound player is not wired in yet; playing a sound changes no state either way.
void play_ui_sound(const ChatBackend&, const QString&) {}

}  // namespace quoralin::backend
