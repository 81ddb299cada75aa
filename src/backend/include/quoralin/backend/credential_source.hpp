#pragma once
// Where the backend state gets its credential store: the desktop's Secret Service in the app,
// a replacement that tests install before any ChatBackend is built. Not reachable from QML.
#include <functional>
#include <memory>

#include <quoralin/platform/credential_store.hpp>

namespace quoralin::backend {

using CredentialStoreFactory = std::function<std::shared_ptr<platform::CredentialStore>()>;

// Applies to states built afterwards; an empty factory restores the Secret Service.
void set_credential_store_factory(CredentialStoreFactory factory);

std::shared_ptr<platform::CredentialStore> make_credential_store();

}  // namespace quoralin::backend
