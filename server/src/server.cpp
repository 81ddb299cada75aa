/*
 * Runs HTTPS and WebSocket connections as coroutines on one io_context shared by a pool of
 * threads. An accepted socket gets its own strand and a session loop that reads one request at a
 * time, classifies it on its headers, refuses it early where it can and passes the rest to
 * dispatch. An upgrade on the WebSocket route leaves that loop for good: the connection enters the
 * hub, and one coroutine reads from it while another writes. Code on other strands finds a
 * connection in the hub under hub_mutex and posts to its strand, where flags and a queue change
 * and a cancelled timer wakes the writer.
 */
#include "server.hpp"

#include <chrono>
#include <deque>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "calls.hpp"
#include "private_file.hpp"
#include "routes.hpp"
#include "tls.hpp"

namespace quoralin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<Stream>;
// Makes co_await return the error code as a value beside the result, so a dropped peer or a
// cancelled timer is an ordinary branch here and not an exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

Response too_large_response() { return error_response(413, "too_large", "request body is too large"); }

// Closes with a TCP reset, as a connection broken mid-way looks to the client.
void reset_connection(Stream& stream) {
    // Linger with a timeout of zero makes close() discard unsent data and send RST in place of
    // FIN, so the option has to be set before the close.
    auto& sock = beast::get_lowest_layer(stream).socket();
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
}

// Frames waiting for one connection; a device that reads slower than this is cut off rather
// than left to lose frames unnoticed.
constexpr std::size_t kMaxQueuedFrames = 256;

// Everything but the hub lives on the connection's strand.
struct WsConn : std::enable_shared_from_this<WsConn> {
    // ws is declared first, so it already exists when the two timers take its executor; all three
    // then share the connection's strand.
    WsConn(Stream stream, Uuid id)
        : ws(std::move(stream)), timer(ws.get_executor()), session_timer(ws.get_executor()), device(id) {
        // This timer is a wake-up signal for the writer, not a clock: it is set never to run out,
        // and cancelling it ends the wait.
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    void enqueue(std::string frame) {
        if (!open) return;
        // With 256 frames waiting, the next one is dropped and overflow set. The writer looks at
        // that flag before the queue, so it closes without sending the backlog.
        if (out.size() >= kMaxQueuedFrames) overflow = true;
        else out.push_back(std::move(frame));
        timer.cancel();
    }
    Ws ws;
    asio::steady_timer timer;
    asio::steady_timer session_timer;  // fires when the device's session runs out
    Uuid device;
    std::deque<std::string> out;
    // A flag and not a count: ten mailbox notices arriving while the writer is busy lead to one
    // sync frame.
    bool pending = false;
    bool overflow = false;
    // Once false, enqueue drops frames, check_session does nothing and the writer leaves its loop.
    // Nothing sets it back to true.
    bool open = true;
    bool session_ended = false;  // the writer closes; nothing more is relayed either way
};

// Garbage from the client, as opposed to a closed or broken connection.
bool is_parse_error(const boost::system::error_code& ec) {
    // Comparing categories covers Beast's HTTP errors as a group. The two excluded codes mean the
    // peer closed between requests or part-way through one. body_limit is in this category too, so
    // session tests for it first.
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool expects_continue(const http::request_header<>& header) {
    const auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

// The path stays percent-encoded, while query keys and values are decoded. A key given twice, as
// in a=1&a=2, keeps its first value and marks the target bad. The caller sends the 400 later,
// after the body has been read, so the connection can still serve another request.
void split_target(std::string_view target, Request& req, bool& bad) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
        bad = true;
        return;
    }
    req.path = std::string(parsed->encoded_path());
    for (auto param : parsed->params()) {
        if (!req.query.emplace(std::string(param.key), std::string(param.value)).second) bad = true;
    }
}

// The data folder is made owner-only before anything in it is opened.
Config with_private_folder(Config config) {
    // Returning the config lets this step sit in Impl's initialiser list, ahead of ctx opening the
    // database.
    ensure_private_dir(config.data_dir);
    return config;
}

}  // namespace

