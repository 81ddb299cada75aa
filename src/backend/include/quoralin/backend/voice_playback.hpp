#pragma once
// Preparing a voice note for the window's player: the decrypted WAV is kept in the media cache
// beside the database, so only the first play of a note downloads it.
#include <QString>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/media_files.hpp"
#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

struct BackendServices;

struct PlayVoiceJob {
    client_core::store::ClientStore store;
    std::string access_token;
    client_core::store::Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    client_core::store::Uuid conversation_id;
    client_core::store::Uuid client_event_id;
    std::string raw_body;  // the message's voice-note content record
    std::shared_ptr<const BackendServices> services;
};

// Downloads and decrypts the note: the plaintext WAV, or the user text of the failure.
using PlayVoiceTask = std::function<OperationResult<std::vector<std::uint8_t>>(const PlayVoiceJob& job)>;
// The built-in task (BackendServices::play_voice_task by default).
OperationResult<std::vector<std::uint8_t>> builtin_play_voice_task(const PlayVoiceJob& job);

// The cache folder is media_cache_dir (media_files.hpp).
std::filesystem::path voice_cache_file(const std::filesystem::path& cache_dir, const client_core::store::Uuid& id);

// The note's decrypted file in the media cache, downloaded first when it is missing.
OperationResult<std::filesystem::path> cached_voice_file(const PlayVoiceJob& job);

// The worker's body: the file URL of the cached note, downloading it first when it is missing.
OperationResult<QString> prepare_voice_file(const PlayVoiceJob& job);

void apply_play_voice_result(ChatBackend& backend, const OperationResult<QString>& result);
void spawn_play_voice_worker(ChatBackend& backend, PlayVoiceJob job);

}  // namespace quoralin::backend
