/*
 * Runs pairs of complete peer connections in one process and checks what a caller sees: states,
 * tracks, packets, reports, failure texts and what remains after closing. Both sides share one
 * io_context, which the tests drive through run_task for a single operation and run_until for a
 * condition. The usual order is to negotiate, wait until both are connected, write samples, wait
 * for the remote track, read and close both sides. To provoke retransmission or a timeout, a
 * wrapping transport on a side's way out swallows chosen DTLS datagrams and reports them as sent.
 * The last tests cover closing when the peer, the dial or the ICE transport does not cooperate.
 */
#include <gtest/gtest.h>

#include "peer_support.hpp"

namespace quoralin::media::test {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

// The tag tells the two senders apart and the second byte numbers the samples, so a reader can
// check both origin and order. Writing stops at the first failure, which is returned.
Status write_samples(asio::io_context& io, TrackLocalStaticSample& track, int count, std::uint8_t tag) {
    // The coroutine refers to its captures through the lambda object, a temporary that lives until
    // the end of this statement. That is long enough because run_task returns only with the
    // coroutine's result.
    return run_task(io, [&]() -> asio::awaitable<Status> {
        for (int i = 0; i < count; ++i) {
            // Stand-in Opus packets: the layer does not look inside them.
            Sample s{{tag, static_cast<std::uint8_t>(i), 0xfc, 0xff, 0xfe}, 20ms};
            if (auto ok = co_await track.write_sample(std::move(s)); !ok) co_return ok;
        }
        co_return Status{};
    }());
}

// Ends early when a read fails, for instance on a closed track, so the result can be shorter than
// asked for and callers check its size before indexing.
std::vector<RtpPacket> read_packets(asio::io_context& io, RemoteTrack& track, int count) {
    return run_task(io, [&]() -> asio::awaitable<std::vector<RtpPacket>> {
        std::vector<RtpPacket> out;
        for (int i = 0; i < count; ++i) {
            auto p = co_await track.read_rtp();
            if (!p) break;
            out.push_back(std::move(*p));
        }
        co_return out;
    }());
}

bool both_connected(const PeerPair& p) {
    return p.a.pc->connection_state() == State::connected && p.b.pc->connection_state() == State::connected;
}

TEST(PeerConnection, ConnectsOverLoopbackAndCarriesOpusBothWays) {
    asio::io_context io;
    PeerPair p(io);
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return both_connected(p); }))
        << to_string(p.a.pc->connection_state()) << " " << p.a.pc->failure() << " / "
        << to_string(p.b.pc->connection_state()) << " " << p.b.pc->failure();
    // Comparing the whole list shows that each state was reported once, in order, with no detour.
    EXPECT_EQ(p.a.seen->states, (std::vector<State>{State::connecting, State::connected}));
    EXPECT_EQ(p.b.seen->states, (std::vector<State>{State::connecting, State::connected}));

    // The samples go out before anyone reads, and all ten are expected below, so the receiving
    // side has to keep early packets until a reader comes.
    ASSERT_TRUE(write_samples(io, *p.a.track, 10, 0xa));
    ASSERT_TRUE(write_samples(io, *p.b.track, 3, 0xb));
    ASSERT_TRUE(run_until(io, [&] { return !p.b.seen->tracks.empty() && !p.a.seen->tracks.empty(); }));
    auto& at_b = *p.b.seen->tracks.front();
    EXPECT_EQ(at_b.codec().capability.mime_type, "audio/opus");
    EXPECT_EQ(at_b.codec().capability.clock_rate, 48000u);
    EXPECT_EQ(at_b.codec().capability.channels, 2);
    EXPECT_EQ(at_b.codec().payload_type, 111);
    // The SSRC seen at B has to be the one A's sender uses; track and stream names come across as
    // well.
    EXPECT_EQ(at_b.ssrc(), p.a.sender->ssrc());
    EXPECT_EQ(at_b.id(), "audio");
    EXPECT_EQ(at_b.stream_id(), "quoralin");

    auto packets = read_packets(io, at_b, 10);
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payload, (std::vector<std::uint8_t>{0xa, std::uint8_t(i), 0xfc, 0xff, 0xfe}));
        EXPECT_EQ(packets[i].header.payload_type, 111);
        if (i == 0) continue;
        // Sequence numbers wrap at 16 bits, and the subtraction is done in int: from 65535 to 0 it
        // gives -65535, which the cast turns back into 1. The timestamps below are 32-bit unsigned
        // and wrap by themselves; 960 is 20 ms at 48 kHz.
        EXPECT_EQ(static_cast<std::uint16_t>(packets[i].header.sequence_number - packets[i - 1].header.sequence_number), 1);
        EXPECT_EQ(packets[i].header.timestamp - packets[i - 1].header.timestamp, 960u);
    }
    auto back = read_packets(io, *p.a.seen->tracks.front(), 3);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].payload[0], 0xb);

    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
}

