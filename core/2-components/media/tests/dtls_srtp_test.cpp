/*
 * Exercises the DTLS endpoint and the SRTP session with no sockets and no event loop: datagrams
 * are byte vectors that the tests carry from one endpoint's outgoing queue into the other's
 * handler. The client has to be started first; pumping both queues until they are empty then runs
 * the handshake to success or failure. Time matters only for retransmission, where a test sleeps
 * until the timer is due and then fires it by hand. The SRTP tests take their keys from a finished
 * handshake, so they also show that the two layers fit together.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quoralin/media/dtls.hpp"
#include "quoralin/media/rtcp.hpp"
#include "quoralin/media/rtp.hpp"
#include "quoralin/media/srtp.hpp"

namespace quoralin::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Any single change of a digit makes another fingerprint of the same form.
std::string tampered(std::string fingerprint) {
    // The result differs from the input whatever the first digit was: "7F:..." becomes "AF:...",
    // and "A3:..." becomes "B3:...". The string must not be empty.
    fingerprint[0] = fingerprint[0] == 'A' ? 'B' : 'A';
    return fingerprint;
}

// Two endpoints, each with a fresh certificate of its own. The certificates come from member
// initialisers, so they exist before the constructor body reads their fingerprints.
struct Pair {
    std::shared_ptr<const DtlsCertificate> client_cert = *DtlsCertificate::generate();
    std::shared_ptr<const DtlsCertificate> server_cert = *DtlsCertificate::generate();
    std::unique_ptr<DtlsEndpoint> client;
    std::unique_ptr<DtlsEndpoint> server;

    explicit Pair(std::chrono::milliseconds first_retransmit = 1s, bool client_tampered = false,
                  bool server_tampered = false) {
        // The fingerprints are crossed: each side is told to expect the other's certificate. A
        // tampered flag spoils what that side holds, not the certificate it presents, so that same
        // side is the one to notice.
        const std::string client_expects = server_cert->fingerprint();
        const std::string server_expects = client_cert->fingerprint();
        client = *DtlsEndpoint::create(DtlsRole::client, client_cert,
                                       client_tampered ? tampered(client_expects) : client_expects, first_retransmit);
        server = *DtlsEndpoint::create(DtlsRole::server, server_cert,
                                       server_tampered ? tampered(server_expects) : server_expects, first_retransmit);
    }

    // Moves datagrams both ways until neither side has anything left to say.
    void pump(int rounds = 20) {
        // Both queues are taken before either is delivered, so a reply made in this round travels
        // in the next. The cap ends an exchange that never settles, and the loop itself neither
        // sleeps nor fires a timer.
        for (int i = 0; i < rounds; ++i) {
            auto to_server = client->take_outgoing();
            auto to_client = server->take_outgoing();
            if (to_server.empty() && to_client.empty()) return;
            for (auto& d : to_server) server->handle_datagram(d);
            for (auto& d : to_client) client->handle_datagram(d);
        }
    }
};

TEST(Dtls, HandshakeAgreesOnCrossedSrtpKeys) {
    Pair p;
    p.client->start();
    p.pump();
    ASSERT_EQ(p.client->state(), DtlsState::connected) << p.client->failure();
    ASSERT_EQ(p.server->state(), DtlsState::connected) << p.server->failure();
    auto ck = p.client->srtp_keys();
    auto sk = p.server->srtp_keys();
    ASSERT_TRUE(ck && sk);
    // What one side sends with, the other must receive with. The last check catches a handshake
    // that gives both directions the same key, which the two equalities alone would let through.
    EXPECT_EQ(ck->local, sk->remote);
    EXPECT_EQ(ck->remote, sk->local);
    EXPECT_NE(ck->local, ck->remote);
}

TEST(Dtls, CertificatesAreFreshAndFingerprintsAreSha256) {
    auto a = *DtlsCertificate::generate();
    auto b = *DtlsCertificate::generate();
    EXPECT_NE(a->fingerprint(), b->fingerprint());
    EXPECT_TRUE(normalize_sha256_fingerprint(a->fingerprint()));
}

TEST(Dtls, FingerprintThatDoesNotMatchFailsBothSides) {
    for (bool client_checks_wrong : {true, false}) {
        SCOPED_TRACE(client_checks_wrong ? "client holds a tampered fingerprint" : "server holds a tampered fingerprint");
        Pair p(1s, client_checks_wrong, !client_checks_wrong);
        p.client->start();
        p.pump();
        EXPECT_EQ(p.client->state(), DtlsState::failed);
        EXPECT_EQ(p.server->state(), DtlsState::failed);
        // Both sides have to fail, but the mismatch is named only where the wrong fingerprint is
        // held. Neither side may hand out keys afterwards.
        auto& checker = client_checks_wrong ? *p.client : *p.server;
        EXPECT_EQ(checker.failure(), "remote certificate does not match the fingerprint");
        EXPECT_FALSE(p.client->srtp_keys());
        EXPECT_FALSE(p.server->srtp_keys());
    }
}

TEST(Dtls, LostFlightIsRetransmitted) {
    // Long enough that no flight of the handshake that follows is resent on its own on a busy
    // machine; OpenSSL also resends from a read once a timer has run out.
    Pair p(300ms);
    p.client->start();
    ASSERT_FALSE(p.client->take_outgoing().empty());  // the ClientHello is lost
    // A set timer means that the client is still waiting for an answer to its flight. The end of
    // the test expects it to be gone.
    ASSERT_TRUE(p.client->retransmit_in());
    while (p.client->retransmit_in() && p.client->retransmit_in()->count() > 0) std::this_thread::sleep_for(1ms);
    p.client->handle_timer();
    p.pump();
    EXPECT_EQ(p.client->state(), DtlsState::connected) << p.client->failure();
    EXPECT_EQ(p.server->state(), DtlsState::connected) << p.server->failure();
    EXPECT_FALSE(p.client->retransmit_in());
}

// The DTLS records of a datagram (RFC 6347 4.1): each a 13-byte header and its length.
std::size_t record_count(const Bytes& datagram) {
    std::size_t n = 0;
    // The length is big-endian in header bytes 11 and 12: 0x01 0x2C is 300, so the next record
    // starts 313 bytes on. Fewer than 13 bytes left over are not counted.
    for (std::size_t at = 0; at + 13 <= datagram.size(); ++n) at += 13 + (std::size_t(datagram[at + 11]) << 8 | datagram[at + 12]);
    return n;
}

// Runs the endpoint's retransmission once it is due, and hands back what it sent.
std::vector<Bytes> resent(DtlsEndpoint& side) {
    while (side.retransmit_in() && side.retransmit_in()->count() > 0) std::this_thread::sleep_for(1ms);
    side.handle_timer();
    return side.take_outgoing();
}

TEST(Dtls, ResentFlightIsPackedAsTheFirstWas) {
    // The server's flight of five messages and the client's of five, each sent once at once and
    // then again by its timer. The timers are long enough that none runs out on its own while a
    // flight is made, so each step writes exactly one flight.
    Pair p(500ms);
    p.client->start();
    // One delivery is enough because the server answers the first ClientHello with its whole
    // flight.
    p.server->handle_datagram(p.client->take_outgoing().at(0));
    const auto server_first = p.server->take_outgoing();
    for (auto& d : server_first) p.client->handle_datagram(d);
    const auto client_first = p.client->take_outgoing();
    // The client's first flight is held back from the server, and the server's repeat from the
    // client, so each side still lacks an answer and has something to resend.
    const auto server_again = resent(*p.server);
    const auto client_again = resent(*p.client);
    for (auto [first, again] : {std::pair{&server_first, &server_again}, std::pair{&client_first, &client_again}}) {
        SCOPED_TRACE(first == &server_first ? "server's flight" : "client's flight");
        std::size_t records = 0;
        for (const auto& d : *first) records += record_count(d);
        EXPECT_EQ(records, 5u);
        ASSERT_EQ(again->size(), first->size());
        for (std::size_t i = 0; i < again->size(); ++i) {
            EXPECT_EQ((*again)[i].size(), (*first)[i].size());
            EXPECT_EQ(record_count((*again)[i]), record_count((*first)[i]));
            EXPECT_LE((*again)[i].size(), 1200u);
        }
    }
    // Only the repeated client flight is ever delivered, so the handshake completes on the resent
    // copy alone.
    for (auto& d : client_again) p.server->handle_datagram(d);
    p.pump();
    EXPECT_EQ(p.client->state(), DtlsState::connected) << p.client->failure();
    EXPECT_EQ(p.server->state(), DtlsState::connected) << p.server->failure();
}

TEST(Dtls, CloseNotifyClosesThePeer) {
    Pair p;
    p.client->start();
    p.pump();
    p.client->close();
    p.pump();
    EXPECT_EQ(p.client->state(), DtlsState::closed);
    EXPECT_EQ(p.server->state(), DtlsState::closed);
}

TEST(Dtls, FingerprintForms) {
    // 32 pairs of digits and 31 colons: 2 + 30 * 3 + 3 = 95 characters.
    std::string upper = "AB";
    for (int i = 0; i < 30; ++i) upper += ":0F";
    upper += ":9C";
    ASSERT_EQ(upper.size(), 95u);
    std::string lower = upper;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(*normalize_sha256_fingerprint(lower), upper);
    // In order: nothing at all, one digit short, a 33rd byte, a wrong separator and a character
    // that is no hex digit.
    const std::string bad[] = {"", upper.substr(1), upper + ":00", std::string(upper).replace(2, 1, "-"),
                               std::string(upper).replace(0, 1, "G")};
    for (const auto& b : bad) EXPECT_FALSE(normalize_sha256_fingerprint(b)) << b;
}

struct SrtpPair {
    std::unique_ptr<SrtpSession> a, b;
    SrtpPair() {
        // The endpoints go away when the constructor returns; the sessions go on with the keys
        // alone.
        Pair p;
        p.client->start();
        p.pump();
        a = *SrtpSession::create(*p.client->srtp_keys());
        b = *SrtpSession::create(*p.server->srtp_keys());
    }
};

// A 12-byte header and five bytes of payload, 17 in all. The timestamp moves 960 per packet, 20 ms
// at 48 kHz, so packet 2 carries 1920.
Bytes rtp_bytes(std::uint16_t seq) {
    RtpPacket p;
    p.header.payload_type = 111;
    p.header.sequence_number = seq;
    p.header.timestamp = 960u * seq;
    p.header.ssrc = 77;
    p.payload = {1, 2, 3, 4, 5};
    return write_rtp(p);
}

TEST(Srtp, ProtectedPacketsOpenOnlyOnceAndOnlyUntouched) {
    SrtpPair s;
    const Bytes plain = rtp_bytes(1);
    auto sealed = s.a->protect_rtp(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + 10);  // the 80-bit tag
    // Bytes 12 to 16 are the payload, which must not appear in the clear.
    EXPECT_NE(Bytes(sealed->begin() + 12, sealed->begin() + 17), Bytes(plain.begin() + 12, plain.end()));

    Bytes flipped = *sealed;
    // Byte 14 lies inside the encrypted payload. The damaged copy goes first on purpose: refusing
    // it must not mark the sequence number as seen, or the genuine packet that follows would be
    // taken for a replay.
    flipped[14] ^= 1;
    EXPECT_FALSE(s.b->unprotect_rtp(flipped));
    auto opened = s.b->unprotect_rtp(*sealed);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE(s.b->unprotect_rtp(*sealed));  // a replay
    // The sender's own key does not open its packets.
    auto later = *s.a->protect_rtp(rtp_bytes(2));
    EXPECT_FALSE(s.a->unprotect_rtp(later));
    // The right receiver opens the same packet, so the refusal just before came from the key and
    // not from the packet.
    EXPECT_TRUE(s.b->unprotect_rtp(later));
}

TEST(Srtp, RtcpTravelsBothWays) {
    SrtpPair s;
    const std::vector<RtcpPacket> report = {ReceiverReport{9, {}}, SourceDescription{{{9, "x"}}}};
    const Bytes plain = write_rtcp(report);
    auto there = s.b->unprotect_rtcp(*s.a->protect_rtcp(plain));
    ASSERT_TRUE(there) << there.error().full();
    EXPECT_EQ(*there, plain);
    auto back = s.a->unprotect_rtcp(*s.b->protect_rtcp(plain));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
}

}  // namespace
}  // namespace quoralin::media
