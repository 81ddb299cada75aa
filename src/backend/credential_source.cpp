/*
 * Makes credential stores, either through a process-wide factory that can be replaced or, when
 * none is set, as a secret-service store tied to the data folder. Nothing is cached: each call
 * builds or asks for a store anew, so a new factory takes effect from the next call.
 */
#include "quoralin/backend/credential_source.hpp"

#include <mutex>
#include <string>

#include "quoralin/platform/data_folder.hpp"

namespace quoralin::backend {
namespace {

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}

CredentialStoreFactory& installed_factory() {
    static CredentialStoreFactory factory;
    return factory;
}

}  // namespace

void set_credential_store_factory(CredentialStoreFactory factory) {
    std::lock_guard lock(factory_mutex());
    installed_factory() = std::move(factory);
}

std::shared_ptr<platform::CredentialStore> make_credential_store() {
    CredentialStoreFactory factory;
    {
        // Only the copy is made under the lock; the factory runs after it is released, so it may
        // itself call set_credential_store_factory without a deadlock.
        std::lock_guard lock(factory_mutex());
        factory = installed_factory();
    }
    if (factory) return factory();
    // Entries belong to this data folder, so clients with their own folders never share a session.
    const auto folder = platform::data_folder_path();
    return platform::make_secret_service_store(std::string(platform::default_credential_service()),
                                               folder ? folder->lexically_normal().string() : std::string());
}

}  // namespace quoralin::backend