TEST(PeerConnection, TamperedFingerprintFailsWithNoMedia) {
    // Either side may be the one holding a fingerprint that is not its peer's.
    auto tamper = [](std::string& sdp) {
        // The text searched for is 22 characters long, so this is the first digit of the digest.
        // Changing it keeps the form valid: the description is accepted and only the handshake can
        // expose the mismatch.
        const auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
        sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
    };
    for (bool tamper_offer : {true, false}) {
        SCOPED_TRACE(tamper_offer ? "offer tampered" : "answer tampered");
        asio::io_context io;
        PeerPair p(io);
        ASSERT_TRUE(tamper_offer ? p.negotiate(tamper) : p.negotiate({}, tamper));
        ASSERT_TRUE(run_until(io, [&] {
            return p.a.pc->connection_state() == State::failed && p.b.pc->connection_state() == State::failed;
        })) << to_string(p.a.pc->connection_state()) << " / " << to_string(p.b.pc->connection_state());
        // A changed offer gives B a wrong fingerprint for A, so B does the refusing; a changed
        // answer puts A in that place.
        auto& checker = tamper_offer ? p.b : p.a;
        EXPECT_NE(checker.pc->failure().find("fingerprint"), std::string::npos) << checker.pc->failure();
        EXPECT_FALSE(checker.seen->reached(State::connected));
        EXPECT_FALSE(write_samples(io, *p.a.track, 3, 1));  // the track can no longer send
        // The condition never holds, so this just runs the loop for 100 ms. Without it a track
        // that appeared late would escape the two checks that follow.
        run_until(io, [] { return false; }, 100ms);
        EXPECT_TRUE(p.a.seen->tracks.empty());
        EXPECT_TRUE(p.b.seen->tracks.empty());
        EXPECT_TRUE(run_task(io, p.a.pc->close()));
        EXPECT_TRUE(run_task(io, p.b.pc->close()));
    }
}

// Drops the first `count` DTLS datagrams it is asked to send.
struct LosingDtls final : DatagramTransport {
    LosingDtls(std::shared_ptr<DatagramTransport> inner, int count) : inner(std::move(inner)), to_lose(count) {}
    asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override { return inner->receive(buffer); }
    asio::awaitable<Status> send(std::span<const std::uint8_t> datagram) override {
        // A first byte from 20 to 63 marks DTLS on a port shared with STUN and SRTP. Other traffic
        // passes and does not use up the count.
        if (!datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63 && to_lose > 0) {
            --to_lose;
            ++lost;
            // The loss is reported as a successful send, as on a real network, so only a missing
            // answer can reveal it. The status is passed as a parameter because parameters are
            // copied into the coroutine, while captures would vanish with the temporary lambda.
            return [](Status ok) -> asio::awaitable<Status> { co_return ok; }(Status{});
        }
        return inner->send(datagram);
    }
    void close() override { inner->close(); }
    std::shared_ptr<DatagramTransport> inner;
    int to_lose;
    int lost = 0;
};

TEST(PeerConnection, LostHandshakeFlightsAreSentAgain) {
    asio::io_context io;
    Configuration configuration;
    // Each lost ClientHello costs one wait for the timer, so a short first wait keeps the test
    // quick.
    configuration.dtls_first_retransmit = 20ms;
    std::shared_ptr<LosingDtls> lossy;
    // The answerer is the DTLS client: its first two ClientHellos are lost.
    PeerPair p(io, configuration, {}, [&](std::shared_ptr<DatagramTransport> link, bool a) -> std::shared_ptr<DatagramTransport> {
        // The flag is true for side A, whose link stays as it is.
        if (a) return link;
        lossy = std::make_shared<LosingDtls>(link, 2);
        return lossy;
    });
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return both_connected(p); })) << p.b.pc->failure();
    EXPECT_EQ(lossy->lost, 2);
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
}

