// The peer connection's transport side: ICE start, DTLS over the selected connection, SRTP
// in both directions, RTCP reports, the connection state, and a bounded close.
#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"
#include "quoralin/media/demux.hpp"
#include "random.hpp"

namespace quoralin::media::detail {
namespace {

// Waits return their error as a value instead of throwing, so a cancelled timer simply resumes the
// loop waiting on it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Large enough for any datagram a peer may send; a connection's reads reuse it.
constexpr std::size_t kReceiveBuffer = 65536;

// Precondition: the description has an audio line with a non-zero port, since the pointer is
// dereferenced unchecked.
const sdp::MediaSection& audio_of(const sdp::SessionDescription& d) { return *sdp::first_audio(d); }

// Our DTLS role from the descriptions: the answer's setup decides.
DtlsRole dtls_role(bool offerer, const sdp::SessionDescription& local, const sdp::SessionDescription& remote) {
    // The offerer reads the peer's answer and the answerer, below, its own, so both ends derive
    // opposite roles from one attribute. An answer of active makes the offerer the server and the
    // answerer the client; a missing setup counts the same way.
    if (offerer) return audio_of(remote).setup == sdp::Setup::passive ? DtlsRole::client : DtlsRole::server;
    return audio_of(local).setup == sdp::Setup::passive ? DtlsRole::server : DtlsRole::client;
}

std::optional<std::uint8_t> send_payload_type(const sdp::SessionDescription& remote, const RtpCodecCapability& codec) {
    std::string_view mime = codec.mime_type;
    // "audio/opus" gives "opus". Without a slash, find yields npos and npos + 1 wraps to 0, so the
    // whole string is compared.
    std::string subtype(mime.substr(mime.find('/') + 1));
    for (auto& c : subtype) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& c : audio_of(remote).codecs) {
        std::string name = c.name;
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The number returned is the one the peer mapped to this codec, which may differ from
        // ours. The first match in the peer's order wins.
        if (name == subtype && c.clock_rate == codec.clock_rate) return c.payload_type;
    }
    return std::nullopt;
}

// Runs `op` detached and waits for it at most until `deadline`; what it leaves undone goes
// on by itself.
asio::awaitable<void> wait_bounded(asio::any_io_executor ex, std::function<asio::awaitable<void>()> op,
                                   std::chrono::steady_clock::time_point deadline) {
    // Flag and timer are shared because `op` may outlive this coroutine when the deadline comes
    // first.
    auto done = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    asio::co_spawn(
        ex,
        [op = std::move(op), done, timer]() -> asio::awaitable<void> {
            co_await op();
            *done = true;
            timer->cancel();
        },
        asio::detached);
    // Cancelling wakes only a wait already pending. Without the flag, an `op` that finished before
    // this point would cost the full wait.
    if (!*done) co_await timer->async_wait(tuple_awaitable);
}

}  // namespace

void PeerCore::update_state() {
    PeerConnectionState next;
    // The first matching case wins: our own close outranks a failure, and a failure outranks the
    // peer's close. ICE connected while DTLS is still connecting gives connecting, because
    // connected needs both.
    if (closed) next = PeerConnectionState::closed;
    else if (ice_state == IceConnectionState::failed || dtls_phase == DtlsPhase::failed) next = PeerConnectionState::failed;
    // The peer's close_notify ends the connection for good.
    else if (dtls_phase == DtlsPhase::closed) next = PeerConnectionState::closed;
    else if (ice_state == IceConnectionState::disconnected) next = PeerConnectionState::disconnected;
    else if ((ice_state == IceConnectionState::connected || ice_state == IceConnectionState::completed) &&
             dtls_phase == DtlsPhase::connected)
        next = PeerConnectionState::connected;
    else if (ice_state == IceConnectionState::checking || ice_state == IceConnectionState::connected ||
             ice_state == IceConnectionState::completed || dtls_phase == DtlsPhase::connecting)
        next = PeerConnectionState::connecting;
    else next = PeerConnectionState::new_;
    // Failed and closed are final; only our own close follows them.
    if ((state == PeerConnectionState::failed || state == PeerConnectionState::closed) && !closed) return;
    // Callers may run this after any change; handlers hear of a state only when it differs from
    // the last one.
    if (next == state) return;
    state = next;
    state_events->post(next);
}

