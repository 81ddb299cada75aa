#pragma once
// Test support: the real server in-process on a free loopback port, a plain HTTPS and
// WebSocket client that trusts the server's CA, and helpers that act as client devices.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server.hpp"

namespace quoralin::server::test {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;  // 0: no answer (reset, timeout, TLS failure)
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One keep-alive HTTPS connection.
class Connection {
public:
    Connection(std::uint16_t port, const std::filesystem::path& ca);
    ~Connection();
    Reply send(const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& token = {}, std::chrono::milliseconds timeout = 3000ms);
    // Writes raw bytes after the TLS handshake and reads whatever answer comes.
    Reply send_raw(const std::string& bytes, std::chrono::milliseconds timeout = 3000ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WsClient {
public:
    WsClient(std::uint16_t port, const std::filesystem::path& ca);
    ~WsClient();
    // False when the upgrade was refused.
    bool connect(const std::string& token);
    std::optional<std::string> read_text(std::chrono::milliseconds timeout);
    bool send_text(const std::string& text);
    // True once a read met the server's close frame.
    bool closed_by_server() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Device {
    std::string user_id;
    std::string device_id;
    std::string access_token;
    std::string refresh_token;
};

class Harness {
public:
    explicit Harness(Config overrides = {}, bool test_control = true);
    ~Harness();

    Reply call(const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& token = {}, std::chrono::milliseconds timeout = 3000ms);
    std::string invite();
    Device activate(const std::string& name);
    // Publishes a signed key bundle and registers a genesis, so the device can be a recipient.
    void publish_identity(const Device& device);
    std::string create_direct(const Device& from, const Device& to);
    Reply send_event(const Device& from, const std::string& conversation, const std::string& client_event_id,
                     const std::string& recipient, const std::string& ciphertext);
    void script_fault(const nlohmann::json& script);
    std::int64_t count_rows(const std::string& table);

    std::uint16_t port() const { return server_->port(); }
    const std::filesystem::path& ca() const { return ca_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_;
    std::unique_ptr<Server> server_;
};

std::string new_uuid();

}  // namespace quoralin::server::test
