/*
 * Sends HTTPS requests for a client through one path shared by its blocking and coroutine calls.
 * Each call looks for an idle connection under the URL's host and port and passes it to exchange,
 * which builds the message and runs attempt once or twice. The connection goes back to a pool if
 * attempt left it usable. Response bodies pass through a sink in pieces, so the same path serves
 * calls that collect the body and calls that stream it out. Blocking calls pool connections inside
 * the client, coroutine calls in a service of their execution context.
 */
#include <quoralin/net/async.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "connection.hpp"
#include "idle_pool.hpp"

namespace quoralin::client_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

struct HttpClient::Impl {
    Impl(ClientOptions options_in, asio::ssl::context tls_in) : options(std::move(options_in)), tls(std::move(tls_in)) {}
    ClientOptions options;
    // Mutable because attempt sees a const Impl, while a TLS stream is constructed from a
    // non-const context.
    mutable asio::ssl::context tls;
    std::uint64_t id = 0;            // names this client's connections among the coroutine calls'
    mutable detail::IdlePool idle;  // the blocking calls' connections
};

// The TLS context is made once here and used for each connection the client opens, so a failure to
// set up trust shows up now and not at the first request.
NetResult<HttpClient> HttpClient::build(ClientOptions options) {
    if (options.ca_file.empty()) options.ca_file = std::string(default_ca_file());
    auto tls = detail::make_tls_context(options.ca_file);
    if (!tls) return tl::unexpected(tls.error());
    static std::atomic<std::uint64_t> next_id{0};
    auto impl = std::make_shared<Impl>(std::move(options), std::move(*tls));
    // The atomic increment gives 1, 2, 3 and so on, distinct even when clients are built on
    // several threads at once.
    impl->id = ++next_id;
    return HttpClient(std::move(impl));
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// Takes the body over: a blob upload's body is tens of megabytes.
NetResult<http::request<http::string_body>> to_beast(Request& request, const detail::Target& target,
                                                     const ClientOptions& options) {
    if (!valid_header_name(request.method)) return tl::unexpected(detail::builder_error("invalid method"));
    http::request<http::string_body> out;
    out.method_string(request.method);
    out.target(target.path);
    // HTTP/1.1, under which a connection stays open after the answer unless one side says
    // otherwise; the pooling relies on that.
    out.version(11);
    out.set(http::field::host, target.host_header);
    if (!options.user_agent.empty()) {
        if (!valid_header_value(options.user_agent)) return tl::unexpected(detail::builder_error("invalid user agent"));
        out.set(http::field::user_agent, options.user_agent);
    }
    // Control characters such as CR and LF are refused, since one inside a value would end the
    // field early and start another in the bytes sent.
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name)) return tl::unexpected(detail::builder_error("invalid header name"));
        if (!valid_header_value(h.value)) return tl::unexpected(detail::builder_error("invalid header value"));
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        out.insert(h.name, h.value);
    }
    // Reached only after the checks have passed, so a rejected request still holds its body.
    // prepare_payload works out the length header from the body and therefore has to follow the
    // move.
    if (request.body) {
        out.body() = std::move(*request.body);
        out.prepare_payload();
    }
    return out;
}

// The cast to unsigned char matters: a byte above 0x7f could otherwise reach tolower as a negative
// value, which is undefined.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

NetError body_limit_error() { return NetError{FailureKind::body_limit, "response body exceeds the size limit"}; }

// What a request on one connection came to.
struct Attempt {
    NetResult<Response> response;
    bool stale = false;  // a kept connection that failed before any of the answer arrived
};