// The message types of a DTLS datagram's records, in order (RFC 6347 4.1, 4.2.2): a handshake
// record in the clear gives its message's type, any other record 0.
std::vector<int> record_types(std::span<const std::uint8_t> d) {
    std::vector<int> out;
    // Steps from record to record by the 13-byte header plus the big-endian length in bytes 11 and
    // 12.
    for (std::size_t at = 0; at + 13 <= d.size(); at += 13 + (std::size_t(d[at + 11]) << 8 | d[at + 12])) {
        // Type 22 is a handshake record, and bytes 3 and 4 are its epoch. After the cipher change
        // the epoch is no longer 0 and the message type is encrypted, so it cannot be read. The
        // last condition keeps the read of byte 13 inside the datagram. The client's second flight
        // reads 11, 16, 15, 0, 0.
        const bool clear_handshake = d[at] == 22 && d[at + 3] == 0 && d[at + 4] == 0 && at + 13 < d.size();
        out.push_back(clear_handshake ? d[at + 13] : 0);
    }
    return out;
}

constexpr int kClientHello = 1, kServerHello = 2, kCertificate = 11;

// On a side's way out: loses the first datagram that carries each of `to_lose` (message types),
// so that flight has to be sent again, and notes the records of every DTLS datagram it passes.
struct FlightLoss final : DatagramTransport {
    FlightLoss(std::shared_ptr<DatagramTransport> inner, std::vector<int> to_lose)
        : inner(std::move(inner)), to_lose(std::move(to_lose)) {}
    asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override { return inner->receive(buffer); }
    asio::awaitable<Status> send(std::span<const std::uint8_t> datagram) override {
        if (!datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63) {
            const auto types = record_types(datagram);
            // Each listed type costs one datagram: the entry is erased, so the repeat passes.
            // Returning at once means that a datagram uses up no more than one entry, and also
            // that the iterator invalidated by the erase is not used again.
            for (auto it = to_lose.begin(); it != to_lose.end(); ++it)
                if (std::find(types.begin(), types.end(), *it) != types.end()) {
                    to_lose.erase(it);
                    ++lost;
                    return [](Status ok) -> asio::awaitable<Status> { co_return ok; }(Status{});
                }
            // Only datagrams that get through are noted, so a lost first copy appears neither in
            // carrying() nor in the largest size.
            passed.push_back(types);
            largest = std::max(largest, datagram.size());
        }
        return inner->send(datagram);
    }
    void close() override { inner->close(); }
    // The datagrams passed that carry a message of `type`, and how many records each holds.
    std::vector<std::size_t> carrying(int type) const {
        std::vector<std::size_t> out;
        for (const auto& types : passed)
            if (std::find(types.begin(), types.end(), type) != types.end()) out.push_back(types.size());
        return out;
    }
    std::shared_ptr<DatagramTransport> inner;
    std::vector<int> to_lose;
    int lost = 0;
    std::vector<std::vector<int>> passed;
    std::size_t largest = 0;
};

TEST(PeerConnection, ResentFlightsArePackedAsTheFirst) {
    asio::io_context io;
    Configuration configuration;
    configuration.dtls_first_retransmit = 20ms;
    std::shared_ptr<FlightLoss> at_a, at_b;
    // A, the DTLS server, loses its first ServerHello flight; B, the client, its first
    // ClientHello and its first flight of five (Certificate to Finished). Each flight is sent
    // again by the timer or on the peer's repeat.
    PeerPair p(io, configuration, {}, [&](std::shared_ptr<DatagramTransport> link, bool a) -> std::shared_ptr<DatagramTransport> {
        // A reference to the test's own pointer, so the counters can be read once the handshake is
        // over.
        auto& relay = a ? at_a : at_b;
        relay = std::make_shared<FlightLoss>(link, a ? std::vector<int>{kServerHello} : std::vector<int>{kClientHello, kCertificate});
        return relay;
    });
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return both_connected(p); })) << p.a.pc->failure() << " / " << p.b.pc->failure();
    EXPECT_EQ(at_a->lost, 1);
    // One loss for each type on B's list, which shows that both flights were really sent a second
    // time.
    EXPECT_EQ(at_b->lost, 2);
    // Every copy that got through is whole in one datagram, as the lost first one was:
    // ServerHello, Certificate, ServerKeyExchange, CertificateRequest, ServerHelloDone; and
    // Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec, Finished.
    const auto server_flights = at_a->carrying(kServerHello);
    const auto client_flights = at_b->carrying(kCertificate);
    ASSERT_FALSE(server_flights.empty());
    ASSERT_FALSE(client_flights.empty());
    // A flight split over several datagrams would show fewer than five records in the one that
    // holds the searched message. More than five is allowed, since a datagram may carry other
    // records too.
    for (auto records : server_flights) EXPECT_GE(records, 5u);
    for (auto records : client_flights) EXPECT_GE(records, 5u);
    EXPECT_LE(at_a->largest, 1200u);
    EXPECT_LE(at_b->largest, 1200u);
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
}