void PeerCore::fail_with(std::string why) {
    // The first reason stays, so a follow-on error cannot hide what started the failure.
    if (failure.empty()) failure = std::move(why);
}

void PeerCore::start_transports() {
    // Runs once, and needs both descriptions set: the remote one is read here, the local one in
    // run_transport.
    if (transports_started || closed) return;
    transports_started = true;
    if (sender) {
        auto pt = send_payload_type(*remote, sender->track->codec());
        // When the peer lists no matching codec the packetizer stays empty, and write_sample then
        // drops samples while reporting success. Sequence number and timestamp start at random
        // values, as RTP recommends.
        if (pt) sender->packetizer.emplace(sender->ssrc, *pt, sender->track->codec().clock_rate,
                                           static_cast<std::uint16_t>(random_u32()), random_u32());
    }
    auto self = shared_from_this();
    // The coroutine holds `self`, which keeps the core alive while it is suspended, even if the
    // PeerConnection is gone. The other loops do the same.
    asio::co_spawn(executor, run_transport(self), asio::detached);
}

asio::awaitable<void> PeerCore::run_transport(std::shared_ptr<PeerCore> self) {
    const auto& remote_audio = audio_of(*remote);
    const IceRole role = offerer ? IceRole::controlling : IceRole::controlled;
    // Named, not built inside the co_await: GCC 12 destroys aggregate temporaries there twice.
    IceCredentials credentials{remote_audio.ice_ufrag, remote_audio.ice_pwd};
    auto started = co_await ice->start(role, std::move(credentials));
    // Close may have run during the wait, and it releases a waiting start with an error. Checking
    // this first keeps that error from being recorded as an ICE failure.
    if (closed) co_return;
    if (!started) {
        fail_with("ICE: " + started.error().message());
        ice_state = IceConnectionState::failed;
        update_state();
        co_return;
    }
    connection = *started;
    auto endpoint = DtlsEndpoint::create(dtls_role(offerer, *local, *remote), certificate,
                                         *normalize_sha256_fingerprint(remote_audio.fingerprint),
                                         configuration.dtls_first_retransmit);
    if (!endpoint) {
        fail_with("DTLS: " + endpoint.error().message());
        dtls_phase = DtlsPhase::failed;
        update_state();
        co_return;
    }
    dtls = std::move(*endpoint);
    dtls_phase = DtlsPhase::connecting;
    update_state();
    // The reader is spawned before the handshake starts, so it is in place for the peer's reply to
    // the first flight.
    asio::co_spawn(executor, read_loop(self), asio::detached);
    dtls->start();
    co_await flush_dtls();
    after_dtls_event();
    // Started after the first flight, so its first wait already knows the retransmission time.
    if (!closed) asio::co_spawn(executor, dtls_timer_loop(self), asio::detached);
}

asio::awaitable<void> PeerCore::flush_dtls() {
    if (!dtls || !connection) co_return;
    // A flight the transport refuses is a lost flight: the DTLS timer sends it again, so the
    // rest of this one is not tried.
    for (auto& datagram : dtls->take_outgoing()) {
        // Each send can suspend, and close may run meanwhile.
        if (closed) break;
        if (!co_await connection->send(datagram)) break;
    }
}

