#pragma once
// coturn as the test's STUN and TURN server: started with a configuration, log and database of its
// own in a temporary folder, on ports it probes as free (never 3478), with a fixed user or with
// shared-secret (REST API) credentials, UDP and TCP listeners and a relay port range of its own.
// Its admin CLI tells how many sessions it holds. coturn's own client tools are never used.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <quoralin/ice/url.hpp>

namespace ice_test {

struct CoturnOptions {
    std::string listen_ip = "127.0.0.1";
    std::string relay_ip;       // empty: the listening address
    bool stun_only = false;     // Binding requests only, UDP only
    bool shared_secret = false;  // REST API credentials instead of the fixed user
    std::uint32_t max_allocate_lifetime = 0;  // seconds; 0: coturn's default
    std::uint32_t stale_nonce = 0;            // nonce lifetime in seconds; 0: nonces never go stale
    bool loopback_peers = false;
};

class Coturn {
public:
    static constexpr const char* kUser = "quoralin";
    static constexpr const char* kPassword = "relay-pass-1";
    static constexpr const char* kRealm = "quoralin.test";

    explicit Coturn(CoturnOptions options = {});
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // Up and answering Binding requests.
    bool running() const { return pid_ > 0 && ready_; }
    std::uint16_t port() const { return port_; }
    const CoturnOptions& options() const { return options_; }

    // "turn:<ip>:<port>?transport=..." with credentials: the fixed user's, or REST credentials
    // valid for an hour made from the shared secret.
    quoralin::ice::url::Url turn_url(quoralin::ice::url::ProtoType transport) const;
    // The sessions coturn holds, as its CLI "ps" counts them; nothing when the CLI does not answer.
    std::optional<int> sessions() const;
    // Whether the count reaches n within the limit.
    bool sessions_become(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::string log_text() const;
    // How many times the text occurs in the log.
    std::size_t log_count(const std::string& text) const;

private:
    CoturnOptions options_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t cli_port_ = 0;
    bool ready_ = false;
    std::string dir_;
};

}  // namespace ice_test
