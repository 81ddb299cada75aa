#pragma once
// HTTPS client of the service layer. Boost stays out of this header: requests and responses
// are plain values and the blocking calls run a private single-threaded io_context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <quoralin/common/result.hpp>

namespace quoralin::client_core::net {

// What went wrong, coarse enough for callers to choose between "offline", "timed out" and
// "the server said something".
enum class FailureKind {
    builder,     // the request or client could not be formed; nothing was sent
    connect,     // no connection: name lookup, TCP, TLS handshake or certificate
    timeout,     // a deadline passed (see NetError::during_connect)
    transport,   // the connection broke or the peer spoke something that is not HTTP
    body_limit,  // the response (declared or actual) is larger than allowed
};

struct NetError {
    FailureKind kind = FailureKind::transport;
    std::string message;
    bool during_connect = false;  // a timeout that hit before the connection was up
    bool after_headers = false;   // the status and headers had arrived: the body broke off
    bool end_of_stream = false;   // the peer ended the connection without a protocol goodbye

    bool is_timeout() const { return kind == FailureKind::timeout; }
    // True when no connection was made, whether refused or timed out while connecting.
    bool is_connect() const { return kind == FailureKind::connect || (is_timeout() && during_connect); }
    // The error with the kind this failure gives: no connection is offline, a deadline a
    // timeout, a broken or oversized answer transport.
    Error to_error() const;
};

// True when the error's kind says no server was reached in time (see Error::is_network).
bool is_network_error(const Error& error);

template <typename T>
using NetResult = Result<T, NetError>;

struct ClientOptions {
    // Bounds name lookup, TCP connect and the TLS handshake together.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bounds one request from its start until the whole response has been read.
    std::optional<std::chrono::milliseconds> request_timeout;
    std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
    std::uint32_t max_header_bytes = 64 * 1024;
    std::string user_agent;  // empty: no user-agent header
    // Extra CA bundle trusted beside the system store (SSL_CERT_FILE also works). Empty:
    // the build's default, which is normally none.
    std::string ca_file;
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never printed; describe() shows it as "<redacted>"
};

struct Request {
    std::string method = "GET";
    std::string url;  // absolute https URL
    std::vector<Header> headers;
    std::optional<std::string> body;

    Request& bearer(std::string_view token);
    Request& header(std::string name, std::string value);
    Request& json(std::string text);  // sets content-type unless present
    // For diagnostics: method, URL and headers with sensitive values hidden.
    std::string describe() const;
};

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lowercase
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    std::optional<std::string_view> header(std::string_view lowercase_name) const;
};

// Receives a downloaded body piece by piece; a failure stops the download.
using ChunkSink = std::function<Status(std::string_view chunk)>;

// The default extra CA file compiled into this build (may be empty).
std::string_view default_ca_file();

// Header validation shared with the request layer: a name is an RFC 7230 token; a value may
// hold any byte except controls other than horizontal tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

class HttpClient {
public:
    // Fails (kind builder) when the TLS context cannot be set up, e.g. an unreadable CA file.
    static NetResult<HttpClient> build(ClientOptions options);

    // Blocking: runs the request on a private io_context on the calling thread.
    NetResult<Response> send(Request request) const;
    // The same, and `request` has its body back afterwards, whatever the outcome: a body of tens
    // of megabytes can go again after a failure without a copy for each attempt.
    NetResult<Response> send_keeping_body(Request& request) const;
    // Blocking download whose body goes to `sink` and may not exceed `max_bytes`; a declared
    // length above the cap fails before any of the body is read. The returned response has an
    // empty body.
    NetResult<Response> download(Request request, std::uint64_t max_bytes, ChunkSink sink) const;

    const ClientOptions& options() const;

    struct Impl;
    const std::shared_ptr<const Impl>& impl() const { return impl_; }

private:
    explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace quoralin::client_core::net
