#include "quoralin/backend/service_target.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace quoralin::backend {
namespace {

std::mutex& target_mutex() {
    static std::mutex m;
    return m;
}

std::optional<service::ServiceTarget>& override_target() {
    static std::optional<service::ServiceTarget> target;
    return target;
}

}  // namespace

service::ServiceTarget backend_service_target() {
    // Operation threads may still be inside TLS when the process exits; OpenSSL must not tear
    // itself down under them. Every worker takes its target here first, on the GUI thread.
    static const bool no_atexit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)no_atexit_cleanup;
    std::lock_guard lock(target_mutex());
    if (override_target()) return *override_target();
    return service::default_target();
}

void set_backend_service_target(std::optional<service::ServiceTarget> target) {
    std::lock_guard lock(target_mutex());
    override_target() = std::move(target);
}

}  // namespace quoralin::backend