// Carries the DTLS endpoint's state over into dtls_phase. Call it after each step that drives the
// endpoint, once flush_dtls has sent what that step produced.
void PeerCore::after_dtls_event() {
    if (closed || !dtls) return;
    switch (dtls->state()) {
        case DtlsState::connecting: return;
        case DtlsState::connected: {
            // DTLS datagrams can still arrive after the handshake. Going on would replace the SRTP
            // session, losing its replay and rollover state, and start a second report loop.
            if (dtls_phase == DtlsPhase::connected) return;
            auto keys = dtls->srtp_keys();
            auto session = keys ? SrtpSession::create(*keys) : Result<std::unique_ptr<SrtpSession>>(tl::unexpected(keys.error()));
            if (!session) {
                fail_with("SRTP: " + session.error().message());
                dtls_phase = DtlsPhase::failed;
                break;
            }
            // Set before the phase changes and connected is posted, so a handler that writes a
            // sample at once finds the keys in place.
            srtp = std::move(*session);
            dtls_phase = DtlsPhase::connected;
            // Wakes dtls_timer_loop, which sees the new phase and ends.
            dtls_timer.cancel();
            if (reports.sender_reports || reports.receiver_reports)
                asio::co_spawn(executor, report_loop(shared_from_this()), asio::detached);
            break;
        }
        case DtlsState::failed:
            fail_with("DTLS: " + dtls->failure());
            dtls_phase = DtlsPhase::failed;
            srtp.reset();
            break;
        case DtlsState::closed:
            dtls_phase = DtlsPhase::closed;
            srtp.reset();
            break;
    }
    update_state();
}

asio::awaitable<void> PeerCore::read_loop([[maybe_unused]] std::shared_ptr<PeerCore> self) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    auto conn = connection;
    while (!closed) {
        auto n = co_await conn->receive(buffer);
        if (!n || closed) break;
        // A view into the reused buffer, valid until the next receive; handlers that keep data
        // must copy it.
        std::span<const std::uint8_t> packet(buffer.data(), *n);
        switch (classify_packet(packet)) {
            case PacketKind::dtls:
                dtls->handle_datagram(packet);
                co_await flush_dtls();
                after_dtls_event();
                // The retransmission schedule may have changed.
                dtls_timer.cancel();
                break;
            case PacketKind::rtp: handle_rtp(packet); break;
            case PacketKind::rtcp: handle_rtcp(packet); break;
            default: break;  // STUN stays with ICE; nothing else belongs here
        }
    }
}

asio::awaitable<void> PeerCore::dtls_timer_loop([[maybe_unused]] std::shared_ptr<PeerCore> self) {
    // Fixed once for the whole handshake, so retransmissions do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + configuration.dtls_handshake_timeout;
    while (!closed && dtls_phase == DtlsPhase::connecting) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            fail_with("DTLS: handshake did not finish in time");
            dtls_phase = DtlsPhase::failed;
            update_state();
            co_return;
        }
        auto wake = deadline;
        // With the default times and a silent peer, flights repeat after about 1, 3, 7 and 15 s.
        // The next would fall at 31 s, so the 20 s deadline wakes the loop instead.
        if (auto in = dtls->retransmit_in()) wake = std::min(wake, now + *in);
        dtls_timer.expires_at(wake);
        co_await dtls_timer.async_wait(tuple_awaitable);
        if (closed || dtls_phase != DtlsPhase::connecting) co_return;
        // A wake may also come from read_loop cancelling the timer. If time is left, nothing is
        // resent and the loop arms the timer again with the new schedule.
        if (auto in = dtls->retransmit_in(); in && in->count() == 0) {
            dtls->handle_timer();
            co_await flush_dtls();
            after_dtls_event();
        }
    }
}

