#pragma once
// An in-memory account server behind the transport interface: it keeps one account's chain and
// device labels and answers the trust endpoints the way the real one does. Tests bend answers
// through `tamper`.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quoralin/multi_device/session.hpp"
#include "support.hpp"

namespace quoralin::multi_device::test {

class FakeAccountServer : public HttpTransport {
public:
    static constexpr const char* kOrigin = "https://accounts.example";
    static constexpr const char* kToken = "secret-access-token";

    FakeAccountServer(Uuid account, Uuid me) : account_(account), me_(me) {}

    Result<net::Response> send(net::Request request) override;

    // Server-side state, changed by tests between refreshes.
    std::vector<SignedTransition> chain;
    std::map<Uuid, std::string> names;
    // Runs on every answer before it is returned: path without query, and the response.
    std::function<void(const std::string& path, net::Response& response)> tamper;
    // When set, requests fail as a broken connection.
    bool offline = false;
    // When set, genesis registrations are refused and nothing is stored.
    bool refuse_genesis = false;

    int requests() const { return requests_; }
    const std::vector<std::string>& paths() const { return paths_; }
    std::string last_genesis_body;

private:
    net::Response trust(std::uint64_t after) const;
    net::Response devices() const;
    net::Response genesis(const std::string& body);

    Uuid account_;
    Uuid me_;
    mutable std::mutex mutex_;
    int requests_ = 0;
    std::vector<std::string> paths_;
};

std::shared_ptr<FakeAccountServer> make_server(const Uuid& account, const Uuid& me);
MultiDeviceSession session_for(const client_core::store::ClientStore& store, const Uuid& me,
                               std::shared_ptr<HttpTransport> transport);

}  // namespace quoralin::multi_device::test
