#pragma once
// The media room's operations behind ChatBackend's invokables, one per invokable and of the
// same name. Each works on the object's state on the GUI thread.
#include <QString>

class ChatBackend;

namespace quoralin::backend {

// Attachments, media viewer, voice notes and sounds.
void send_attachment(ChatBackend& backend, const QString& local_path);
void save_attachment(ChatBackend& backend, int index, const QString& destination_path);
void open_attachment(ChatBackend& backend, int index);
void close_attachment_viewer(ChatBackend& backend);
void toggle_voice_recording(ChatBackend& backend);
void start_voice_recording(ChatBackend& backend);
void finish_voice_recording(ChatBackend& backend);
void cancel_voice_recording(ChatBackend& backend);
void play_ui_sound(const ChatBackend& backend, const QString& kind);
void play_voice(ChatBackend& backend, int index);
void transcribe_voice(ChatBackend& backend, int index);

}  // namespace quoralin::backend
