/*
 * Sends HTTPS requests with Boost.Beast coroutines, using one new TLS connection per request. A
 * request is validated and turned into a Beast message, then exchange connects, writes it, reads
 * the header and passes the body to a sink in pieces under a size limit. async_send collects those
 * pieces in memory, while async_download gives them to the caller's sink. The blocking methods run
 * the same coroutines on a private io_context, and the client's options and TLS context are shared
 * by its requests.
 */
#include <quoralin/net/async.hpp>

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

namespace quoralin::service::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

struct HttpClient::Impl {
    ClientOptions options;
    // Impl is shared as const, yet opening a stream needs a non-const reference to the context,
    // hence mutable.
    mutable asio::ssl::context tls;
};

NetResult<HttpClient> HttpClient::build(ClientOptions options) {
    // An empty ca_file selects the default one, and the stored options then show the path actually
    // used.
    if (options.ca_file.empty()) options.ca_file = std::string(default_ca_file());
    auto tls = detail::make_tls_context(options.ca_file);
    if (!tls) return tl::unexpected(tls.error());
    return HttpClient(std::make_shared<const Impl>(Impl{std::move(options), std::move(*tls)}));
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

NetResult<http::request<http::string_body>> to_beast(const Request& request, const detail::Target& target,
                                                     const ClientOptions& options) {
    // An HTTP method follows the same token grammar as a header name, so one check serves both.
    if (!valid_header_name(request.method)) return tl::unexpected(detail::builder_error("invalid method"));
    http::request<http::string_body> out;
    out.method_string(request.method);
    out.target(target.path);
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    out.version(11);
    out.set(http::field::host, target.host_header);
    if (!options.user_agent.empty()) {
        if (!valid_header_value(options.user_agent)) return tl::unexpected(detail::builder_error("invalid user agent"));
        out.set(http::field::user_agent, options.user_agent);
    }
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name)) return tl::unexpected(detail::builder_error("invalid header name"));
        if (!valid_header_value(h.value)) return tl::unexpected(detail::builder_error("invalid header value"));
        // insert adds a field where set would replace it, so a header name repeated in the request
        // is sent repeatedly.
        out.insert(h.name, h.value);
    }
    if (request.body) {
        out.body() = *request.body;
        // Derives the length field from the body, so it must come after the body is assigned.
        out.prepare_payload();
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char may hold, so each byte goes
    // through unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

NetError body_limit_error() { return NetError{FailureKind::body_limit, "response body exceeds the size limit"}; }

// One request on a fresh connection; the body goes to `sink`, at most `max_bytes` of it.
asio::awaitable<NetResult<Response>> exchange(const HttpClient::Impl& impl, Request request, std::uint64_t max_bytes,
                                              const ChunkSink& sink) {
    // The clock starts before the URL is parsed, so connecting draws on the same time budget.
    const auto deadlines = detail::Deadlines::starting_now(impl.options.connect_timeout, impl.options.request_timeout);
    auto target = detail::parse_target(request.url, "https");
    if (!target) co_return tl::unexpected(target.error());
    auto message = to_beast(request, *target, impl.options);
    if (!message) co_return tl::unexpected(message.error());

    auto executor = co_await asio::this_coro::executor;
    detail::TlsStream stream(executor, impl.tls);
    if (auto connected = co_await detail::connect_tls(stream, *target, deadlines); !connected)
        co_return tl::unexpected(connected.error());

    auto [wec, written] = co_await http::async_write(stream, *message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return tl::unexpected(detail::transport_error("send", wec));

    beast::flat_buffer buffer;
    // buffer_body writes into memory supplied by the loop below, so a large download never has to
    // fit in memory here.
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(impl.options.max_header_bytes);
    parser.body_limit(max_bytes);
    auto [hec, hread] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)hread;
    if (hec) co_return tl::unexpected(detail::transport_error("read response header", hec));

    Response response;
    response.status = static_cast<int>(parser.get().result_int());
    // Names are stored in lower case, so "Content-Type" is found as "content-type"; repeated
    // fields stay separate entries.
    for (const auto& field : parser.get()) response.headers.emplace_back(lower(field.name_string()), field.value());
    // Marks failures that come after the response header was read, so a caller can tell them from
    // a request that got no answer.
    auto broke_off = [](NetError e) {
        e.after_headers = true;
        return tl::unexpected(std::move(e));
    };
    if (auto declared = parser.content_length(); declared && *declared > max_bytes)
        co_return broke_off(body_limit_error());

    std::uint64_t received = 0;
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
        // Beast moves the pointer and lowers the size as it fills the buffer, so both are reset
        // before each read.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // need_buffer only says that the chunk is full while more body remains; it is not a
        // failure.
        if (rec == http::error::need_buffer) rec = {};
        // A body delimited by the end of the connection may end without a TLS close_notify.
        if (rec == asio::ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(rec);
        // A connection cut short of a declared length, or inside a chunked body, still fails here
        // because need_eof is false for both.
        if (rec) co_return broke_off(detail::transport_error("read response body", rec));
        // body().size now holds the space left over: with 65436 of 65536 bytes unused, 100
        // arrived.
        const auto got = chunk.size() - parser.get().body().size;
        received += got;
        // Checked before the sink runs, so the sink is never given more than max_bytes in total.
        // Exactly max_bytes is allowed.
        if (received > max_bytes) co_return broke_off(body_limit_error());
        if (got > 0) {
            // A sink that returns an error ends the transfer, and its message is carried in the
            // result.
            if (auto ok = sink(std::string_view(chunk.data(), got)); !ok)
                co_return broke_off(NetError{FailureKind::transport, "download stopped: " + ok.error().message()});
        }
    }
    beast::error_code ignored;
    // The response is complete and the connection is not reused, so the socket is closed without a
    // TLS shutdown and a close error does not matter.
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return response;
}

template <typename T>
NetResult<T> run_blocking(asio::awaitable<NetResult<T>> task) {
    // Blocks the calling thread until the task ends. The hint 1 tells Asio that a single thread
    // runs this context.
    asio::io_context io(1);
    std::optional<NetResult<T>> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, NetResult<T> value) {
        // An exception from the coroutine becomes an ordinary transport error here and does not
        // reach the caller as a throw.
        if (error)
            result = tl::unexpected(NetError{FailureKind::transport, "request failed: internal error"});
        else
            result = std::move(value);
    });
    // run returns once the coroutine, the only work in this context, has finished; its handler has
    // filled result by then.
    io.run();
    return std::move(*result);
}

}  // namespace