void PeerCore::handle_rtp(std::span<const std::uint8_t> packet) {
    if (!srtp || dtls_phase != DtlsPhase::connected) return;
    auto opened = srtp->unprotect_rtp(packet);
    if (!opened) return;  // forged, replayed or damaged: dropped
    auto rtp = parse_rtp(*opened);
    if (!rtp) return;
    // Incoming payload types are looked up in our own description, since the peer sends with the
    // numbers we announced. Unlisted ones are dropped before they can create a track.
    const sdp::MediaSection& ours = audio_of(*local);
    auto codec = std::find_if(ours.codecs.begin(), ours.codecs.end(),
                              [&](const sdp::Codec& c) { return c.payload_type == rtp->header.payload_type; });
    if (codec == ours.codecs.end()) return;
    const sdp::MediaSection& theirs = audio_of(*remote);
    if (!remote_track) {
        // The line's one remote stream: the SSRC the peer announced, else the first seen.
        if (theirs.ssrc && *theirs.ssrc != rtp->header.ssrc) return;
        RtpCodecParameters params;
        for (const auto& c : engine.audio_codecs()) {
            std::string_view mime = c.capability.mime_type;
            std::string subtype(mime.substr(mime.find('/') + 1));
            if (subtype.size() == codec->name.size() &&
                std::equal(subtype.begin(), subtype.end(), codec->name.begin(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                       std::tolower(static_cast<unsigned char>(b)); }) &&
                c.capability.clock_rate == codec->clock_rate) {
                params = c;
                break;
            }
        }
        // The engine's entry supplies the capability, but the negotiated number replaces its
        // default. If no entry matched, this is the only field filled in.
        params.payload_type = codec->payload_type;
        std::string stream_id, track_id;
        // "s1 t1" gives stream "s1" and track "t1"; without a space both stay empty.
        if (auto space = theirs.msid.find(' '); space != std::string::npos) {
            stream_id = theirs.msid.substr(0, space);
            track_id = theirs.msid.substr(space + 1);
        }
        remote_track = std::make_shared<RemoteTrackState>(executor, std::move(params), rtp->header.ssrc, track_id, stream_id);
        // Created together with remote_track, so code that finds a track may use `reception`
        // unchecked.
        reception.emplace(codec->clock_rate);
        track_events->post(std::make_shared<RemoteTrack>(remote_track));
    }
    if (rtp->header.ssrc != remote_track->ssrc) return;
    // Counted before the push, which drops when the queue is full. A slow reader therefore does
    // not show up as network loss in our reports.
    reception->on_packet(rtp->header.sequence_number, rtp->header.timestamp, std::chrono::steady_clock::now());
    remote_track->packets.push(std::move(*rtp));
}

void PeerCore::handle_rtcp(std::span<const std::uint8_t> packet) {
    if (!srtp || dtls_phase != DtlsPhase::connected) return;
    auto opened = srtp->unprotect_rtcp(packet);
    if (!opened) return;
    auto parsed = parse_rtcp(*opened);
    if (!parsed) return;
    for (const auto& p : *parsed)
        if (const auto* sr = std::get_if<SenderReport>(&p); sr && reception && remote_track && sr->ssrc == remote_track->ssrc)
            reception->on_sender_report(sr->ntp_time, std::chrono::steady_clock::now());
    // Comes after the loop because both values are moved away. The whole compound goes to
    // read_rtcp, including sender reports already used above.
    if (sender) sender->rtcp.push(RtcpArrival{std::move(*opened), std::move(*parsed)});
}

asio::awaitable<void> PeerCore::report_loop([[maybe_unused]] std::shared_ptr<PeerCore> self) {
    std::mt19937 jitter(random_u32());
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    while (!closed && dtls_phase == DtlsPhase::connected) {
        // The default interval of 5000 ms gives waits of 2.5 to 7.5 s; the spread keeps endpoints
        // from reporting in step.
        report_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            reports.interval * spread(jitter)));
        co_await report_timer.async_wait(tuple_awaitable);
        if (closed || dtls_phase != DtlsPhase::connected) co_return;
        co_await send_report();
    }
}