// Holds the running state behind Server and receives the notices sent through ctx.notifier. Those
// callbacks do no connection work themselves; they lock the hub and post, so they may come from
// any thread.
struct Server::Impl : Notifier {
    // The config is copied into ctx and not moved, because data_dir is read again for the database
    // path and the certificates.
    explicit Impl(Config config)
        : ctx(with_private_folder(config), config.data_dir / "server.sqlite3"), ioc(config.threads), ssl(asio::ssl::context::tls_server),
          acceptor(ioc) {
        const auto files = ensure_certificates(config.data_dir);
        // With the older protocols switched off, TLS 1.2 and later remain.
        ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ssl.use_certificate_chain_file(files.server_cert.string());
        ssl.use_private_key_file(files.server_key.string(), asio::ssl::context::pem);
        // ctx now points at this object, so Impl must stay at one address; Server keeps it behind
        // a unique_ptr for that long.
        ctx.notifier = this;
    }

    // Members are built in this order and destroyed in reverse. acceptor needs ioc to exist, and
    // coroutines still suspended when ioc goes are released while ctx is still there.
    Context ctx;
    asio::io_context ioc;
    asio::ssl::context ssl;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    // Guards hub alone, and is held just long enough to find connections and post to them.
    std::mutex hub_mutex;
    // A device can have several connections at once, hence a multimap. The weak pointers leave
    // ownership with the connection's coroutines and pending handlers, so an entry can outlive its
    // connection and has to be locked before use.
    std::multimap<Uuid, std::weak_ptr<WsConn>> hub;

    void mailbox_grew(const Uuid& device) override {
        std::lock_guard lock(hub_mutex);
        auto [first, last] = hub.equal_range(device);
        for (auto it = first; it != last; ++it) {
            if (auto conn = it->second.lock()) {
                // The captured conn keeps the connection alive until the handler runs. The flag is
                // set before the cancel, so the woken writer finds it.
                asio::post(conn->ws.get_executor(), [conn] {
                    conn->pending = true;
                    conn->timer.cancel();
                });
            }
        }
    }

    void session_changed(const Uuid& device) override {
        std::lock_guard lock(hub_mutex);
        auto [first, last] = hub.equal_range(device);
        for (auto it = first; it != last; ++it) {
            // Posted rather than called here, which also keeps ctx.mutex, taken by session_expiry,
            // from being locked inside hub_mutex.
            if (auto conn = it->second.lock()) asio::post(conn->ws.get_executor(), [this, conn] { check_session(conn); });
        }
    }