asio::awaitable<NetResult<Response>> async_send(const HttpClient& client, Request request) {
    auto impl = client.impl();
    std::string body;
    const auto max = impl->options.max_body_bytes;
    ChunkSink sink = [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    };
    auto response = co_await exchange(*impl, std::move(request), max, sink);
    // The body is attached only on success, so a transfer that breaks off returns its error and
    // the partial text is dropped.
    if (response) response->body = std::move(body);
    co_return response;
}

asio::awaitable<NetResult<Response>> async_download(const HttpClient& client, Request request, std::uint64_t max_bytes,
                                                    ChunkSink sink) {
    auto impl = client.impl();
    // Awaiting here, instead of returning the inner awaitable, keeps impl and the by-value sink
    // alive in this frame while exchange refers to them.
    co_return co_await exchange(*impl, std::move(request), max_bytes, sink);
}

// The awaitable starts only inside run_blocking, which returns after it has finished, so the
// reference to this client stays valid throughout.
NetResult<Response> HttpClient::send(Request request) const { return run_blocking(async_send(*this, std::move(request))); }

NetResult<Response> HttpClient::download(Request request, std::uint64_t max_bytes, ChunkSink sink) const {
    return run_blocking(async_download(*this, std::move(request), max_bytes, std::move(sink)));
}

}  // namespace quoralin::service::net