asio::awaitable<void> PeerCore::send_report() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<ReportBlock> blocks;
    // report() advances the interval for the fraction lost, so it is called only when a report
    // will carry the block: both branches below that can follow do so.
    if (reports.receiver_reports && reception && reception->has_packets()) blocks.push_back(reception->report(remote_track->ssrc, now));
    std::vector<RtcpPacket> compound;
    std::uint32_t ssrc = receiver_ssrc;
    // Needs a packet already sent, because the RTP time below is extrapolated from the last one.
    if (reports.sender_reports && sender && sender->packets_sent > 0) {
        ssrc = sender->ssrc;
        SenderReport sr;
        sr.ssrc = ssrc;
        sr.ntp_time = ntp_time(std::chrono::system_clock::now());
        // The media time of now, continued from the last packet sent.
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - sender->last_sent_at).count();
        // 500 ms after the last packet at 48 kHz adds 500000 * 48000 / 1000000 = 24000 ticks. The
        // product exceeds 32 bits, hence the 64-bit arithmetic; the sum wraps as RTP timestamps
        // do.
        sr.rtp_time = sender->last_timestamp +
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)) *
                                                 sender->track->codec().clock_rate / 1'000'000);
        sr.packet_count = sender->packets_sent;
        sr.octet_count = sender->octets_sent;
        sr.reports = std::move(blocks);
        compound.emplace_back(std::move(sr));
    } else if (reports.receiver_reports) {
        if (sender) ssrc = sender->ssrc;
        // Sent even without blocks, because a compound packet must begin with a sender or receiver
        // report.
        compound.emplace_back(ReceiverReport{ssrc, std::move(blocks)});
    } else {
        co_return;
    }
    compound.emplace_back(SourceDescription{{{ssrc, cname}}});
    auto bytes = write_rtcp(compound);
    // `srtp` is still set: nothing suspends between report_loop's phase check and this call.
    auto sealed = srtp->protect_rtcp(bytes);
    if (!sealed) co_return;
    // A report that does not go is a lost report; the next interval sends a fresh one.
    if (!co_await connection->send(*sealed)) co_return;
}

asio::awaitable<Status> PeerCore::write_sample(SenderState& s, const Sample& sample) {
    if (closed) co_return fail("peer connection is closed");
    if (dtls_phase == DtlsPhase::closed || dtls_phase == DtlsPhase::failed) co_return fail("the DTLS transport has ended");
    // Nothing goes out before the keys exist.
    if (dtls_phase != DtlsPhase::connected || !srtp || !s.packetizer || !connection) co_return Status{};
    // Reached only once sending is possible, so samples dropped earlier use up no sequence numbers
    // or media time.
    RtpPacket packet = s.packetizer->packetize(sample);
    auto sealed = srtp->protect_rtp(write_rtp(packet));
    if (!sealed) co_return fail(sealed.error());
    // Counted before the send, so a datagram the transport drops still counts as sent. Octets
    // cover the payload alone, without the RTP header.
    s.packets_sent += 1;
    s.octets_sent += static_cast<std::uint32_t>(packet.payload.size());
    s.last_timestamp = packet.header.timestamp;
    s.last_sent_at = std::chrono::steady_clock::now();
    // Close may run while the send is suspended; these copies keep the core and the connection
    // alive until it returns.
    auto self = shared_from_this();
    auto conn = connection;
    co_return co_await conn->send(*sealed);
}

asio::awaitable<Status> PeerCore::close() {
    if (closed) co_return Status{};
    // Set first, so a second close while this one waits does nothing.
    closed = true;
    auto self = shared_from_this();
    // Taken before close_notify is sent, so time spent on that shortens the wait for ICE.
    const auto deadline = std::chrono::steady_clock::now() + configuration.close_bound;
    srtp.reset();
    if (dtls && dtls_phase == DtlsPhase::connected) {
        dtls->close();
        dtls_phase = DtlsPhase::closed;
        // close_notify goes out before the transport does.
        auto conn = connection;
        // Best effort: the transport closes next either way.
        for (auto& datagram : dtls->take_outgoing())
            if (!co_await conn->send(datagram)) break;
    }
    // Cancelling wakes the timer loops, which see `closed` and end.
    dtls_timer.cancel();
    report_timer.cancel();
    if (remote_track) remote_track->packets.close();
    if (sender) sender->rtcp.close();
    auto transport = ice;
    // The lambda owns the transport, so a close that outlasts the bound can finish on its own.
    std::function<asio::awaitable<void>()> close_ice = [transport]() -> asio::awaitable<void> { co_await transport->close(); };
    co_await wait_bounded(executor, std::move(close_ice), deadline);
    // Ends the receive that read_loop is waiting in.
    if (connection) connection->close();
    // Must precede the releases below, since a dispatcher ignores events posted after release and
    // closed would not be delivered.
    update_state();
    candidate_events->release_after_drain();
    state_events->release_after_drain();
    track_events->release_after_drain();
    co_return Status{};
}

}  // namespace quoralin::media::detail
