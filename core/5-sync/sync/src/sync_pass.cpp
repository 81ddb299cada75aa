// One pass of the sync loop, its status line and the wait before the next.
#include <quoralin/crypto/outgoing.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_loop_impl.hpp"

namespace quoralin::client_core::inline sync {

std::string_view describe(PassState state) {
    switch (state) {
        case PassState::queued_offline: return "queued_offline";
        case PassState::disk_full: return "disk_full";
        case PassState::receive_stopped: return "receive_stopped";
        case PassState::offline: return "offline";
        case PassState::session_revoked: return "session_revoked";
        case PassState::decrypt_failed: return "decrypt_failed";
        case PassState::moved: return "moved";
        case PassState::more_to_load: return "more_to_load";
        case PassState::active: return "active";
    }
    return "active";
}

namespace asio = boost::asio;
namespace cs = client_core::store;

bool session_refused(const PassResults& r) {
    return (r.flush && r.flush->authorization_refused) ||
           (!r.received && r.received.error().kind() == ErrorKind::unauthorised);
}

bool store_refused_page(const Error& error) { return error.message() == kStoreRefusedPage; }

PassStatus pass_status(const PassResults& r) {
    // A refused session explains every other failure of the pass: it goes first.
    if (session_refused(r)) return {PassState::session_revoked};
    // Then what the store refused: waiting for the network would not help.
    const auto full = [](const auto& result) { return !result && cs::is_disk_full_error(result.error()); };
    if (full(r.prepared) || full(r.flush) || full(r.received) || full(r.decrypted)) return {PassState::disk_full};
    if (!r.received && store_refused_page(r.received.error())) {
        const auto& chain = r.received.error().chain();
        PassStatus stopped{PassState::receive_stopped};
        stopped.detail = chain.size() > 1 ? chain[1] : r.received.error().root();
        return stopped;
    }
    if (!r.prepared) return {PassState::queued_offline};
    if (!r.flush) return {PassState::offline};
    if (!r.decrypted) return {PassState::decrypt_failed};
    if (!r.received) return {PassState::offline};
    const std::size_t prepared = *r.prepared, sent = r.flush->sent, received = r.received->events,
                      decrypted = *r.decrypted;
    if (prepared || sent || received || decrypted)
        return {PassState::moved, prepared, sent, received, decrypted, true};
    if (r.received->has_more) return {PassState::more_to_load, 0, 0, 0, 0, true};
    return {PassState::active, 0, 0, 0, 0, true};
}

asio::awaitable<bool> Loop::refresh_and_end() {
    auto refreshed = co_await refresh();
    if (refreshed) {
        finish_restart(refreshed->access_token);
        co_return true;
    }
    // Unreachable server: keep passing with the token we have and try again next pass.
    if (refresh_may_recover(refreshed.error())) co_return false;
    finish_stopped(refreshed.error());
    co_return true;
}

asio::awaitable<bool> Loop::pass() {
    if (cfg_.callbacks.pass_started) cfg_.callbacks.pass_started();
    if (refresh_due()) {
        const bool ended = co_await refresh_and_end();
        if (ended) co_return true;
    }
    const std::int64_t now = cfg_.now_ms();
    PassResults r;

    auto encrypted = client_core::encrypt_pending_plaintexts(*crypto_, now, 32);
    Result<std::size_t> uploaded = std::size_t{0};
    if (cfg_.upload_media) uploaded = cfg_.upload_media(*general_, *crypto_, now);
    if (!encrypted) r.prepared = fail(std::move(encrypted.error()));
    else if (!uploaded) r.prepared = fail(std::move(uploaded.error()));
    else r.prepared = *encrypted + *uploaded;

    r.flush = co_await flush_outbox(*events_, now);

    // The pages, read back and saved decrypted on one connection: the events are still in its
    // cache when they are decrypted. Without it each step opens its own.
    std::optional<cs::IngestScope> receiving;
    if (auto opened = cs::IngestScope::open(cfg_.store)) receiving.emplace(std::move(*opened));
    cs::IngestScope* scope = receiving ? &*receiving : nullptr;
    auto fetched = co_await fetch_pages(*events_, scope);
    if (!fetched) {
        r.received = fail(std::move(fetched.error()));
    } else {
        auto decrypted = decrypt_pending(*crypto_, scope);
        if (!decrypted) {
            r.decrypted = fail(decrypted.error());
            r.received = fail(std::move(decrypted.error()));
        } else {
            r.decrypted = decrypted->stored;
            r.received = std::move(*fetched);
            auto acked = co_await acknowledge(*events_, r.received->cursor);
            if (!acked) r.received = fail(std::move(acked.error()));
        }
    }
    receiving.reset();  // not held, with its cache, through the wait

    // Only when the server answered this pass: offline, the lookup would only wait for its time-out.
    if (r.received) refresh_account_devices_if_unlisted();
    if (r.decrypted) raise_notifications(cfg_.store, cfg_.device_id, cfg_.app_visible, cfg_.callbacks.notify);

    // The server refused the session (the outbox or the sync pages): a refresh tells a token
    // that fell due from a device that was revoked.
    if (session_refused(r) && !session_.refresh_token.empty()) {
        const bool ended = co_await refresh_and_end();
        if (ended) co_return true;
    }

    const PassStatus status = pass_status(r);
    const bool moved = (r.prepared && *r.prepared) || (r.flush && r.flush->sent) ||
                       (r.received && r.received->events) || (r.decrypted && *r.decrypted);
    if (moved && cfg_.callbacks.models_changed) cfg_.callbacks.models_changed();
    if (cfg_.callbacks.progress && !cfg_.callbacks.progress(status)) {
        finish_ended();
        co_return true;
    }

    std::chrono::milliseconds wait = status.online ? cfg_.timings.online_idle : cfg_.timings.offline;
    if (r.received && r.received->has_more) {
        wait = cfg_.timings.more_pages;
    } else if (auto pending = cs::pending_send_count(cfg_.store); pending && *pending > 0) {
        wait = cfg_.timings.sends_pending;
    }
    co_await wait_or_wake(*control_, wait);
    co_return false;
}

asio::awaitable<void> Loop::passes() {
    for (;;) {
        if (control_->stop_requested()) break;
        const bool ended = co_await pass();
        if (ended) co_return;
    }
    finish_ended();
    co_return;
}

}  // namespace quoralin::client_core::inline sync
