/*
 * Connects the media methods of ChatBackend to the free functions that do the work. Each method
 * hands bridge_call its own name and a lambda, and the lambda calls the free function of the same
 * name with this object and the unchanged arguments. No state is kept and no argument is checked
 * here.
 */
#include "media/media_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

void ChatBackend::send_attachment(const QString& local_path) {
    // The full qualification is needed: inside the class a bare send_attachment would find this
    // member first and hide the free function. The lambda holds the path by reference, so it must
    // not outlive this call.
    return bridge_call("ChatBackend::send_attachment", [&] { return quoralin::backend::send_attachment(*this, local_path); });
}

void ChatBackend::save_attachment(int index, const QString& destination_path) {
    return bridge_call("ChatBackend::save_attachment", [&] { return quoralin::backend::save_attachment(*this, index, destination_path); });
}

void ChatBackend::open_attachment(int index) {
    return bridge_call("ChatBackend::open_attachment", [&] { return quoralin::backend::open_attachment(*this, index); });
}

void ChatBackend::close_attachment_viewer() {
    return bridge_call("ChatBackend::close_attachment_viewer", [&] { return quoralin::backend::close_attachment_viewer(*this); });
}

void ChatBackend::toggle_voice_recording() {
    return bridge_call("ChatBackend::toggle_voice_recording", [&] { return quoralin::backend::toggle_voice_recording(*this); });
}

void ChatBackend::start_voice_recording() {
    return bridge_call("ChatBackend::start_voice_recording", [&] { return quoralin::backend::start_voice_recording(*this); });
}

void ChatBackend::finish_voice_recording() {
    return bridge_call("ChatBackend::finish_voice_recording", [&] { return quoralin::backend::finish_voice_recording(*this); });
}

void ChatBackend::cancel_voice_recording() {
    return bridge_call("ChatBackend::cancel_voice_recording", [&] { return quoralin::backend::cancel_voice_recording(*this); });
}

void ChatBackend::play_ui_sound(const QString& kind) const {
    // This method is const, so the free function receives a const ChatBackend, unlike its
    // neighbours.
    return bridge_call("ChatBackend::play_ui_sound", [&] { return quoralin::backend::play_ui_sound(*this, kind); });
}

void ChatBackend::play_voice(int index) {
    return bridge_call("ChatBackend::play_voice", [&] { return quoralin::backend::play_voice(*this, index); });
}

void ChatBackend::transcribe_voice(int index) {
    return bridge_call("ChatBackend::transcribe_voice", [&] { return quoralin::backend::transcribe_voice(*this, index); });
}
