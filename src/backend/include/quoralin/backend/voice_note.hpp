#pragma once
// The voice-note worker: records from the default input until the keep-recording flag falls,
// makes the note durable in the offline queue, then tries to send it at once.
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <quoralin/audio/voice_recorder.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/voice_flags.hpp"
#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

struct BackendServices;

struct VoiceNoteJob {
    VoiceRecordingFlags flags;
    client_core::store::ClientStore store;
    client_core::store::Uuid conversation_id;
    std::string access_token;
    client_core::store::Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    std::shared_ptr<const BackendServices> services;
};

struct VoiceNoteOutcome {
    std::uint32_t duration_ms = 0;
    bool delivered = false;  // the note's own outbox row was sent
};

// Writes the WAV into the offline-queue folder as <id>.<label>, flushed to disk.
OperationResult<std::filesystem::path> stage_voice_note(const client_core::store::ClientStore& store,
                                                        const client_core::store::Uuid& client_event_id,
                                                        std::span<const std::uint8_t> wav, std::string_view label);

// Uploads the queued note and flushes the outbox; answers whether the note's own row was sent.
using VoiceNoteSender = std::function<OperationResult<bool>(const MessageSendJob& job)>;
// The built-in sender (BackendServices::voice_note_sender by default).
OperationResult<bool> builtin_send_voice_note(const MessageSendJob& job);

// The status text of a finished recording.
QString voice_note_status(const OperationResult<VoiceNoteOutcome>& outcome);
// Lowers `recording`, releases the flags, shows the outcome and reloads.
void apply_voice_note_result(ChatBackend& backend, const OperationResult<VoiceNoteOutcome>& outcome);
// The status a release sets; also what a recording that ended by itself shows.
void apply_voice_capture_ended(ChatBackend& backend, const std::shared_ptr<std::atomic<bool>>& active);

// Starts the recording thread; detached, and the process ends when it cannot be made.
void spawn_voice_note_worker(ChatBackend& backend, VoiceNoteJob job);

}  // namespace quoralin::backend
