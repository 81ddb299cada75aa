#pragma once
// A client store in a throw-away data folder, and backend services over that folder with the
// backend's secrets kept in memory: the set-up the benchmarks that drive a real backend share.
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/client_store.hpp>

#include "bench_support.hpp"
#include "quoralin/backend/backend_services.hpp"

namespace quoralin::bench {

inline client_core::store::ClientStore open_backend_store(const QTemporaryDir& dir) {
    ::setenv("LOCALAPPDATA", dir.path().toLocal8Bit().constData(), 1);
    const std::string folder = dir.path().toStdString() + "/Quoralin";
    std::filesystem::create_directories(folder);
    auto db = client_core::store::open_local_store(folder + "/client.sqlite3");
    must(db, "open the store");
    return std::move(*db);
}

// The services of a backend over the store open_backend_store() made in `dir`.
inline backend::BackendServices backend_services(const QTemporaryDir& dir) {
    backend::BackendServices services;
    services.data_folder = std::filesystem::path(dir.path().toStdString()) / "Quoralin";
    services.credential_stores = [credentials = std::make_shared<platform::MemoryCredentialStore>()](const auto&) {
        return credentials;
    };
    return services;
}

}  // namespace quoralin::bench