TEST(PeerConnection, HandshakeThatNeverFinishesFails) {
    asio::io_context io;
    Configuration configuration;
    configuration.dtls_first_retransmit = 10ms;
    // With a first wait of 10 ms, far fewer than 1000 datagrams can be sent in 150 ms, so the
    // losing transport never runs out and no ClientHello reaches A. A, which hears nothing, has to
    // fail as well.
    configuration.dtls_handshake_timeout = 150ms;
    PeerPair p(io, configuration, {}, [](std::shared_ptr<DatagramTransport> link, bool a) -> std::shared_ptr<DatagramTransport> {
        return a ? link : std::make_shared<LosingDtls>(link, 1000);
    });
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] {
        return p.a.pc->connection_state() == State::failed && p.b.pc->connection_state() == State::failed;
    }));
    EXPECT_EQ(p.b.pc->failure(), "DTLS: handshake did not finish in time");
    EXPECT_FALSE(p.b.seen->reached(State::connected));
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
}

TEST(PeerConnection, ReportsReachTheOtherSidesSender) {
    asio::io_context io;
    PeerPair p(io, {}, ReportSettings{true, true, 40ms});
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return both_connected(p); }));
    ASSERT_TRUE(write_samples(io, *p.a.track, 5, 1));
    ASSERT_TRUE(run_until(io, [&] { return !p.b.seen->tracks.empty(); }));

    // A sends, so its reports are sender reports; B only receives and reports on A's stream.
    bool saw_block_on_a = false;
    bool saw_sender_report_of_a = false;
    std::vector<std::uint8_t> buffer(1500);
    // Reports keep coming and early ones may not yet show what is wanted, so up to 20 rounds are
    // read. A side that has already delivered is skipped, so the loop does not wait for a report
    // it no longer needs.
    for (int i = 0; i < 20 && !(saw_block_on_a && saw_sender_report_of_a); ++i) {
        if (!saw_block_on_a) {
            // Reports from the peer are read through the local sender, so A's sender yields what B
            // wrote. A block counts only with a nonzero highest sequence number.
            auto at_a = run_task(io, p.a.sender->read_rtcp(buffer));
            ASSERT_TRUE(at_a) << at_a.error().full();
            for (const auto& packet : *at_a)
                if (auto* rr = std::get_if<ReceiverReport>(&packet))
                    for (const auto& block : rr->reports)
                        if (block.ssrc == p.a.sender->ssrc() && block.highest_sequence != 0) saw_block_on_a = true;
        }
        if (!saw_sender_report_of_a) {
            auto at_b = run_task(io, p.b.sender->read_rtcp(buffer));
            ASSERT_TRUE(at_b);
            // The count reaches 5 only in a report made after all five samples were sent; an
            // earlier one is passed over.
            for (const auto& packet : *at_b)
                if (auto* sr = std::get_if<SenderReport>(&packet))
                    if (sr->ssrc == p.a.sender->ssrc() && sr->packet_count == 5) saw_sender_report_of_a = true;
        }
    }
    EXPECT_TRUE(saw_block_on_a);
    EXPECT_TRUE(saw_sender_report_of_a);
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
    // After close the read fails instead of waiting for a report that cannot come.
    EXPECT_FALSE(run_task(io, p.a.sender->read_rtcp(buffer)));
}

TEST(PeerConnection, PeerClosingEndsTheConnectionAndItsSending) {
    asio::io_context io;
    PeerPair p(io);
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return both_connected(p); }));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
    EXPECT_EQ(p.b.seen->states.back(), State::closed);
    // A has not been told to close: it must learn of the end from B and stop its track. Its own
    // close afterwards still succeeds.
    ASSERT_TRUE(run_until(io, [&] { return p.a.pc->connection_state() == State::closed; }));
    EXPECT_FALSE(write_samples(io, *p.a.track, 1, 1));
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
}

