/*
 * Runs one side of an audio call from set-up to goodbye on a single coroutine. It wires capture
 * and playback to the peer connection, opens the signaling socket, and then repeatedly serves one
 * of three sources: a periodic tick, signals waiting to be sent, and items read from the socket.
 * Handlers return an optional status, and a set one ends the call with that result. The shared
 * running flag is the other way out: a remote hangup or a failed peer connection clears it, and
 * the next pass says goodbye. The queues must exist before the callbacks and reader that feed
 * them, so audio and peer set-up comes before the socket.
 */
#include "quoralin/webrtc_call/signaling_loop.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quoralin/net/http.hpp>
#include <quoralin/net/websocket.hpp>
#include <quoralin/records/encoding.hpp>

#include "quoralin/webrtc_call/audio_capture.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"
#include "quoralin/webrtc_call/signaling.hpp"

namespace quoralin::webrtc_call {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
namespace net = client_core::net;

namespace {

// Time limits are checked on ticks, so they are noticed with about this precision. A cleared
// running flag wakes nobody either, so an idle loop sees it at the next tick.
constexpr auto kTick = 100ms;
constexpr auto kConnectBound = 10s;
// Counted from the session start given in the inputs, not from the socket's opening. The failure
// text in on_tick names the 60 seconds too, so the two change together.
constexpr auto kSetupLimit = 60s;
constexpr auto kLostGrace = 15s;
constexpr auto kReadyPeriod = 1s;
constexpr auto kPingPeriod = 15s;
constexpr auto kSendBound = 5s;
// Longer than two ping periods: on a quiet line pings go out at about 15 s and 30 s, and a sign of
// life after either one restarts the 45 s count.
constexpr auto kSilenceLimit = 45s;
constexpr auto kGoodbyeBound = 2s;
constexpr std::uint64_t kMaxIncomingFrame = 128 * 1024;

// A bounded queue read by the loop alone, on the loop's executor. Putting wakes the loop; a
// waiting put checks back for room now and then (the queue is rarely full).
template <typename T>
class LoopQueue {
public:
    explicit LoopQueue(std::size_t capacity) : capacity_(capacity) {}

    // Returns false when the queue is closed or full, and the value is then lost to the caller
    // unless a copy was kept. Cancelling the timer ends the loop's sleep early; if the loop is
    // busy the cancel does nothing, and the item is found by the empty() checks made before the
    // next sleep.
    bool try_push(T value) {
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        if (wake_) wake_->cancel();
        return true;
    }
    asio::awaitable<bool> push(T value) {
        while (!closed_ && items_.size() >= capacity_) {
            asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
            co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Nothing suspends between the check for room and this push, so the room just seen is
        // still there. After close() the wait ends and this gives false.
        co_return try_push(std::move(value));
    }
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    bool empty() const { return items_.empty(); }
    // Drops what is queued and makes later puts fail. A put already waiting notices at its next 5
    // ms check and returns false.
    void close() {
        closed_ = true;
        items_.clear();
    }
    // The timer is borrowed. It must be unset with nullptr before the timer is destroyed, or a
    // later push would cancel a dead object.
    void wake_through(asio::steady_timer* timer) { wake_ = timer; }

private:
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    asio::steady_timer* wake_ = nullptr;
};

using SignalQueue = LoopQueue<Signal>;

// What the socket's reader hands the loop: a message, the end of the stream, or an error.
struct SocketItem {
    enum Kind { text, binary, end, error } kind = end;
    std::string payload;  // the text, or the error's message
};
using ItemQueue = LoopQueue<SocketItem>;

// Gives an index from 0 to n - 1, so n must not be zero.
std::size_t pick_start(std::size_t n) {
    static thread_local std::minstd_rand random(std::random_device{}());
    return static_cast<std::size_t>(random() % n);
}

// The cast cuts off the fraction: 14.9 s counts as 14 and does not reach a limit of 15.
bool whole_seconds_reached(CallInstant since, CallInstant now, std::chrono::seconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= limit;
}

bool is_opus(const std::string& mime) {
    std::string lower = mime;
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "audio/opus";
}

// Holds its own references to the socket and the queue, so it does not rely on Loop staying alive.
// It stops after passing on an end or an error, or once the queue is closed. A full queue makes it
// wait, which also pauses reading from the socket.
asio::awaitable<void> read_socket(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<ItemQueue> items) {
    for (;;) {
        auto next = co_await ws->read();
        SocketItem item;
        if (!next) {
            item.kind = next.error().end_of_stream ? SocketItem::end : SocketItem::error;
            item.payload = next.error().message;
        } else if (!*next) {
            // A read that succeeds without a message also means the stream has ended.
            item.kind = SocketItem::end;
        } else {
            item.kind = (*next)->text ? SocketItem::text : SocketItem::binary;
            item.payload = std::move((*next)->payload);
        }
        const bool last = item.kind == SocketItem::end || item.kind == SocketItem::error;
        if (!co_await items->push(std::move(item)) || last) co_return;
    }
}

// The loop ends with this failure text.
std::optional<Status> end(std::string text) { return Status(fail(std::move(text))); }

// A remote candidate that came before the remote description and waits for apply_pending().
struct PendingCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
};

// The state of one call, touched by handlers that run one after another on one executor, so the
// fields need no locks. What callbacks and threads use is held through shared pointers and copied
// into them, so they never reach back into this object.
class Loop {
public:
    Loop(SignalingInputs in, const CallEnvironment& env) : in_(std::move(in)), env_(env) {}