// One request on `stream`, a kept connection, or on a new one when it is null; the body goes to
// `sink`, at most `max_bytes` of it. `stream` is left holding the connection when it may carry
// another request, and null otherwise.
asio::awaitable<Attempt> attempt(const HttpClient::Impl& impl, const detail::Target& target,
                                 const http::request<http::string_body>& message, const detail::Deadlines& deadlines,
                                 std::uint64_t max_bytes, const ChunkSink& sink,
                                 std::unique_ptr<detail::TlsStream>& stream) {
    // Noted now because stream is non-null on both paths by the time an error has to be judged
    // stale or not.
    const bool reused = stream != nullptr;
    // Drops the connection along with the error: it may hold half a request or half an answer, and
    // another exchange could not be framed on it.
    auto failed = [&](NetError e, bool stale = false) {
        stream.reset();
        return Attempt{tl::unexpected(std::move(e)), stale};
    };
    if (reused) {
        // IdlePool::put cleared the expiry, so it is set again here; on a new connection
        // connect_tls does this before it returns.
        detail::expire_at(beast::get_lowest_layer(*stream), deadlines.whole);
    } else {
        // The stream is bound to the executor running this coroutine, so it can only be used again
        // on that same context.
        stream = std::make_unique<detail::TlsStream>(co_await asio::this_coro::executor, impl.tls);
        auto connected = co_await detail::connect_tls(*stream, target, deadlines);
        if (!connected) co_return failed(connected.error());
    }

    // Writing does not consume the message, so exchange can send the same one a second time.
    auto [wec, written] = co_await http::async_write(*stream, message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    // A timeout does not count as stale, since a retry would start with the whole-request deadline
    // already passed.
    if (wec) co_return failed(detail::transport_error("send", wec), reused && wec != beast::error::timeout);

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(impl.options.max_header_bytes);
    parser.body_limit(max_bytes);
    auto [hec, hread] = co_await http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)hread;
    // One byte of an answer, whether parsed or still in the buffer, shows that the server took up
    // the request, so the failure is then not stale.
    if (hec)
        co_return failed(detail::transport_error("read response header", hec),
                         reused && hec != beast::error::timeout && !parser.got_some() && buffer.size() == 0);

    Response response;
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) response.headers.emplace_back(lowercase(field.name_string()), field.value());
    // Used once the header has arrived. stale stays false, so no retry follows after the sink may
    // have received data.
    auto broke_off = [&](NetError e) {
        e.after_headers = true;
        return failed(std::move(e));
    };
    // A declared length over the limit ends the attempt before the sink sees anything; a length
    // equal to the limit passes.
    if (auto declared = parser.content_length(); declared && *declared > max_bytes)
        co_return broke_off(body_limit_error());

    std::uint64_t received = 0;
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
        // The parser moves data forward and lowers size as it fills the chunk, so both are reset
        // before each read.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [rec, n] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // need_buffer only means the chunk is full while more body follows, so the loop carries on
        // with an emptied chunk.
        if (rec == http::error::need_buffer) rec = {};
        // A body delimited by the end of the connection may end without a TLS close_notify.
        if (rec == asio::ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(rec);
        if (rec) co_return broke_off(detail::transport_error("read response body", rec));
        // size now holds the room left over: with 65536 offered and 61440 left, 4096 bytes
        // arrived.
        const auto got = chunk.size() - parser.get().body().size;
        received += got;
        // Checked before the sink is called, so the sink is not handed bytes past the limit.
        if (received > max_bytes) co_return broke_off(body_limit_error());
        if (got > 0) {
            // The view points into chunk, which the next read overwrites, so a sink must copy what
            // it wants to keep.
            if (auto ok = sink(std::string_view(chunk.data(), got)); !ok)
                co_return broke_off(NetError{FailureKind::transport, "download stopped: " + ok.error().message()});
        }
    }
    // Kept only when both sides meant to and the answer ended exactly where its framing said.
    if (!(message.keep_alive() && parser.keep_alive() && !parser.need_eof() && buffer.size() == 0)) {
        // The socket is closed without a TLS shutdown exchange, which would mean waiting on the
        // server. The response is complete, so an error here changes nothing.
        beast::error_code ignored;
        beast::get_lowest_layer(*stream).socket().close(ignored);
        stream.reset();
    }
    co_return Attempt{std::move(response), false};
}

// A GET that met a kept connection closed under it goes once more on a new one. Nothing else is
// sent twice: the server may have acted on it before the connection broke.
asio::awaitable<NetResult<Response>> exchange(const HttpClient::Impl& impl, Request& request,
                                              std::uint64_t max_bytes, const ChunkSink& sink,
                                              std::unique_ptr<detail::TlsStream>& stream) {
    // Fixed once for both attempts: a retry gets the time that is left, not a fresh allowance.
    const auto deadlines = detail::Deadlines::starting_now(impl.options.connect_timeout, impl.options.request_timeout);
    auto target = detail::parse_target(request.url, "https");
    if (!target) {
        stream.reset();
        co_return tl::unexpected(target.error());
    }
    auto message = to_beast(request, *target, impl.options);
    if (!message) {
        stream.reset();
        co_return tl::unexpected(message.error());
    }
    auto tried = co_await attempt(impl, *target, *message, deadlines, max_bytes, sink, stream);
    // The failed attempt left stream null, so this one opens a new connection and cannot be stale
    // itself, which caps the tries at two.
    if (tried.stale && request.method == "GET")
        tried = co_await attempt(impl, *target, *message, deadlines, max_bytes, sink, stream);
    // request.body still has a value after to_beast moved its content out, so this test tells
    // whether there is a body to give back.
    if (request.body) *request.body = std::move(message->body());  // for a caller that sends it again
    co_return std::move(tried.response);
}