    // On the connection's strand: ends the connection once its device holds no session, else
    // looks again when the session would run out.
    void check_session(const std::shared_ptr<WsConn>& conn) {
        if (!conn->open || conn->session_ended) return;
        const auto expiry = session_expiry(ctx, conn->device);
        if (!expiry) {
            conn->session_ended = true;
            conn->session_timer.cancel();
            conn->timer.cancel();
            return;
        }
        // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
        // does nothing, so repeated checks do not pile up. The extra millisecond lands past the
        // end: with expiry 10000 and now 4000 the wait is 6001 ms. An expiry already passed waits
        // 1 ms.
        conn->session_timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(*expiry - now_ms(), 0) + 1));
        conn->session_timer.async_wait([this, conn](const boost::system::error_code& ec) {
            // If the device got a newer token meanwhile, this finds a later expiry and arms the
            // timer again instead of ending the connection.
            if (!ec) check_session(conn);
        });
    }

    // Entries whose connection is already gone do not count, even if they have not been removed
    // yet.
    bool online(const Uuid& device) override {
        std::lock_guard lock(hub_mutex);
        auto [first, last] = hub.equal_range(device);
        for (auto it = first; it != last; ++it)
            if (!it->second.expired()) return true;
        return false;
    }

    // Hands a relayed frame to every open connection of the device; none open, nothing kept.
    void deliver(const Uuid& device, const std::string& frame) {
        std::lock_guard lock(hub_mutex);
        auto [first, last] = hub.equal_range(device);
        for (auto it = first; it != last; ++it) {
            if (auto conn = it->second.lock())
                asio::post(conn->ws.get_executor(), [conn, frame] { conn->enqueue(frame); });
        }
    }

    // Also clears entries of the same device whose connection no longer exists. erase returns the
    // next iterator, which keeps the loop valid while it removes.
    void unregister(const std::shared_ptr<WsConn>& conn) {
        std::lock_guard lock(hub_mutex);
        auto [first, last] = hub.equal_range(conn->device);
        for (auto it = first; it != last;) {
            auto locked = it->second.lock();
            it = (!locked || locked == conn) ? hub.erase(it) : std::next(it);
        }
    }

    // Blobs no message names, once their grace is over; at start and then on every interval.
    asio::awaitable<void> sweep_loop() {
        asio::steady_timer t(ioc);
        for (;;) {
            // Caught inside the loop because the coroutine is spawned detached: an exception
            // leaving it would silently end all later sweeps.
            try {
                sweep_orphan_blobs(ctx, now_ms());
            } catch (const std::exception& e) {
                std::cerr << "blob sweep failed: " << e.what() << "\n";
            }
            // The wait counts from the end of a sweep. The floor of 1 ms keeps a zero or negative
            // setting from looping without a pause.
            t.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(ctx.config.blob_sweep_interval_ms, 1)));
            auto [ec] = co_await t.async_wait(tuple_awaitable);
            if (ec) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // The new socket gets a strand of its own, and its session is spawned there, so one
            // connection's handlers run one at a time although the pool has several threads.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), tuple_awaitable);
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            // Whole answers go out in one write: holding a small one (the interim "100 Continue")
            // back for the peer's delayed acknowledgement only stalls the request.
            beast::error_code nodelay_ec;
            socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
            auto ex = socket.get_executor();
            asio::co_spawn(ex, session(std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> write(Stream& stream, http::response<http::string_body>& res) {
        res.prepare_payload();
        // A write error is not reported to the caller. res and stream are references and must live
        // in the caller's frame until the write ends.
        co_await http::async_write(stream, res, tuple_awaitable);
    }

    // version is Beast's number form, 11 for HTTP/1.1. keep_alive adds a Connection header where
    // the wanted behaviour differs from that version's default.
    static http::response<http::string_body> to_beast(const Response& r, unsigned version, bool keep_alive) {
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        res.set(http::field::content_type, r.content_type);
        res.body() = r.body;
        res.keep_alive(keep_alive);
        return res;
    }

    // Answers without reading the body and closes; what the client still sends is read into a
    // small buffer and dropped.
    static asio::awaitable<void> refuse_unread(Stream& stream, const Response& response) {
        auto res = to_beast(response, 11, false);
        co_await write(stream, res);
        // Drain a while so the client can read the answer instead of meeting a reset.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        std::size_t drained = 0;
        std::vector<char> sink(64 * 1024);
        while (drained < 64 * 1024 * 1024) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (ec) break;
            drained += n;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        boost::system::error_code peer_ec;
        // Read before the socket moves into the stream. If the address cannot be had, the peer
        // does not count as loopback.
        const auto peer = socket.remote_endpoint(peer_ec);
        const bool loopback = !peer_ec && peer.address().is_loopback();
        Stream stream(std::move(socket), ssl);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (hs_ec) co_return;
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next pass then parses first.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(boost::none);  // the route's own limit is set once the header is known
            // One deadline for the header, the body and the answer, since it is renewed only on
            // the next pass. It also drops a kept-alive connection that stays idle for 60 seconds.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
            if (hec) {
                if (is_parse_error(hec)) {
                    auto res = to_beast(error_response(400, "bad_request", "malformed request"), 11, false);
                    co_await write(stream, res);
                }
                co_return;
            }
            Request req;
            req.method = std::string(parser.get().method_string());
            req.loopback_peer = loopback;
            bool bad_target = false;
            split_target(parser.get().target(), req, bad_target);
            // Done before the body is read, because the route decides both the body limit and
            // whether a token is needed.
            const auto info = classify(req.method, req.path);
            if (auto it = parser.get().find(http::field::authorization); it != parser.get().end())
                req.authorization = std::string(it->value());
            if (auto it = parser.get().find("x-link-capability"); it != parser.get().end())
                req.link_capability = std::string(it->value());
            if (auto it = parser.get().find("x-bootstrap-credential"); it != parser.get().end())
                req.bootstrap_credential = std::string(it->value());

            // The upgrade hands over both the stream and the parsed request, so this loop must not
            // touch either again. A plain GET on the same path carries on below.
            if (info.key == "GET /v2/ws" && websocket::is_upgrade(parser.get())) {
                co_await websocket_session(std::move(stream), parser.release(), req);
                co_return;
            }
            // A body is read only for a caller that may send one: without a valid token the
            // answer goes out on the headers.
            const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
            if (info.bearer && has_body && !bad_target && !authenticate(ctx, req)) {
                co_await refuse_unread(stream, error_response(401, "unauthorized", "missing, unknown or expired access token"));
                co_return;
            }
            // The limit only applies to declared lengths at header time, so check those here.
            if (parser.content_length() && *parser.content_length() > info.body_limit) {
                co_await refuse_unread(stream, too_large_response());
                co_return;
            }
            // A chunked body declares no length, so this limit is what stops it: the read below
            // fails with body_limit and the client gets a 413.
            parser.body_limit(info.body_limit);
            // Acceptable on its headers: a client waiting to be told so sends its body now.
            if (has_body && parser.get().version() >= 11 && expects_continue(parser.get())) {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                auto [cec, cn] = co_await http::async_write(stream, go_on, tuple_awaitable);
                if (cec) co_return;
            }
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            if (bec) {
                if (bec == http::error::body_limit) {
                    co_await refuse_unread(stream, too_large_response());
                } else if (is_parse_error(bec)) {
                    auto res = to_beast(error_response(400, "bad_request", "malformed request"), 11, false);
                    co_await write(stream, res);
                }
                co_return;
            }
            auto& msg = parser.get();
            req.body = std::move(msg.body());
            const unsigned version = msg.version();
            const bool keep_alive = msg.keep_alive();

            Response response;
            std::optional<FaultScript> fault;
            // Routes under /test/ take no scripted faults, so the fault script cannot get in the
            // way of the test routes themselves.
            if (info.known && info.key.find(" /test/") == std::string::npos) fault = ctx.faults.take(info.key);
            // A delay combines with what follows: 200 ms with status 503 waits, then sends the
            // 503. The timer suspends this coroutine and leaves the pool thread free.
            if (fault && fault->delay_ms > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(std::chrono::milliseconds(fault->delay_ms));
                co_await t.async_wait(tuple_awaitable);
            }
            if (fault && fault->stall) {
                // The stream's deadline is lifted so that the silence lasts: no answer and no
                // close for an hour, unless the client gives up first.
                beast::get_lowest_layer(stream).expires_never();
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(std::chrono::hours(1));
                co_await t.async_wait(tuple_awaitable);
                co_return;
            }
            // Breaks off before dispatch, so the request has had no effect; lose_answer further
            // down breaks off after it.
            if (fault && fault->reset) {
                reset_connection(stream);
                co_return;
            }
            if (bad_target) {
                response = error_response(400, "bad_request", "malformed request target");
            } else if (fault && fault->status != 0) {
                // A scripted 5xx is marked retryable, a scripted 4xx is not.
                response = error_response(fault->status, "scripted", "scripted failure", fault->status >= 500);
            } else if (fault && fault->malformed) {
                response = Response{200, "application/json", "{\"scripted\": [1, 2,"};
            } else {
                response = dispatch(ctx, req);
            }
            // The request has been carried out, but the client cannot tell. This is the case where
            // a client repeats something already done.
            if (fault && fault->lose_answer) {
                reset_connection(stream);
                co_return;
            }
            auto res = to_beast(response, version, keep_alive);
            co_await write(stream, res);
            if (!keep_alive) {
                // Tells the client that the TLS stream ended on purpose and was not cut short. A
                // failure changes nothing, as the connection is closed either way.
                auto [sec] = co_await stream.async_shutdown(tuple_awaitable);
                (void)sec;
                co_return;
            }
        }
    }

    asio::awaitable<void> websocket_session(Stream stream, http::request<http::string_body> upgrade, Request req) {
        auto principal = authenticate(ctx, req);
        if (!principal) {
            auto res = to_beast(error_response(401, "unauthorized", "missing, unknown or expired access token"),
                                upgrade.version(), false);
            co_await write(stream, res);
            co_return;
        }
        // Taken after authentication, so a caller without a valid token does not use up a scripted
        // fault.
        const auto fault = ctx.faults.take("GET /v2/ws");
        if (fault && fault->status != 0) {
            auto res = to_beast(error_response(fault->status, "scripted", "scripted failure", fault->status >= 500),
                                upgrade.version(), false);
            co_await write(stream, res);
            co_return;
        }
        if (fault && fault->reset) {
            reset_connection(stream);
            co_return;
        }
        // The WebSocket layer brings its own handshake and idle timeouts, set just below; a
        // deadline left on the TCP stream would cut a healthy connection.
        beast::get_lowest_layer(stream).expires_never();
        auto conn = std::make_shared<WsConn>(std::move(stream), principal->device);
        conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        conn->ws.read_message_max(kMaxClientFrame);
        const bool stall = fault && fault->stall;
        // In the hub before the upgrade is answered: once the client holds its answer, frames
        // relayed to it and mailbox notices wait in its queue for the writer, none are lost.
        if (!stall) {
            std::lock_guard lock(hub_mutex);
            hub.emplace(conn->device, conn);
        }
        auto [aec] = co_await conn->ws.async_accept(upgrade, tuple_awaitable);
        if (aec) {
            conn->open = false;
            unregister(conn);
            co_return;
        }
        conn->ws.text(true);
        if (stall) {
            // Accepted, then deaf and mute: no pongs, no frames, until the client gives up.
            asio::steady_timer t(conn->ws.get_executor());
            t.expires_after(std::chrono::minutes(10));
            co_await t.async_wait(tuple_awaitable);
            co_return;
        }
        // The writer is not running yet, so frames relayed during this delay wait in the queue.
        if (fault && fault->delay_ms > 0) {
            // Slow to go on after the answer, as a loaded server is.
            asio::steady_timer t(conn->ws.get_executor());
            t.expires_after(std::chrono::milliseconds(fault->delay_ms));
            co_await t.async_wait(tuple_awaitable);
        }
        // The writer shares this strand and holds conn itself. Reading stays in this coroutine, so
        // at most one read and one write are under way at a time.
        asio::co_spawn(conn->ws.get_executor(), writer(conn), asio::detached);
        if (fault && fault->close_after_ms > 0) asio::co_spawn(conn->ws.get_executor(), close_later(conn, fault->close_after_ms), asio::detached);
        // A revocation between the upgrade's check and the hub is caught here; this also sets the
        // timer for the session's end.
        check_session(conn);
        // Text frames are call-signalling envelopes to relay; reading also answers pings and
        // notices the close.
        for (;;) {
            beast::flat_buffer b;
            auto [rec, rn] = co_await conn->ws.async_read(b, tuple_awaitable);
            if (rec) break;
            // Binary messages are ignored. After the session has ended the loop still reads, until
            // the writer's close makes the read fail.
            if (!conn->ws.got_text() || conn->session_ended) continue;
            // The sender must still hold a session when each frame arrives, not only at the upgrade.
            if (!session_expiry(ctx, principal->device)) {
                conn->session_ended = true;
                conn->timer.cancel();
                continue;
            }
            auto outcome = relay_call_envelope(ctx, *principal, beast::buffers_to_string(b.data()));
            // An accepted envelope goes to the target's connections through the hub; a refusal
            // goes back to the sender alone. enqueue can be called directly because this coroutine
            // is on conn's strand.
            if (outcome.refusal.empty()) deliver(outcome.target, outcome.text);
            else conn->enqueue(relay_refusal_frame(outcome.refusal));
        }
        // open goes false first, so frames already posted are dropped and the woken writer stops.
        // Cancelling session_timer releases the reference its handler holds on conn.
        conn->open = false;
        conn->timer.cancel();
        conn->session_timer.cancel();
        unregister(conn);
    }

    static asio::awaitable<void> close_later(std::shared_ptr<WsConn> conn, std::int64_t delay_ms) {
        asio::steady_timer t(conn->ws.get_executor());
        t.expires_after(std::chrono::milliseconds(delay_ms));
        co_await t.async_wait(tuple_awaitable);
        // The connection may have ended during the wait. Otherwise open goes false before the
        // close, so the writer starts no further frame.
        if (!conn->open) co_return;
        conn->open = false;
        conn->timer.cancel();
        co_await conn->ws.async_close(websocket::close_code::going_away, tuple_awaitable);
    }

    static asio::awaitable<void> writer(std::shared_ptr<WsConn> conn) {
        // Static because async_write does not copy its buffer: the text has to outlive the write.
        static const std::string frame = "{\"type\":\"sync\"}";
        // The order of the checks is the priority: an ended session or an overflow closes before
        // anything queued is sent, and relayed frames go ahead of the sync notice.
        while (conn->open) {
            if (conn->session_ended) {
                // Frames still queued for it are dropped with the session.
                conn->open = false;
                co_await conn->ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "session ended"),
                                              tuple_awaitable);
                break;
            }
            if (conn->overflow) {
                conn->open = false;
                co_await conn->ws.async_close(websocket::close_code::policy_error, tuple_awaitable);
                break;
            }
            if (!conn->out.empty()) {
                // Moved into this frame, which keeps the bytes alive during the write while
                // enqueue may add to the queue. The freed slot counts at once, so 256 more can
                // wait behind it.
                const std::string next = std::move(conn->out.front());
                conn->out.pop_front();
                auto [ec, n] = co_await conn->ws.async_write(asio::buffer(next), tuple_awaitable);
                if (ec) break;
                continue;
            }
            if (conn->pending) {
                // Cleared before the write, so a notice that arrives during it raises the flag
                // again and gets its own sync frame.
                conn->pending = false;
                auto [ec, n] = co_await conn->ws.async_write(asio::buffer(frame), tuple_awaitable);
                if (ec) break;
                continue;
            }
            // Nothing suspends between the checks above and this wait, and changes to the flags
            // run on the same strand, so a wake-up cannot slip in between and be lost.
            conn->timer.expires_at(asio::steady_timer::time_point::max());
            co_await conn->timer.async_wait(tuple_awaitable);
        }
    }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Destroying a std::thread that is still joinable ends the process, so the pool is joined first.
