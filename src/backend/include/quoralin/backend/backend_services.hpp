#pragma once
// Everything a backend reaches outside its own state: the clock its calls are judged on, the
// sound devices, the consent prompt, the credential store, the desktop toasts, the server, the
// operation runtimes, the sync loop, the worker steps of calls, messages and voice notes, and
// the uploads and outbox flushes in flight. Each ChatBackend owns one, given at construction. A default-built one
// holds the real parts; tests replace the fields they fake and keep the rest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <quoralin/audio/audio_device.hpp>
#include <quoralin/audio/voice_recorder.hpp>
#include <quoralin/platform/consent_gate.hpp>
#include <quoralin/platform_polkit/polkit_consent_gate.hpp>
#include <quoralin/service/target.hpp>
#include <quoralin/transfer/in_flight.hpp>

#include "quoralin/backend/call_tasks.hpp"
#include "quoralin/backend/credential_source.hpp"
#include "quoralin/backend/desktop_toast.hpp"
#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/sync_control.hpp"
#include "quoralin/backend/voice_note.hpp"
#include "quoralin/backend/voice_playback.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {

struct BackendServices {
    // The parts the application runs with; the same as a default-built structure.
    static BackendServices real() { return {}; }

    // Wall-clock milliseconds since the epoch on which call invitations are made and judged.
    std::function<std::int64_t()> call_clock = system_clock_ms;
    // Records voice notes, carries calls and plays the interface sounds.
    std::shared_ptr<audio::AudioBackend> audio = pulse_audio_backend();
    // Asked before a device is linked or deactivated.
    std::shared_ptr<platform::UserConsentGate> consent_gate = platform::make_polkit_consent_gate();
    // Given the data folder: the store of the session token and the E2EE pickle key.
    CredentialStoreFactory credential_stores = secret_service_store;
    // Shows a toast while the window is hidden.
    ToastSink toast_sink = show_desktop_toast;
    // Where every operation thread and the sync loop send their requests.
    client_core::ServiceTarget service_target = client_core::default_target();
    // The runtime of each operation thread.
    WorkerRuntimeBuilder worker_runtime = make_worker_runtime;
    // Drives the sync loop on the sync thread.
    SyncLoopRunner sync_runner = run_service_sync_loop;
    CallSteps call_steps{deliver_call_event, run_platform_call_session};
    OutgoingSteps outgoing_steps{builtin_prepare, builtin_flush};
    VoiceNoteSender voice_note_sender = builtin_send_voice_note;
    audio::RecorderOptions voice_recorder_options;
    PlayVoiceTask play_voice_task = builtin_play_voice_task;
    // Where the database, the caches and the credentials' scope live; empty: the platform's
    // per-user folder, read when it is needed.
    std::optional<std::filesystem::path> data_folder;
    // The rows this backend's upload passes (the sync loop's and the send operations') are
    // uploading. A ChatBackend puts a registry of its own here, so no two backends share one.
    std::shared_ptr<client_core::InFlightUploads> uploads_in_flight = std::make_shared<client_core::InFlightUploads>();
    // The outbox flushes this backend runs (the sync loop's passes and the operations' flushes);
    // a ChatBackend puts one of its own here too.
    std::shared_ptr<OutboxFlushes> outbox_flushes = std::make_shared<OutboxFlushes>();

    // `data_folder`, else the platform's (none when it cannot be formed).
    std::optional<std::filesystem::path> data_folder_path() const;
    // Forms the data folder, creates it and keeps it private.
    Result<std::filesystem::path> ensure_data_folder() const;
    // A copy of the target, safe to take on any thread.
    client_core::ServiceTarget target() const;
    // The clock's reading, 0 before the epoch.
    std::int64_t call_clock_ms() const;
    std::shared_ptr<platform::CredentialStore> make_credential_store() const;

    static std::int64_t system_clock_ms();
    // Never destroyed: a sound thread still running at exit asks for it.
    static std::shared_ptr<audio::AudioBackend> pulse_audio_backend();
    static std::shared_ptr<platform::CredentialStore> secret_service_store(
        const std::optional<std::filesystem::path>& data_folder);
    static void show_desktop_toast(const ToastLines& lines);
};

}  // namespace quoralin::backend
