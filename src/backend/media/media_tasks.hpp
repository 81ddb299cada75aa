#pragma once
// The tasks of the attachment and voice-note operations, run on their operation threads: the
// send tasks (one upload pass and one outbox flush), and the open and save tasks (download,
// check, decrypt, write). Each answers a value or the Russian status text of its failure.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {

struct BackendServices;

struct MediaJob {
    client_core::store::ClientStore store;
    std::string access_token;
    client_core::store::Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    client_core::store::Uuid conversation_id;
    client_core::store::Uuid client_event_id;  // the message this operation is about
    std::int64_t now_ms = 0;                   // the time the invokable was called
    std::string raw_body;                      // open and save: the message's content record
    std::shared_ptr<const BackendServices> services;
};

// Upload pass (limit 8) and one flush. Delivered means this message's own outbox row is sent,
// whatever else the flush sent. Fails only when the general client cannot be built:
// "E2EE: " and the reason for a file.
OperationResult<bool> send_attachment_task(const MediaJob& job);
// The same for a voice note; its failure text is "Не удалось запустить E2EE".
OperationResult<bool> send_voice_note_task(const MediaJob& job);

// Streams the attachment into `destination` chunk by chunk; nothing stays there on failure.
OperationResult<void> open_attachment_task(const MediaJob& job, const std::filesystem::path& destination);
// Downloads the whole attachment and writes it to `destination`.
OperationResult<void> save_attachment_task(const MediaJob& job, const std::filesystem::path& destination);

// Downloads and decrypts a voice note (`raw_body` its content record): the WAV bytes, or
// "Не удалось запустить E2EE" / "Не удалось расшифровать голосовое: " and the reason.
OperationResult<std::vector<std::uint8_t>> play_voice_note_task(const MediaJob& job);

}  // namespace quoralin::backend
