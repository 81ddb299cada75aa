// Start-up of the sync loop (session, identity, trust, clients, feed, publication) and the
// worker that runs it. Start failures are retried after the loop's waits rather than ending it.
#include <quoralin/sync/sync_loop.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <quoralin/crypto/publication.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/multi_device/bootstrap.hpp>
#include <quoralin/multi_device/own_trust.hpp>
#include <quoralin/multi_device/trust_sync.hpp>
#include <quoralin/records/time.hpp>
#include <quoralin/service/session_refresh.hpp>
#include <quoralin/store/account.hpp>

#include "sync_loop_impl.hpp"

namespace quoralin::client_core::inline sync {

namespace asio = boost::asio;
namespace cs = client_core::store;

// Runs one sync loop on its own single-threaded io_context, from start-up to a terminal callback.
// run() repeats start() until it is ready, ends or a stop is requested, and the Start value of a
// failed attempt picks the wait before the next. Each attempt begins again at the top, but the
// session once read, the started feed and the stored identity carry over. The clients copy the
// access token out of session_, so the session must be settled before they are built. The feed
// shares only the SyncControl with the loop, and through it a text frame can also shorten a retry
// wait.
std::int64_t system_now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Loop::Loop(SyncConfig config) : cfg_(std::move(config)) {
    control_ = cfg_.control ? cfg_.control : std::make_shared<SyncControl>();
    if (!cfg_.now_ms) cfg_.now_ms = system_now_ms;
}

// A token counts as due 30 seconds before it expires: with now at 1,000,000 an expiry of 1,030,000
// is due and 1,030,001 is not. A missing or unparsable expiry is never due.
bool Loop::refresh_due() const {
    if (!session_.access_expires_at) return false;
    auto expiry = records::parse_rfc3339_strict(*session_.access_expires_at);
    if (!expiry) return false;
    const std::int64_t now = cfg_.now_ms();
    // Saturates instead of adding when now lies within 30000 of INT64_MAX, because signed overflow
    // is undefined.
    const std::int64_t deadline = now > INT64_MAX - 30000 ? INT64_MAX : now + 30000;
    return expiry->unix_ms() <= deadline;
}

bool refresh_may_recover(const client_core::RefreshFailure& failure) {
    // A failure that carries credentials is final whatever its kind, so this test comes before the
    // kinds.
    if (failure.credentials) return false;
    // The exchange itself failed: no answer came, so the session may still be good later.
    return failure.kind == ErrorKind::offline || failure.kind == ErrorKind::timeout ||
           failure.kind == ErrorKind::transport;
}

// Only a successful read sets session_read_. Until then each start() asks the store again and
// falls back to the configured token; afterwards a refreshed session_ is kept and not overwritten
// by a retry.
void Loop::load_session() {
    if (session_read_) return;
    if (cfg_.credentials) {
        if (auto stored = load_stored_session(*cfg_.credentials)) {
            session_ = std::move(*stored);
            session_read_ = true;
            return;
        }
    }
    // The fallback has no expiry, so refresh_due() stays false for it and start() goes on with the
    // token as given.
    session_ = StoredSession{1, cfg_.access_token, "", std::nullopt, std::nullopt};
}

asio::awaitable<Result<StoredSession, client_core::RefreshFailure>> Loop::refresh() {
    if (!cfg_.credentials)
        co_return tl::unexpected(client_core::RefreshFailure{"Session expired and cannot be refreshed", std::nullopt});
    co_return co_await refresh_stored_session(cfg_.target, *cfg_.credentials, session_);
}

// The identity exists before anything needs it: the trust genesis signs with it.
Status Loop::ensure_identity() {
    const crypto::Uuid device(cfg_.device_id);
    const crypto::PickleKey key(cfg_.pickle_key);
    // Held from the load to the save, so that other holders of this mutex cannot change the crypto
    // state between the two.
    std::lock_guard guard(client_core::crypto_state_mutex());
    // The second attempt serves a lost race: the first finds no snapshot, creates one and is
    // refused as stale, then the second loads the winner's snapshot and checks it like any stored
    // one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stored = cs::load_crypto_snapshot(cfg_.store);
        if (!stored) return fail(std::move(stored.error()));
        if (*stored) {
            const std::string_view json(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
            auto state = crypto::decode_crypto_snapshot(json, key);
            if (!state) return fail(std::move(state.error()));
            // An identity of another device is an error and is left in place, not replaced by a
            // new one.
            if (state->device_id != device) return fail("stored E2EE identity belongs to another device");
            return {};
        }
        auto state = crypto::create_device_identity(device);
        if (!state) return fail(std::move(state.error()));
        auto bytes = crypto::encode_crypto_snapshot(*state, key);
        if (!bytes) return fail(std::move(bytes.error()));
        // Saved on the expectation that no snapshot exists yet, so an identity written meanwhile
        // is not overwritten.
        auto saved = cs::save_crypto_snapshot(
            cfg_.store, cs::SnapshotExpectation::none(),
            {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        if (saved) return {};
        if (saved.error().kind() != ErrorKind::stale) return fail(std::move(saved.error()));
    }
    return fail("E2EE identity creation raced with another writer");
}

Result<ServiceClient> Loop::build_client(std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                                         std::optional<DeviceIdentity> device) const {
    // Checked before the HTTP client is built, so a blank token becomes a start failure here and
    // not a refused request later.
    if (is_blank(session_.access_token)) return fail("access token cannot be empty");
    auto options = cfg_.target.base;
    options.connect_timeout = connect;
    options.request_timeout = whole;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) return fail(http.error().to_error());
    return ServiceClient{cfg_.store, trim_trailing_slashes(cfg_.target.origin), session_.access_token,
                         std::move(*http), std::move(device)};
}

// Needs general_ to hold a client already, since it is dereferenced here; start() sets it just
// before the call. The local account must exist too, as its user id goes into the crypto context.
Status Loop::build_crypto() {
    auto account = cs::load_local_account(cfg_.store);
    if (!account) return fail(std::move(account.error()));
    if (!*account) return fail("local account is unavailable");
    auto made = make_device_crypto(*general_, DeviceCryptoConfig{cfg_.store, cfg_.target.origin, session_.access_token,
                                                                 cfg_.device_id, (*account)->user_id,
                                                                 cfg_.pickle_key, cfg_.target.base.ca_file});
    if (!made) return fail(std::move(made.error()));
    endpoint_ = std::move(made->endpoint);
    crypto_.emplace(std::move(made->client));
    return {};
}

asio::awaitable<Loop::Start> Loop::start() {
    load_session();
    if (refresh_due()) {
        auto refreshed = co_await refresh();
        if (!refreshed) {
            // The session is left as it was, so the next start() finds it still due and tries the
            // refresh again. Any other failure sends the terminal callback first and then ends the
            // run.
            if (refresh_may_recover(refreshed.error())) co_return Start::retry_offline;
            finish_stopped(refreshed.error());
            co_return Start::end;
        }
        session_ = std::move(*refreshed);
    }

    if (auto identity = ensure_identity(); !identity) {
        if (cfg_.callbacks.e2ee_init_failed) cfg_.callbacks.e2ee_init_failed();
        co_return Start::retry_idle;
    }

    multi_device::TrustBootstrapInput trust{cfg_.store, cfg_.target.origin, session_.access_token, cfg_.device_id,
                                            crypto::PickleKey(cfg_.pickle_key), nullptr, nullptr};
    {
        multi_device::TransportLimits limits;
        limits.ca_file = cfg_.target.base.ca_file;
        auto transport = multi_device::make_https_transport(limits);
        if (transport) trust.transport = *transport;
    }
    if (auto trusted = multi_device::run_trust_bootstrap(trust); !trusted) {
        if (cfg_.callbacks.device_trust_unavailable) cfg_.callbacks.device_trust_unavailable();
        co_return net::is_network_error(trusted.error()) ? Start::retry_offline : Start::retry_idle;
    }

    auto events = build_client(std::chrono::seconds(10), std::chrono::seconds(45), std::nullopt);
    if (!events) co_return Start::retry_idle;
    events_.emplace(std::move(*events));

    // The feed coroutine loops on its own, so a second start() after a later failure must not
    // spawn another. It takes its arguments by value and keeps the token of the start that spawned
    // it.
    if (!feed_started_) {
        feed_started_ = true;
        asio::co_spawn(co_await asio::this_coro::executor,
                       run_realtime_channel(cfg_.target.origin, cfg_.target.base.ca_file, session_.access_token,
                                            control_, cfg_.timings.feed_reconnect),
                       asio::detached);
    }

    // Unlike the events client, this one carries the device identity and allows 180 seconds for a
    // whole request instead of 45.
    auto general = build_client(std::chrono::seconds(15), std::chrono::seconds(180),
                                DeviceIdentity{cfg_.device_id, cfg_.pickle_key});
    if (!general) co_return Start::retry_idle;
    general_.emplace(std::move(*general));
    if (auto built = build_crypto(); !built) {
        if (cfg_.callbacks.e2ee_init_failed) cfg_.callbacks.e2ee_init_failed();
        co_return Start::retry_idle;
    }
    if (auto published = client_core::ensure_identity_published(*crypto_); !published) {
        if (cfg_.callbacks.e2ee_init_failed) cfg_.callbacks.e2ee_init_failed();
        // A network error waits timings.offline, anything else timings.online_idle; either way the
        // next attempt rebuilds both clients and the crypto context.
        co_return net::is_network_error(published.error()) ? Start::retry_offline : Start::retry_idle;
    }
    if (cfg_.callbacks.e2ee_ready) cfg_.callbacks.e2ee_ready();
    co_return Start::ready;
}

asio::awaitable<void> Loop::run() {
    // Speed only: without it every store call of a pass checkpoints the log as it closes. A store
    // that cannot be opened fails the passes' own calls, which report it.
    const auto kept = cs::keep_open(cfg_.store);
    for (;;) {
        // Tested before each start. request_stop() also wakes the wait below, so a stop during a
        // retry pause comes here without sitting the pause out.
        if (control_->stop_requested()) break;
        const Start started = co_await start();
        // start() has already sent the stopped callback, so finish_ended() must not follow.
        if (started == Start::end) co_return;
        if (started == Start::ready) {
            co_await passes();
            co_return;
        }
        co_await wait_or_wake(*control_,
                              started == Start::retry_offline ? cfg_.timings.offline : cfg_.timings.online_idle);
    }
    finish_ended();
    co_return;
}

void Loop::refresh_account_devices_if_unlisted() {
    bool unlisted = false;
    if (auto senders = cs::unlisted_senders(cfg_.store, senders_read_through_)) {
        senders_read_through_ = senders->through;
        // The insert stands left of the || so that it runs for each sender; the other way round,
        // the first new one would short-circuit the rest and leave them unrecorded.
        for (const auto& id : senders->devices) unlisted = senders_looked_up_.insert(id.to_string()).second || unlisted;
    }
    // Until the first success devices_fetched_ is false and each call goes on to fetch; after it,
    // only a sender not seen before leads to another fetch.
    if (devices_fetched_ && !unlisted) return;
    multi_device::TransportLimits limits;
    limits.ca_file = cfg_.target.base.ca_file;
    auto transport = multi_device::make_https_transport(limits);
    if (!transport) return;
    auto session = multi_device::MultiDeviceSession::create(cfg_.store, cfg_.target.origin, session_.access_token,
                                                            cfg_.device_id, *transport);
    if (!session) return;
    // Not fetched: the next pass tries again; a sender already looked up is not asked about twice.
    auto refreshed = multi_device::refresh_trust_chain(*session);
    if (!refreshed) return;
    devices_fetched_ = true;
    if (cfg_.callbacks.account_devices) cfg_.callbacks.account_devices(refreshed->devices);
}

void Loop::finish_stopped(const client_core::RefreshFailure& why) {
    // Set before the callback runs, so that a callback that throws is not followed by a second
    // terminal one from run_sync_worker().
    terminal_sent_ = true;
    if (cfg_.callbacks.stopped) cfg_.callbacks.stopped(why);
}

void Loop::finish_restart(const std::string& token) {
    terminal_sent_ = true;
    if (cfg_.callbacks.restart_with_token) cfg_.callbacks.restart_with_token(token);
}

void Loop::finish_ended() {
    terminal_sent_ = true;
    if (cfg_.callbacks.ended) cfg_.callbacks.ended();
}

void run_sync_worker(SyncConfig config) {
    // Copied out first, because config is moved into the loop and the callback may be needed after
    // it.
    auto ended = config.callbacks.ended;
    {
        // Every pass runs a few dozen small store operations on this thread: one connection
        // for all of them, instead of one opened (and its schema read) for each. Without it
        // (the store not there yet) each opens its own.
        std::unique_ptr<store::SharedConnection> shared;
        if (auto made = store::share_connection(config.store)) shared = std::move(*made);
        asio::io_context io(1);
        sync::Loop loop(std::move(config));
        bool finished = false;
        asio::co_spawn(io, loop.run(), [&](std::exception_ptr) {
            finished = true;
            // The feed never returns while it reconnects, so io.run() would not come back without
            // this stop.
            io.stop();  // takes the change feed down with the loop
        });
        io.run();
        // An escaped exception still ends the run with its one terminal callback.
        if (finished && !loop.terminal_sent() && ended) ended();
    }
}

}  // namespace quoralin::client_core::inline sync
