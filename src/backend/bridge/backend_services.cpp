#include "quoralin/backend/backend_services.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include <quoralin/audio/pulse_audio.hpp>
#include <quoralin/platform/data_folder.hpp>
#include <quoralin/platform_secret/secret_service_store.hpp>

#include "quoralin/backend/desktop_notifier.hpp"
#include "quoralin/backend/model_reload.hpp"

namespace quoralin::backend {

std::optional<std::filesystem::path> BackendServices::data_folder_path() const {
    return data_folder ? data_folder : platform::data_folder_path();
}

Result<std::filesystem::path> BackendServices::ensure_data_folder() const {
    return data_folder ? platform::ensure_data_folder(*data_folder) : platform::ensure_data_folder();
}

client_core::ServiceTarget BackendServices::target() const {
    // Operation threads may still be inside TLS when the process exits; OpenSSL must not tear
    // itself down under them. Every worker takes its target here first, on the GUI thread.
    static const bool no_atexit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)no_atexit_cleanup;
    return service_target;
}

std::int64_t BackendServices::call_clock_ms() const { return std::max<std::int64_t>(call_clock(), 0); }

std::shared_ptr<platform::CredentialStore> BackendServices::make_credential_store() const {
    return credential_stores(data_folder_path());
}

std::int64_t BackendServices::system_clock_ms() { return now_epoch_ms(); }

std::shared_ptr<audio::AudioBackend> BackendServices::pulse_audio_backend() {
    // Warmed up once the window's first frame is shown (the app's start asks for it).
    static const auto* const pulse = new std::shared_ptr<audio::AudioBackend>([] {
        audio::PulseOptions options;
        options.warm_up_at_once = false;
        return audio::make_pulse_backend(options);
    }());
    return *pulse;
}

std::shared_ptr<platform::CredentialStore> BackendServices::secret_service_store(
    const std::optional<std::filesystem::path>& data_folder) {
    // Entries belong to this data folder, so clients with their own folders never share a session.
    return platform::make_secret_service_store(std::string(platform::default_credential_service()),
                                               data_folder ? data_folder->lexically_normal().string() : std::string());
}

void BackendServices::show_desktop_toast(const ToastLines& lines) { notify_desktop(lines.title, lines.body); }

}  // namespace quoralin::backend
