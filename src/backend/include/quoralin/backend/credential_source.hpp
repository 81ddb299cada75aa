#pragma once
// Where the backend state gets its credential store (BackendServices::credential_stores): the
// desktop's Secret Service in the app, scoped to the data folder; tests give their own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <quoralin/platform/credential_store.hpp>

namespace quoralin::backend {

// Given the backend's data folder (none when it cannot be formed).
using CredentialStoreFactory =
    std::function<std::shared_ptr<platform::CredentialStore>(const std::optional<std::filesystem::path>& data_folder)>;

}  // namespace quoralin::backend