// Connections are kept per host and port; a client's connections serve only that client, whose
// trust settings verified them.
std::optional<std::string> pool_key(const std::string& url) {
    // The path plays no part, so URLs that differ only there share connections. A URL that does
    // not parse gives no key, and exchange then reports the error.
    auto target = detail::parse_target(url, "https");
    if (!target) return std::nullopt;
    return target->host + ":" + target->port;
}

// The blocking calls run on the io_context of the connection they take, or on a new one.
NetResult<Response> run_blocking(const HttpClient::Impl& impl, Request& request, std::uint64_t max_bytes,
                                 const ChunkSink& sink) {
    const auto key = pool_key(request.url);
    detail::IdleConnection connection;
    if (key)
        if (auto idle = impl.idle.take(*key)) connection = std::move(*idle);
    // A pooled connection brings its own context, the only one its stream can run on. The hint of
    // 1 tells Asio that a single thread will run a new one.
    if (!connection.io) connection.io = std::make_unique<asio::io_context>(1);
    std::optional<NetResult<Response>> result;
    // The references handed over here stay valid because run below returns only after the
    // coroutine has finished. An exception that escapes it, from a sink for instance, becomes a
    // transport error.
    asio::co_spawn(*connection.io, exchange(impl, request, max_bytes, sink, connection.stream),
                   [&](std::exception_ptr error, NetResult<Response> value) {
                       if (error)
                           result = tl::unexpected(NetError{FailureKind::transport, "request failed: internal error"});
                       else
                           result = std::move(value);
                   });
    connection.io->run();
    // A context that has run out of work is stopped, and run would return at once for the next
    // request on this connection without this call.
    connection.io->restart();
    // *result is the NetResult inside the optional, so this also requires that the request
    // succeeded.
    if (connection.stream && key && *result) impl.idle.put(*key, std::move(connection));
    return std::move(*result);
}

asio::awaitable<NetResult<Response>> run_async(const HttpClient::Impl& impl, Request& request,
                                               std::uint64_t max_bytes, const ChunkSink& sink) {
    auto executor = co_await asio::this_coro::executor;
    // use_service creates the pool on first use with this context and returns the same one
    // afterwards.
    auto& pools = asio::use_service<detail::AsyncIdlePools>(asio::query(executor, asio::execution::context));
    auto key = pool_key(request.url);
    // Clients on one context share this pool, so the id keeps their connections apart: client 3
    // might use "3 example.com:443".
    if (key) *key = std::to_string(impl.id) + " " + *key;
    std::unique_ptr<detail::TlsStream> stream;
    if (key)
        if (auto idle = pools.pool.take(*key)) stream = std::move(idle->stream);
    auto response = co_await exchange(impl, request, max_bytes, sink, stream);
    // The context is null because the stream runs on the caller's, which the pool does not own.
    if (stream && key && response) pools.pool.put(*key, {nullptr, std::move(stream)});
    co_return response;
}

// The sink holds a reference, so body must outlive it.
ChunkSink append_to(std::string& body) {
    return [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    };
}

}  // namespace

asio::awaitable<NetResult<Response>> async_send(const HttpClient& client, Request request) {
    auto impl = client.impl();
    std::string body;
    // A named local, since run_async keeps a reference to the sink across its suspensions.
    const ChunkSink sink = append_to(body);
    auto response = co_await run_async(*impl, request, impl->options.max_body_bytes, sink);
    if (response) response->body = std::move(body);
    co_return response;
}

// max_bytes takes the place of the client's own body limit, and the returned response has an empty
// body. After a failure the sink may already have received part of the data.
asio::awaitable<NetResult<Response>> async_download(const HttpClient& client, Request request, std::uint64_t max_bytes,
                                                    ChunkSink sink) {
    auto impl = client.impl();
    co_return co_await run_async(*impl, request, max_bytes, sink);
}

NetResult<Response> HttpClient::send(Request request) const {
    std::string body;
    auto response = run_blocking(*impl_, request, impl_->options.max_body_bytes, append_to(body));
    if (response) response->body = std::move(body);
    return response;
}

// exchange moves the body out for sending and puts it back into the caller's request, so a large
// body can be sent again without a copy.
NetResult<Response> HttpClient::send_keeping_body(Request& request) const {
    std::string body;
    auto response = run_blocking(*impl_, request, impl_->options.max_body_bytes, append_to(body));
    if (response) response->body = std::move(body);
    return response;
}

NetResult<Response> HttpClient::download(Request request, std::uint64_t max_bytes, ChunkSink sink) const {
    return run_blocking(*impl_, request, max_bytes, sink);
}

}  // namespace quoralin::client_core::net
