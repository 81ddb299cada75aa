#pragma once
// A client store in a throw-away data folder, with the backend's secrets kept in memory: the
// set-up the benchmarks that drive a real backend share.
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/client_store.hpp>

#include "bench_support.hpp"
#include "quoralin/backend/credential_source.hpp"

namespace quoralin::bench {

inline client_core::store::ClientStore open_backend_store(const QTemporaryDir& dir) {
    ::setenv("LOCALAPPDATA", dir.path().toLocal8Bit().constData(), 1);
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    backend::set_credential_store_factory([credentials] { return credentials; });
    const std::string folder = dir.path().toStdString() + "/Quoralin";
    std::filesystem::create_directories(folder);
    auto db = client_core::store::open_local_store(folder + "/client.sqlite3");
    must(db, "open the store");
    return std::move(*db);
}

}  // namespace quoralin::bench
