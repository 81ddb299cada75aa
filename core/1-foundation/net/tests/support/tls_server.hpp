#pragma once
// A scripted HTTPS/WebSocket server on 127.0.0.1 running on its own thread, for client tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.hpp"

namespace quoralin::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lowercase, in order
    std::string body;
    std::vector<std::string> all(const std::string& name) const;
};

struct Reply {
    enum class Mode {
        content_length,  // normal response
        chunked,
        close_delimited,  // no length: the body ends when the connection closes
        hang,             // read the request, never answer
        drop,             // read the request, then close the connection without an answer
        then_close,       // a normal response, then the connection closes as an idle one would
        declare_only,     // send headers with `declared_length`, then `body`, then hang
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::content_length;
    std::uint64_t declared_length = 0;
};

// What the server does on an accepted WebSocket, step by step.
struct WsStep {
    enum class Kind { text, binary, ping, wait_pong, close, read_text } kind;
    std::string payload;
};

class TlsServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // `ws_script` runs for upgrade requests; `ws_refuse_status` non-zero refuses them instead.
    TlsServer(const TestPki& pki, Handler handler, std::vector<WsStep> ws_script = {}, int ws_refuse_status = 0);
    ~TlsServer();

    std::uint16_t port() const { return port_; }
    std::string origin(const std::string& host = "localhost") const;
    std::vector<SeenRequest> requests() const;
    std::vector<std::string> pongs() const;
    std::vector<std::string> ws_received() const;
    int connections() const { return connections_.load(); }
    int closed() const;  // connections the server has ended

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::atomic<int>& connections_;
    std::thread thread_;
};

// A listening TCP socket that never accepts: connects succeed in the kernel, nothing answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens.
std::uint16_t closed_port();

}  // namespace quoralin::testing