    asio::awaitable<Status> run();
    // Releases whoever still waits to put a signal or a socket item.
    void close_channels() {
        // Either queue can still be null here, when set-up failed before creating it.
        if (queue_) queue_->close();
        if (items_) items_->close();
    }

private:
    using Outcome = std::optional<Status>;  // set: the loop ends with it

    CallInstant now() const { return env_.clock(); }
    asio::awaitable<Status> start_up();
    asio::awaitable<Status> open_socket();
    asio::awaitable<Outcome> on_tick();
    asio::awaitable<Outcome> send_signal(const Signal& signal);
    asio::awaitable<Outcome> on_item(SocketItem item);
    asio::awaitable<Outcome> on_signal(const Signal& signal);
    asio::awaitable<Status> apply_pending();
    asio::awaitable<Status> stop();
    // A waiting put from the loop itself: the queue's only reader must never wait on it.
    void put_own(Signal s) {
        // Once something is pending, newer signals line up behind it, so pending ones keep their
        // order among themselves. try_push gets a copy because a refused value would be gone, and
        // the original is still needed for the pending list.
        if (!own_pending_.empty() || !queue_->try_push(s)) own_pending_.push_back(std::move(s));
    }
    // For signals that may be lost when the queue is full; a dropped ready, for example, is
    // repeated by a later tick.
    void put_or_drop(Signal s) { (void)queue_->try_push(std::move(s)); }