// After an explicit stop() this finds no threads left.
Server::~Server() { stop(); }

void Server::start() {
    auto& i = *impl_;
    // bind_address must be a literal IP address; make_address throws on a host name.
    const tcp::endpoint ep(asio::ip::make_address(i.ctx.config.bind_address), i.ctx.config.port);
    i.acceptor.open(ep.protocol());
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    i.acceptor.set_option(asio::socket_base::reuse_address(true));
    i.acceptor.bind(ep);
    i.acceptor.listen();
    asio::co_spawn(i.ioc, i.accept_loop(), asio::detached);
    asio::co_spawn(i.ioc, i.sweep_loop(), asio::detached);
    // The loops are spawned first because run() returns at once when it has no work. A thread
    // count of 0 still gives one thread.
    for (int n = 0; n < std::max(1, i.ctx.config.threads); ++n) i.threads.emplace_back([&i] { i.ioc.run(); });
}

// Asks the socket rather than the config, so it gives the real port when 0 was configured. Needs
// start() to have bound the acceptor.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

// Must be called from outside the pool, since a thread cannot join itself. Stopping ioc abandons
// what is under way: open connections get no closing message, and their coroutines are released
// when ioc is destroyed.
void Server::stop() {
    auto& i = *impl_;
    i.ioc.stop();
    for (auto& t : i.threads)
        if (t.joinable()) t.join();
    i.threads.clear();
}

// Returns at once if start() has not run, as there are no threads to join.
void Server::wait() {
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

}  // namespace quoralin::server
