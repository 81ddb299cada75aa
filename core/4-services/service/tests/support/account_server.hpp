#pragma once
// The real local account server in-process on a free loopback port, with its own data folder
// and CA, for the service operations' integration tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quoralin/service/target.hpp>

namespace quoralin::testing {

struct AccountServerOptions {
    // The STUN servers GET /v1/calls/ice-config names; none by default.
    std::vector<std::string> stun_urls;
};

class AccountServer {
public:
    AccountServer();
    explicit AccountServer(const AccountServerOptions& options);
    ~AccountServer();

    std::string origin() const;
    // origin() with a client that trusts this server's CA.
    client_core::ServiceTarget target() const;
    std::string invite();
    // Scripts the next answers of one route, e.g. {"route":"GET /health","status":500,"count":1}.
    void fault(const nlohmann::json& script);
    // How many requests of one route key ("POST /v2/device-links") the server has seen.
    std::int64_t requests(const std::string& route) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    struct Impl;
    std::filesystem::path dir_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quoralin::testing