    SignalingInputs in_;
    // Only a reference, so the environment must outlive the loop.
    const CallEnvironment& env_;
    std::shared_ptr<SignalQueue> queue_;
    std::shared_ptr<ItemQueue> items_;
    std::shared_ptr<net::WebSocket> ws_;
    // Shared because the socket's control-frame callback keeps a copy and writes to it as well.
    std::shared_ptr<CallInstant> last_server_activity_ = std::make_shared<CallInstant>();
    std::deque<Signal> own_pending_;
    // One counter for every signal sealed in this call, the final hangup included.
    SendSequence send_sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set once and never cleared. It makes later descriptions be ignored and decides whether a
    // remote candidate is applied at once or kept.
    bool remote_description_set_ = false;
    bool offer_created_ = false;
    std::vector<PendingCandidate> pending_candidates_;
    bool announced_muted_ = false;
    CallInstant next_ready_at_{};
    CallInstant next_ping_at_{};
    // Separates a call still being set up, bound by kSetupLimit, from one that lost its media,
    // bound by kLostGrace.
    bool was_connected_ = false;
    std::optional<CallInstant> lost_since_;
};

// Starts the audio paths before any signaling. Sound goes from the capture thread through a
// channel and the sender task to the local track; in the other direction a reader task per remote
// Opus track feeds the playback thread. A track that cannot be added fails the call before any
// thread is started.
asio::awaitable<Status> Loop::start_up() {
    auto executor = co_await asio::this_coro::executor;
    auto& pc = *in_.peer_connection;
    const auto& flags = in_.flags;
    auto track = std::make_shared<media::TrackLocalStaticSample>(
        media::RtpCodecCapability{"audio/opus", 48000, 2, "", {}}, "audio", "quoralin");
    auto sender = pc.add_track(track);
    if (!sender) co_return fail(sender.error().message());
    asio::co_spawn(executor, rtcp_reader_task(*sender), asio::detached);

    using Payload = std::vector<std::uint8_t>;
    auto [capture_tx, capture_rx] = make_channel<Payload>(kCaptureChannelCapacity);
    // The thread function takes copies of the flags, devices and log instead of `this`, as it may
    // still be running when Loop is gone.
    env_.pool->run([running = flags.running, muted = flags.local_muted, tx = std::move(capture_tx),
                    devices = env_.devices, log = env_.log]() mutable {
        capture_thread_main(running, muted, std::move(tx), running, devices, log);
    });
    asio::co_spawn(executor, audio_sender_task(flags.running, std::move(capture_rx), track), asio::detached);

    auto [playback_tx, playback_rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    env_.pool->run([running = flags.running, speaking = flags.peer_speaking, rx = std::move(playback_rx),
                    devices = env_.devices, log = env_.log]() mutable {
        playback_thread_main(running, speaking, std::move(rx), running, devices, log);
    });

    // The callback keeps the sending end and gives each reader task a copy. Remote tracks with
    // another codec are left unread.
    pc.on_track([executor, tx = std::move(playback_tx)](std::shared_ptr<media::RemoteTrack> remote) -> asio::awaitable<void> {
        if (is_opus(remote->codec().capability.mime_type))
            asio::co_spawn(executor, remote_track_reader_task(std::move(remote), tx), asio::detached);
        co_return;
    });
    pc.on_peer_connection_state_change([running = flags.running, connected = flags.call_connected,
                                        media = in_.media_connected, log = env_.log](media::PeerConnectionState s)
                                           -> asio::awaitable<void> {
        switch (s) {
        case media::PeerConnectionState::connected:
            log("WebRTC peer state: connected");
            connected->store(true);
            media->store(true);
            break;
        // A disconnect may heal, so only the media flag drops and on_tick starts the grace period.
        // Failed and closed are final: they clear running, which sends the loop to stop().
        case media::PeerConnectionState::disconnected:
            media->store(false);
            break;
        case media::PeerConnectionState::failed:
        case media::PeerConnectionState::closed:
            log(s == media::PeerConnectionState::failed ? "WebRTC peer state: Failed" : "WebRTC peer state: Closed");
            running->store(false);
            media->store(false);
            break;
        default:
            break;
        }
        co_return;
    });
    queue_ = std::make_shared<SignalQueue>(kSignalQueueCapacity);
    // Candidates found before the socket is open collect in the queue and go out once the loop
    // runs. When it is full this callback waits instead of dropping one.
    pc.on_ice_candidate([queue = queue_](std::optional<media::IceCandidate> c) -> asio::awaitable<void> {
        // An empty value marks the end of gathering and is not passed to the other side.
        if (!c) co_return;
        auto init = c->to_init();
        Signal signal = candidate_signal(init.candidate, init.sdp_mid, init.sdp_mline_index.value_or(0));
        (void)co_await queue->push(std::move(signal));
    });
    co_return Status{};
}

// Needs start_up() to have run, since the first ready signal goes into the queue created there.
asio::awaitable<Status> Loop::open_socket() {
    auto url = signaling_url(in_.service_origin);
    if (!url) co_return fail(url.error().message());
    const std::string bearer = "Bearer " + in_.access_token;
    // Checked before connecting, so a token that cannot stand in a header ends the call without
    // any network traffic.
    if (!net::valid_header_value(bearer)) co_return fail("Некорректная сессия звонка");
    net::WebSocketOptions options;
    options.connect_timeout = kConnectBound;
    options.max_message_bytes = kMaxIncomingFrame;
    options.ca_file = env_.ca_file;
    std::vector<net::Header> headers;
    headers.push_back(net::Header{"Authorization", bearer, true});
    auto ws = co_await net::WebSocket::connect(*url, std::move(headers), options);
    if (!ws) {
        const auto& e = ws.error();
        if (e.kind == net::FailureKind::builder) co_return fail(e.message);
        if (e.is_timeout()) co_return fail("Сервер звонков не ответил вовремя");
        co_return fail("WebRTC signaling: " + e.message);
    }
    // The handshake is the server's first sign of life; taken before the line is logged, so
    // whoever reads the log never sees a clock older than the loop's.
    *last_server_activity_ = now();
    env_.log("WebRTC signaling socket connected");
    ws_ = std::make_shared<net::WebSocket>(std::move(*ws));
    // Control frames do not pass through the item queue, so they refresh the activity clock here.
    // The callback is set before the reader starts.
    ws_->on_control_frame([last = last_server_activity_, clock = env_.clock] { *last = clock(); });
    items_ = std::make_shared<ItemQueue>(16);
    asio::co_spawn(co_await asio::this_coro::executor, read_socket(ws_, items_), asio::detached);
    // The side that does not initiate speaks first: the initiator creates its offer only on
    // receiving ready.
    if (!in_.is_initiator) put_own(ready_signal());
    co_return Status{};
}

// Checks the limits first and sends afterwards, so an expired call ends without another ping. The
// ping is awaited here, and the loop serves nothing else for up to kSendBound.
asio::awaitable<Loop::Outcome> Loop::on_tick() {
    const auto t = now();
    if (in_.media_connected->load()) {
        was_connected_ = true;
        lost_since_.reset();
    } else if (was_connected_) {
        // The first tick without media fixes the start of the loss. Lost at 100 s and back at 110
        // s resets it; still gone at 115 s ends the call.
        if (!lost_since_) lost_since_ = t;
        if (whole_seconds_reached(*lost_since_, t, kLostGrace)) co_return end("Соединение потеряно. Позвоните ещё раз");
    } else if (whole_seconds_reached(in_.session_started_at, t, kSetupLimit)) {
        co_return end("Не удалось установить звонок за 60 секунд");
    }
    // Repeated each second until an offer has been applied, in case an earlier ready did not reach
    // the initiator. The extra ones do no harm, because offer_created_ allows a single offer.
    if (!in_.is_initiator && !remote_description_set_ && t >= next_ready_at_) {
        put_or_drop(ready_signal());
        next_ready_at_ = t + kReadyPeriod;
    }
    if (whole_seconds_reached(*last_server_activity_, t, kSilenceLimit)) co_return end("Потеряна связь с сервером звонков");
    if (t >= next_ping_at_) {
        auto sent = co_await ws_->send_ping(kSendBound);
        if (!sent) {
            if (sent.error().is_timeout()) co_return end("Сервер звонков не отвечает");
            co_return end(sent.error().message);
        }
        next_ping_at_ = t + kPingPeriod;
    }
    // Compares states rather than counting switches, so muting and unmuting between two ticks
    // sends nothing.
    if (const bool muted = in_.flags.local_muted->load(); muted != announced_muted_) {
        announced_muted_ = muted;
        put_or_drop(media_state_signal(muted));
    }
    co_return std::nullopt;
}

// Seals the signal with the call key and the next sequence state, wraps it in an envelope for the
// peer device and sends it as text. A failure at any step ends the call.
asio::awaitable<Loop::Outcome> Loop::send_signal(const Signal& signal) {
    auto frame = seal_signal(in_.call_key, in_.own_device_id, send_sequence_, signal);
    if (!frame) co_return end(frame.error().message());
    auto text = outgoing_envelope(in_.call_key, in_.peer_device_id, *frame);
    if (!text) co_return end(text.error().message());
    auto sent = co_await ws_->send_text(std::move(*text), kSendBound);
    if (!sent) {
        if (sent.error().is_timeout()) co_return end("Сервер звонков не отвечает");
        co_return end("WebRTC signaling: " + sent.error().message);
    }
    co_return std::nullopt;
}

asio::awaitable<Status> Loop::apply_pending() {
    // Takes the whole list out first, leaving the member empty before the first suspension. The
    // first candidate refused ends the call.
    auto pending = std::exchange(pending_candidates_, {});
    for (auto& c : pending) {
        media::IceCandidateInit init{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index, std::nullopt};
        auto ok = co_await in_.peer_connection->add_ice_candidate(std::move(init));
        if (!ok) co_return fail(ok.error().message());
    }
    co_return Status{};
}

// Acts according to role: ready and answer count only for the initiator, offer only for the other
// side. A signal for the wrong role or of an unknown kind matches no branch and is ignored.
asio::awaitable<Loop::Outcome> Loop::on_signal(const Signal& signal) {
    auto& pc = *in_.peer_connection;
    const std::string kind = signal_kind(signal);
    env_.log("WebRTC signal received: " + kind);
    if (kind == "ready" && in_.is_initiator && !offer_created_) {
        offer_created_ = true;
        auto offer = co_await pc.create_offer();
        if (!offer) co_return end(offer.error().message());
        if (auto ok = co_await pc.set_local_description(*offer); !ok) co_return end(ok.error().message());
        // Gathering begins with the local description, so candidates can be queued ahead of this
        // offer. The receiving side copes by keeping early ones until it has the description.
        put_own(sdp_signal("offer", offer->sdp));
    } else if ((kind == "offer" && !in_.is_initiator) || (kind == "answer" && in_.is_initiator)) {
        // A repeated description is ignored; the first one stands for the whole call.
        if (remote_description_set_) co_return std::nullopt;
        auto sdp = string_member(signal, "sdp");
        if (!sdp) co_return end(kind == "offer" ? "Нет SDP offer" : "Нет SDP answer");
        auto description = kind == "offer" ? media::SessionDescription::offer(*sdp) : media::SessionDescription::answer(*sdp);
        if (!description) co_return end(description.error().message());
        if (auto ok = co_await pc.set_remote_description(*description); !ok) co_return end(ok.error().message());
        remote_description_set_ = true;
        // Early candidates can be added only now that the remote description is in place.
        if (auto ok = co_await apply_pending(); !ok) co_return end(ok.error().message());
        if (kind == "offer") {
            auto answer = co_await pc.create_answer();
            if (!answer) co_return end(answer.error().message());
            if (auto ok = co_await pc.set_local_description(*answer); !ok) co_return end(ok.error().message());
            put_own(sdp_signal("answer", answer->sdp));
        }
    } else if (kind == "hangup") {
        // No outcome is returned: run() sees the cleared flag on its next pass and leaves through
        // stop(), which answers with a hangup of its own.
        in_.flags.running->store(false);
    } else if (kind == "media_state") {
        in_.flags.peer_muted->store(muted_member(signal));
    } else if (kind == "ice_candidate") {
        auto candidate = string_member(signal, "candidate");
        if (!candidate) co_return end("Нет ICE candidate");
        PendingCandidate c{std::move(*candidate), string_member(signal, "sdp_mid"), mline_index_member(signal)};
        if (remote_description_set_) {
            media::IceCandidateInit init{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index, std::nullopt};
            auto ok = co_await pc.add_ice_candidate(std::move(init));
            if (!ok) co_return end(ok.error().message());
        } else if (pending_candidates_.size() < kMaxPendingCandidates) {
            pending_candidates_.push_back(std::move(c));
        } else {
            co_return end("Слишком много ICE-кандидатов до установки соединения");
        }
    }
    co_return std::nullopt;
}

asio::awaitable<Loop::Outcome> Loop::on_item(SocketItem item) {
    // A closed stream counts as a normal end, with the result of stop(), whereas a read error
    // fails the call.
    if (item.kind == SocketItem::end) co_return std::optional<Status>(co_await stop());
    if (item.kind == SocketItem::error) co_return end("WebRTC signaling: " + item.payload);
    *last_server_activity_ = now();
    // Binary messages carry no signals but have already counted as a sign of life above.
    if (item.kind != SocketItem::text) co_return std::nullopt;
    auto envelope = records::parse<records::RtcSignalEnvelope>(item.payload);
    // Text that is no envelope, or belongs to another call or device pair, is skipped. Once an
    // envelope matches this call, bad encoding or a frame that cannot be opened ends it.
    if (!envelope || !envelope_for_call(*envelope, in_.call_key, in_.own_device_id, in_.peer_device_id))
        co_return std::nullopt;
    auto frame = records::base64_decode_padded(envelope->payload.ciphertext);
    if (!frame) co_return end("Повреждённый WebRTC signal");
    auto signal = open_signal(in_.call_key, in_.peer_device_id, *frame);
    if (!signal) co_return end(signal.error().message());
    co_return co_await on_signal(*signal);
}

// Sends a hangup and closes the socket, each within kGoodbyeBound. Their results are ignored, so
// an unreachable server does not turn a normal ending into a failure.
asio::awaitable<Status> Loop::stop() {
    auto frame = seal_signal(in_.call_key, in_.own_device_id, send_sequence_, hangup_signal());
    if (!frame) co_return fail(frame.error().message());
    auto text = outgoing_envelope(in_.call_key, in_.peer_device_id, *frame);
    if (!text) co_return fail(text.error().message());
    (void)co_await ws_->send_text(std::move(*text), kGoodbyeBound);
    (void)co_await ws_->close_bare(kGoodbyeBound);
    co_return Status{};
}

asio::awaitable<Status> Loop::run() {
    if (auto ok = co_await start_up(); !ok) co_return ok;
    if (auto ok = co_await open_socket(); !ok) co_return ok;

    const auto start = *last_server_activity_;
    announced_muted_ = in_.flags.local_muted->load();
    // The first ready was queued in open_socket(), so the repeats start one period later.
    next_ready_at_ = start + kReadyPeriod;
    next_ping_at_ = start + kPingPeriod;
    put_or_drop(media_state_signal(announced_muted_));

    asio::steady_timer wake(co_await asio::this_coro::executor);
    queue_->wake_through(&wake);
    items_->wake_through(&wake);
    // Declared after the timer and so destroyed before it, which unhooks the queues on every way
    // out while the timer still exists.
    struct Unwake {
        Loop& loop;
        ~Unwake() {
            loop.queue_->wake_through(nullptr);
            loop.items_->wake_through(nullptr);
        }
    } unwake{*this};
    // Ticks are paced by the steady clock, while the limits inside on_tick use the environment's
    // clock. Starting at the present moment makes the first tick due at once.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (!in_.flags.running->load()) co_return co_await stop();
        Outcome outcome;
        if (!own_pending_.empty()) {
            Signal s = std::move(own_pending_.front());
            own_pending_.pop_front();
            outcome = co_await send_signal(s);
        } else {
            // Whatever is ready, tried in a random order each time.
            const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
            // The random starting point keeps a busy source from starving the others. With tick
            // and socket ready and a start of 1, index 1 is passed over and 2, the socket, is
            // chosen.
            const bool ready[3] = {tick_due, !queue_->empty(), !items_->empty()};
            int choice = -1;
            for (int k = 0, first = static_cast<int>(pick_start(3)); k < 3 && choice < 0; ++k)
                if (ready[(first + k) % 3]) choice = (first + k) % 3;
            if (choice < 0) {
                // Sleeps until the next tick or until a push cancels the timer. Both cases simply
                // look again, so the error code is of no interest.
                wake.expires_at(next_tick);
                (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (choice == 0) {
                // Advances from the planned time, not the present, so ticks do not drift. If a
                // send ends 350 ms past the planned time, four ticks are due and each gets its
                // turn.
                next_tick += kTick;
                outcome = co_await on_tick();
            } else if (choice == 1) {
                // The emptiness check above still holds, as nothing has suspended since.
                Signal signal = *queue_->pop();
                outcome = co_await send_signal(signal);
            } else {
                SocketItem item = *items_->pop();
                outcome = co_await on_item(std::move(item));
            }
        }
        if (outcome) co_return std::move(*outcome);
    }
}

}  // namespace

// Closes the queues whether the call ended well or badly, which releases a candidate callback or
// socket reader still waiting for room. The environment is taken by reference and must outlive
// this coroutine.
asio::awaitable<Status> run_signaling_loop(SignalingInputs inputs, const CallEnvironment& env) {
    auto loop = std::make_shared<Loop>(std::move(inputs), env);
    auto result = co_await loop->run();
    loop->close_channels();
    co_return result;
}

}  // namespace quoralin::webrtc_call