TEST(PeerConnection, CloseWithThePeerGoneLeavesNoTaskOrDescriptor) {
    // Counted before the io_context exists, as that opens descriptors of its own, and compared
    // after the block has destroyed everything.
    const std::size_t before = open_descriptors();
    {
        asio::io_context io;
        PeerPair p(io);
        ASSERT_TRUE(p.negotiate());
        ASSERT_TRUE(run_until(io, [&] { return both_connected(p); }));
        ASSERT_TRUE(write_samples(io, *p.b.track, 2, 1));
        ASSERT_TRUE(run_until(io, [&] { return !p.a.seen->tracks.empty(); }));
        // A copy of the shared pointer, so the track can still be read after the connection is
        // closed and released.
        auto track = p.a.seen->tracks.front();
        // B vanishes without a word: its socket just closes.
        p.b_link->close();
        ASSERT_TRUE(write_samples(io, *p.a.track, 3, 1));  // into a port that refuses them
        // The sends into a dead port must neither fail the samples nor keep close from finishing.
        ASSERT_TRUE(run_task(io, p.a.pc->close()));
        EXPECT_EQ(p.a.seen->states.back(), State::closed);
        auto read = run_task(io, track->read_rtp());
        // One packet of B's may still wait; past it the track is closed.
        if (read) read = run_task(io, track->read_rtp());
        EXPECT_FALSE(read);
        EXPECT_TRUE(run_task(io, p.b.pc->close()));
        // Both connections are released before the loop is checked, so that only tasks left behind
        // could still hold work.
        p.a.pc.reset();
        p.b.pc.reset();
        // Nothing of either connection is left to run.
        io.restart();
        // The loop stops by itself when it has no work left; a forgotten timer or pending read
        // would keep it going until the 5 seconds are over. The poll below then has to find no
        // handler to run.
        EXPECT_TRUE(run_until(io, [&] { return io.stopped(); }, 5s));
        io.restart();
        EXPECT_EQ(io.poll(), 0u);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PeerConnection, CloseReleasesAWaitingDial) {
    asio::io_context io;
    // With a null link this connection gets as far as connecting and stays there, which is the
    // wait that close has to end.
    auto pc = *PeerConnection::create(io.get_executor(), {}, default_engine(), {},
                                      make_direct_ice_transport(io.get_executor(), nullptr));
    auto seen = std::make_shared<Observed>();
    observe(*pc, seen);
    // Only side B of this pair takes part, as the answerer. Side A stays idle and is closed all
    // the same.
    PeerPair other(io);
    ASSERT_TRUE(run_task(io, [&]() -> asio::awaitable<Status> {
        auto offer = co_await pc->create_offer();
        if (auto set = co_await pc->set_local_description(*offer); !set) co_return set;
        if (auto set = co_await other.b.pc->set_remote_description(*offer); !set) co_return set;
        auto answer = co_await other.b.pc->create_answer();
        co_return co_await pc->set_remote_description(*SessionDescription::answer(answer->sdp));
    }()));
    ASSERT_TRUE(run_until(io, [&] { return pc->connection_state() == State::connecting; }));
    ASSERT_TRUE(run_task(io, pc->close()));
    // Straight from connecting to closed: giving up the dial must not be reported as a failure.
    EXPECT_EQ(seen->states, (std::vector<State>{State::connecting, State::closed}));
    EXPECT_TRUE(run_task(io, other.a.pc->close()));
    EXPECT_TRUE(run_task(io, other.b.pc->close()));
    pc.reset();
    io.restart();
    EXPECT_TRUE(run_until(io, [&] { return io.stopped(); }, 5s));
}

TEST(PeerConnection, CloseIsBoundedWhenTheIceTransportHangs) {
    asio::io_context io;
    auto ice = std::make_shared<RecordingIce>(io.get_executor());
    ice->close_hangs = true;
    Configuration configuration;
    // The transport's close never completes here, so this bound is what lets the connection's
    // close return.
    configuration.close_bound = 50ms;
    auto pc = *PeerConnection::create(io.get_executor(), configuration, default_engine(), {}, ice);
    auto seen = std::make_shared<Observed>();
    observe(*pc, seen);
    EXPECT_TRUE(run_task(io, pc->close()));
    EXPECT_EQ(pc->connection_state(), State::closed);
    // Still false after a successful close: the connection stopped waiting for the transport and
    // did not see it finish.
    EXPECT_FALSE(ice->closed);
    EXPECT_FALSE(run_task(io, pc->create_offer()));
    EXPECT_TRUE(run_task(io, pc->close()));  // a second close does nothing
}

}  // namespace
}  // namespace quoralin::media::test
