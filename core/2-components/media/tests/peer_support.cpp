/*
 * Drives two peer connections from ordinary blocking test code on one io_context, and supplies a
 * scripted ICE transport that needs no network. The PeerPair constructor builds both ends with
 * their handlers attached, negotiate then carries the offer and answer between them through
 * run_task, and the handlers fill each side's Observed as events arrive. Coroutines spawned on the
 * context advance only while it is being run, which here means inside run_until, so a test
 * alternates between starting work and waiting for a condition.
 */
#include "peer_support.hpp"

#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quoralin::media::test {

// `done` is tested before the clock, so a condition that already holds succeeds even with a zero
// limit. An exception leaving a handler passes out through run_for, which is how the rethrow in
// run_task reaches the test.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // A context that runs out of work stops, and run_for on a stopped context returns at once,
        // so without the restart later work would not run.
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
        // An idle context makes run_for return early; the sleep keeps the loop from spinning until
        // the limit.
        if (io.stopped() && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

MediaEngine default_engine() {
    MediaEngine engine;
    if (auto registered = engine.register_default_codecs(); !registered)
        throw std::runtime_error("register the default codecs: " + registered.error().full());
    return engine;
}

std::shared_ptr<TrackLocalStaticSample> opus_track() {
    return std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{"audio/opus", 48000, 2, "", {}}, "audio", "quoralin");
}

// Searches the whole history, so a state that was entered and left again still counts.
bool Observed::reached(PeerConnectionState s) const {
    return std::find(states.begin(), states.end(), s) != states.end();
}

void observe(PeerConnection& pc, std::shared_ptr<Observed> into) {
    pc.on_peer_connection_state_change([into](PeerConnectionState s) -> asio::awaitable<void> {
        into->states.push_back(s);
        co_return;
    });
    pc.on_ice_candidate([into](std::optional<IceCandidate> c) -> asio::awaitable<void> {
        into->candidates.push_back(std::move(c));
        co_return;
    });
    pc.on_track([into](std::shared_ptr<RemoteTrack> t) -> asio::awaitable<void> {
        into->tracks.push_back(std::move(t));
        co_return;
    });
}

PeerPair::PeerPair(asio::io_context& context, Configuration configuration, ReportSettings reports, Wrap wrap)
    : io(context) {
    auto links = make_loopback_udp_pair(io.get_executor());
    if (!links) throw std::runtime_error(links.error().full());
    a_link = links->first;
    b_link = links->second;
    for (auto [peer, link] : {std::pair{&a, a_link}, std::pair{&b, b_link}}) {
        // Only the connection sees the wrapped link; a_link and b_link keep naming the bare ones.
        auto used = wrap ? wrap(link, peer == &a) : link;
        auto pc = PeerConnection::create(io.get_executor(), configuration, default_engine(), reports,
                                         make_direct_ice_transport(io.get_executor(), used));
        if (!pc) throw std::runtime_error(pc.error().full());
        peer->pc = *pc;
        peer->track = opus_track();
        peer->sender = *peer->pc->add_track(peer->track);
        observe(*peer->pc, peer->seen);
    }
}

Status PeerPair::negotiate(const std::function<void(std::string&)>& edit_offer,
                           const std::function<void(std::string&)>& edit_answer) {
    return run_task(io, [&]() -> asio::awaitable<Status> {
        auto offer = co_await a.pc->create_offer();
        if (!offer) co_return fail(offer.error());
        if (auto ok = co_await a.pc->set_local_description(*offer); !ok) co_return ok;
        // The edit works on a copy made after A has applied its own offer, so A keeps the original
        // text and only B sees the change. The answer is handled the same way in the other
        // direction.
        std::string offer_text = offer->sdp;
        if (edit_offer) edit_offer(offer_text);
        if (auto ok = co_await b.pc->set_remote_description(*SessionDescription::offer(offer_text)); !ok) co_return ok;
        auto answer = co_await b.pc->create_answer();
        if (!answer) co_return fail(answer.error());
        if (auto ok = co_await b.pc->set_local_description(*answer); !ok) co_return ok;
        std::string answer_text = answer->sdp;
        if (edit_answer) edit_answer(answer_text);
        co_return co_await a.pc->set_remote_description(*SessionDescription::answer(answer_text));
    }());
}

asio::awaitable<Result<IceCredentials>> RecordingIce::local_credentials() {
    co_return IceCredentials{"localUfragLocalU", "localPasswordLocalPasswordLocalPa"};
}

asio::awaitable<Status> RecordingIce::gather(CandidateSink sink) {
    for (auto& c : to_gather) {
        // Recorded before the sink runs, so local_candidates already includes the candidate if the
        // sink asks for it.
        gathered.push_back(c);
        sink(c);
    }
    // The empty value marks the end of gathering and is sent even when to_gather is empty.
    sink(std::nullopt);
    co_return Status{};
}

asio::awaitable<Status> RecordingIce::add_remote_candidate(std::string candidate) {
    if (candidate.starts_with("bad")) co_return fail("unreadable candidate");
    remote_candidates.push_back(std::move(candidate));
    co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<DatagramTransport>>> RecordingIce::start(IceRole role, IceCredentials credentials) {
    started_as = role;
    remote = std::move(credentials);
    if (state_sink) state_sink(IceConnectionState::checking);
    // The timer serves as a signal: it has no reachable expiry, so the wait ends when close
    // cancels it. as_tuple delivers that cancellation as a value instead of an exception, and
    // start goes on to return its failure.
    wait.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail("ICE transport is closed");
}

asio::awaitable<void> RecordingIce::close() {
    // While this wait is pending, `closed` stays false and a pending start is not released.
    if (close_hangs) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    closed = true;
    wait.cancel();
    co_return;
}

std::size_t open_descriptors() {
    // The count includes the descriptor the directory iterator itself holds open, so compare two
    // calls rather than reading one as an exact figure.
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace quoralin::media::test
