#pragma once
// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret.
#include <memory>
#include <string>

#include <quoralin/platform/credential_store.hpp>

namespace quoralin::platform::inline platform_secret {

// A non-empty scope (the client passes its data folder) keeps the entries apart from those of
// other scopes.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string service, std::string scope = {});

}  // namespace quoralin::platform::inline platform_secret
