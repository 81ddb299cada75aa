#pragma once
// The sync thread's side of the backend: its work order, the runner that drives the loop, and
// the GUI-thread closures through which the loop reports.
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/sync/sync_loop.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/gui_queue.hpp"

class ChatBackend;

namespace quoralin::backend {

struct BackendServices;

struct SyncJob {
    std::string access_token;
    client_core::store::ClientStore store;
    client_core::store::Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_key{};
    std::shared_ptr<std::atomic<bool>> app_visible;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<client_core::SyncControl> control;
    GuiQueue queue;
    std::shared_ptr<const BackendServices> services;
};

// Runs the sync loop with the job until it ends, on the sync thread (BackendServices::sync_runner).
using SyncLoopRunner = std::function<void(SyncJob&)>;
// The built-in runner: the service's loop, its reports posted to the GUI thread.
void run_service_sync_loop(SyncJob& job);

// GUI-thread closures of the loop's reports.
void apply_sync_progress(ChatBackend& backend, const QString& text, bool online);
void apply_sync_stopped(ChatBackend& backend, const QString& text);
// The server refused the device's session (revoked, or its refresh no longer valid): the
// person is told, and queued sends show why they wait.
void apply_session_revoked(ChatBackend& backend);
void restart_sync_with_token(ChatBackend& backend, const QString& token);
void apply_device_trust_unavailable(ChatBackend& backend);
// The account's devices as the loop fetched them: the window's list, and what is the account's own.
void apply_account_devices_fetched(ChatBackend& backend, const std::vector<records::AccountDevice>& devices);
void apply_e2ee_init_failed(ChatBackend& backend);
void apply_e2ee_ready(ChatBackend& backend);
// Posted by the sync thread when its loop has ended, however it ended. `run` names the thread:
// a restart may already have started the next one, whose mark must stay.
void apply_sync_ended(ChatBackend& backend, std::uint64_t run);

}  // namespace quoralin::backend
