/*
 * Runs a real server inside the test process on a folder of its own and deletes that folder
 * afterwards. The constructor makes the folder, fills the config and starts the server. The port
 * is then read back from the running server, so origin(), target() and the calls built on them
 * need a started one. fault() and requests() reach it over HTTPS with its own CA, while invite()
 * opens the server's database file directly.
 */
#include "account_server.hpp"

#include <random>
#include <stdexcept>

#include "context.hpp"
#include "db.hpp"
#include "server.hpp"

namespace quoralin::testing {

struct AccountServer::Impl {
    std::unique_ptr<server::Server> server;
};

namespace {
std::filesystem::path fresh_dir() {
    // Seeded once per process, so names differ between calls and between test processes.
    // create_directories also accepts a folder that exists, so keeping servers apart rests on this
    // number alone.
    static std::mt19937_64 rng(std::random_device{}());
    auto dir = std::filesystem::temp_directory_path() / ("quoralin-svc-server-" + std::to_string(rng()));
    std::filesystem::create_directories(dir);
    return dir;
}
}  // namespace

AccountServer::AccountServer() : AccountServer(AccountServerOptions{}) {}

AccountServer::AccountServer(const AccountServerOptions& options) : dir_(fresh_dir()), impl_(std::make_unique<Impl>()) {
    server::Config config;
    config.ice.stun_urls = options.stun_urls;
    config.data_dir = dir_;
    // Port 0 has the system pick a free port, so servers can run side by side.
    config.port = 0;
    config.test_control = true;
    config.threads = 3;
    impl_->server = std::make_unique<server::Server>(config);
    impl_->server->start();
}

AccountServer::~AccountServer() {
    // The server must be gone before its files are deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    impl_->server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string AccountServer::origin() const { return "https://localhost:" + std::to_string(impl_->server->port()); }

client_core::ServiceTarget AccountServer::target() const {
    client_core::ServiceTarget t{origin(), {}};
    t.base.ca_file = (dir_ / "ca.pem").string();
    return t;
}

std::string AccountServer::invite() {
    server::Db db(dir_ / "server.sqlite3");
    return server::issue_invite(db);
}

void AccountServer::fault(const nlohmann::json& script) {
    auto http = client_core::net::HttpClient::build(target().base);
    if (!http) throw std::runtime_error(http.error().message);
    client_core::net::Request r{"POST", origin() + "/test/faults"};
    r.json(script.dump());
    auto answer = http->send(r);
    if (!answer || answer->status != 200) throw std::runtime_error("fault script refused");
}

std::int64_t AccountServer::requests(const std::string& route) const {
    auto http = client_core::net::HttpClient::build(target().base);
    if (!http) throw std::runtime_error(http.error().message);
    auto answer = http->send(client_core::net::Request{"GET", origin() + "/test/requests"});
    if (!answer || answer->status != 200) throw std::runtime_error("request counts refused");
    const auto counts = nlohmann::json::parse(answer->body);
    // A route absent from the answer counts as 0 instead of throwing.
    return counts.value(route, std::int64_t{0});
}

}  // namespace quoralin::testing
