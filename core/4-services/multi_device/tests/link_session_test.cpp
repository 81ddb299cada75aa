#include "quoralin/multi_device/link_session.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "quoralin/records/time.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

using device_trust::Uuid;

constexpr std::int64_t kNow = 1'800'000'000'000;

Uuid id(std::uint8_t seed) {
    std::array<std::uint8_t, 16> u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(seed + i);
    return Uuid(u);
}

struct Link {
    ManualLinkCode code;
    DeliveryKeyBundle issuer;
    DeliveryKeyBundle target;
    TrustCheckpoint checkpoint;

    Link() {
        code.origin = "https://localhost:8443";
        code.account_id = id(1);
        code.link_id = id(40);
        code.capability.fill(7);
        issuer = {id(80), {}, {}, {}};
        issuer.signing_key.fill(1);
        target = {id(120), {}, {}, {}};
        target.olm_key.fill(2);
        checkpoint = {code.account_id, 4, {}, 1};
        checkpoint.head_hash.fill(9);
    }
    Hash32 capability_hash() const { return link_capability_hash(code); }
    Hash32 origin_hash() const { return *device_trust::origin_hash(code.origin); }
};

struct Handshake {
    Link link;
    std::optional<IssuerNoiseHandshake> issuer;
    std::optional<TargetNoiseHandshake> target;
    Bytes message2;

    explicit Handshake(std::int64_t expires = kNow + 120000) {
        auto t = target_noise_start(link.code, link.target, link.capability_hash(), link.origin_hash());
        EXPECT_TRUE(t) << t.error().full();
        target.emplace(std::move(*t));
        auto i = issuer_noise_start(link.code, link.issuer, link.checkpoint, expires);
        EXPECT_TRUE(i) << i.error().full();
        issuer.emplace(std::move(*i));
        auto m2 = issuer_read_message1(*issuer, target->message1);
        EXPECT_TRUE(m2) << m2.error().full();
        message2 = *m2;
    }
};

TEST(LinkSession, BothSidesAgreeOnTranscriptAndWords) {
    Handshake h;
    EXPECT_EQ(h.target->message1.size(), 32u);
    EXPECT_EQ(h.message2.size(), 267u);
    auto target = target_read_message2(std::move(*h.target), h.message2, h.link.target.device_id, kNow);
    ASSERT_TRUE(target) << target.error().full();
    EXPECT_EQ(target->message3.size(), 163u);
    auto issuer = issuer_read_message3(std::move(*h.issuer), target->message3);
    ASSERT_TRUE(issuer) << issuer.error().full();

    EXPECT_EQ(issuer->transcript, target->session.transcript);
    EXPECT_EQ(issuer->sas, target->session.sas);
    EXPECT_EQ(issuer->transcript.target_device_id, h.link.target.device_id);
    EXPECT_EQ(issuer->transcript.target_bundle_hash, device_trust::bundle_hash(h.link.target));
    EXPECT_EQ(issuer->transcript.trust_sequence, 4u);
    // "w-w-w-w / w-w-w-w"
    const auto& sas = issuer->sas;
    EXPECT_EQ(std::count(sas.begin(), sas.end(), '-'), 6);
    EXPECT_NE(sas.find(" / "), std::string::npos);

    // The transport works both ways after the handshake.
    auto sealed = noise_transport_encrypt(issuer->transport, device_trust::as_bytes("kind 1"));
    ASSERT_TRUE(sealed);
    auto opened = noise_transport_decrypt(target->session.transport, *sealed);
    ASSERT_TRUE(opened);
    const auto expected = device_trust::as_bytes("kind 1");
    EXPECT_EQ(*opened, Bytes(expected.begin(), expected.end()));
}

TEST(LinkSession, IssuerHelloExpiryWindow) {
    struct Case {
        std::int64_t expires;
        bool accepted;
    };
    for (const Case c : {Case{kNow, false}, Case{kNow + 1, true}, Case{kNow + 121000, true}, Case{kNow + 121001, false}}) {
        SCOPED_TRACE(c.expires - kNow);
        Handshake h(c.expires);
        auto target = target_read_message2(std::move(*h.target), h.message2, h.link.target.device_id, kNow);
        if (c.accepted) {
            EXPECT_TRUE(target) << target.error().full();
        } else {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), "issuer Noise hello binding mismatch");
        }
    }
}

TEST(LinkSession, SetUpBindings) {
    Link link;
    Hash32 other{};
    other.fill(3);
    auto t = target_noise_start(link.code, link.target, other, link.origin_hash());
    EXPECT_EQ(t.error().message(), "target Noise bootstrap binding mismatch");
    DeliveryKeyBundle nil = link.target;
    nil.device_id = {};
    EXPECT_EQ(target_noise_start(link.code, nil, link.capability_hash(), link.origin_hash()).error().message(),
              "target Noise bootstrap binding mismatch");
    TrustCheckpoint foreign = link.checkpoint;
    foreign.account_id = id(99);
    EXPECT_EQ(issuer_noise_start(link.code, link.issuer, foreign, kNow + 1000).error().message(),
              "issuer Noise state binding mismatch");
    ManualLinkCode bad = link.code;
    bad.origin = "https://localhost:8443/";
    EXPECT_EQ(issuer_noise_start(bad, link.issuer, link.checkpoint, kNow + 1000).error().message(),
              "origin is not canonical VELK v1 ASCII");
}

TEST(LinkSession, MessageOnePayloadMustBeEmpty) {
    for (std::size_t payload : {1u, 2u}) {
        SCOPED_TRACE(payload);
        Link link;
        noise::Key32 key{};
        key[0] = 5;
        auto raw = noise::HandshakeState::create(
            noise::kProtocolName, noise::Role::initiator,
            device_trust::noise_prologue(link.code.link_id, link.capability_hash(), link.origin_hash()), {key, {}});
        auto m1 = raw->write_message(Bytes(payload, 0x41));
        auto issuer = issuer_noise_start(link.code, link.issuer, link.checkpoint, kNow + 1000);
        auto m2 = issuer_read_message1(*issuer, *m1);
        ASSERT_FALSE(m2);
        if (payload == 1)
            EXPECT_EQ(m2.error().message(), "Noise message 1 must have an empty payload");
        else
            EXPECT_EQ(m2.error().message(), "Noise payload larger than the buffer");
    }
    Link link;
    auto issuer = issuer_noise_start(link.code, link.issuer, link.checkpoint, kNow + 1000);
    EXPECT_EQ(issuer_read_message1(*issuer, Bytes{}).error().message(), "invalid target Noise message");
    EXPECT_EQ(issuer_read_message1(*issuer, Bytes(65537, 1)).error().message(), "invalid target Noise message");
}

TEST(LinkSession, AFailedMessageThreeReadLeavesNothingUsable) {
    Handshake h;
    auto target = target_read_message2(std::move(*h.target), h.message2, h.link.target.device_id, kNow);
    ASSERT_TRUE(target);
    Bytes damaged = target->message3;
    damaged[60] ^= 1;
    auto failed = issuer_read_message3(std::move(*h.issuer), damaged);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Noise decryption failed");
    // The moved handshake state is spent: the genuine message cannot be read with it.
    EXPECT_FALSE(h.issuer->state.read_message(target->message3));
}

TEST(LinkSession, TransportLengthLimits) {
    Handshake h;
    auto target = target_read_message2(std::move(*h.target), h.message2, h.link.target.device_id, kNow);
    auto issuer = issuer_read_message3(std::move(*h.issuer), target->message3);
    ASSERT_TRUE(issuer);
    auto& send = issuer->transport;
    auto& receive = target->session.transport;
    auto largest = noise_transport_encrypt(send, Bytes(65519, 1));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 65535u);
    EXPECT_EQ(noise_transport_encrypt(send, Bytes(65520, 1)).error().message(), "invalid Noise transport plaintext length");
    EXPECT_EQ(noise_transport_encrypt(send, Bytes{}).error().message(), "invalid Noise transport plaintext length");
    EXPECT_EQ(noise_transport_decrypt(receive, Bytes(16, 0)).error().message(), "invalid Noise transport ciphertext length");
    EXPECT_EQ(noise_transport_decrypt(receive, Bytes(65536, 0)).error().message(), "invalid Noise transport ciphertext length");
    EXPECT_EQ(receive.receive.nonce(), 0u);  // nothing was tried
    auto opened = noise_transport_decrypt(receive, *largest);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 65519u);
}

records::NoiseRelayResponse relay(const Link& link, std::vector<records::NoiseRelayFrame> frames) {
    records::NoiseRelayResponse r;
    r.protocol_version = 1;
    r.capability_hash = records::base64url_encode(link.capability_hash());
    r.origin_hash = records::base64url_encode(link.origin_hash());
    r.expires_at = records::format_rfc3339(records::UtcDateTime::from_unix_ms(kNow + 60000));
    r.peer_frames = std::move(frames);
    return r;
}

records::NoiseRelayFrame frame(std::string role, std::uint16_t sequence, std::size_t size = 3) {
    return {std::move(role), sequence, records::base64url_encode(Bytes(size, 0x5A))};
}

TEST(RelayCheck, AcceptsTheOtherSidesFramesInOrder) {
    Link link;
    auto ok = check_relay_response(relay(link, {frame("issuer", 2), frame("issuer", 3, 65536)}), true, 1,
                                   link.capability_hash(), link.origin_hash(), kNow);
    ASSERT_TRUE(ok) << ok.error().full();
    ASSERT_EQ(ok->frames.size(), 2u);
    EXPECT_EQ(ok->frames[0].first, 2);
    EXPECT_EQ(ok->frames[1].second.size(), 65536u);
    EXPECT_EQ(ok->expires_at_ms, kNow + 60000);
    auto empty = check_relay_response(relay(link, {}), false, 0, link.capability_hash(), link.origin_hash(), kNow);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->frames.empty());
}

TEST(RelayCheck, RefusedWhole) {
    Link link;
    const auto cap = records::base64url_encode(link.capability_hash());
    using Edit = std::function<void(records::NoiseRelayResponse&)>;
    struct Case {
        const char* name;
        std::uint16_t after;
        Edit edit;
        const char* text;
    };
    const auto set_frames = [](std::vector<records::NoiseRelayFrame> f) {
        return [f](records::NoiseRelayResponse& r) { r.peer_frames = f; };
    };
    const auto expiry_at = [](std::int64_t ms) {
        return [ms](records::NoiseRelayResponse& r) {
            r.expires_at = records::format_rfc3339(records::UtcDateTime::from_unix_ms(ms));
        };
    };
    const std::vector<Case> cases = {
        {"wrong version", 0, [](auto& r) { r.protocol_version = 2; }, "Noise relay binding mismatch"},
        {"padded hash", 0, [&](auto& r) { r.capability_hash = cap + "="; }, "invalid unpadded base64url"},
        {"short hash", 0, [&](auto& r) { r.capability_hash = records::base64url_encode(Bytes(31, 1)); },
         "non-canonical binary field"},
        {"other capability", 0, [&](auto& r) { r.capability_hash = records::base64url_encode(Bytes(32, 1)); },
         "Noise relay binding mismatch"},
        {"other origin", 0, [&](auto& r) { r.origin_hash = cap; }, "Noise relay binding mismatch"},
        {"expiry not a date", 0, [](auto& r) { r.expires_at = "soon"; }, "invalid Noise relay expiry"},
        {"expired", 0, expiry_at(kNow), "Noise relay expiry is outside the accepted window"},
        {"too far ahead", 0, expiry_at(kNow + 121001), "Noise relay expiry is outside the accepted window"},
        {"gap in numbers", 0, set_frames({frame("issuer", 1), frame("issuer", 3)}),
         "Noise relay returned a duplicate or out-of-order peer frame"},
        {"own role", 0, set_frames({frame("target", 1)}), "Noise relay returned a duplicate or out-of-order peer frame"},
        {"duplicate", 0, set_frames({frame("issuer", 1), frame("issuer", 1)}),
         "Noise relay returned a duplicate or out-of-order peer frame"},
        {"empty frame", 0, set_frames({frame("issuer", 1), frame("issuer", 2, 0)}), "invalid Noise relay frame length"},
        {"frame too long", 0, set_frames({frame("issuer", 1, 65537)}), "invalid Noise relay frame length"},
        {"frame not base64url", 0, set_frames({{"issuer", 1, "a+b"}}), "invalid Noise relay frame encoding"},
        {"sequence past 65534", 65534, set_frames({frame("issuer", 65535)}), "Noise relay sequence exhausted"},
        {"sequence at 65535", 65535, set_frames({frame("issuer", 65535)}), "Noise relay sequence exhausted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = relay(link, {frame("issuer", static_cast<std::uint16_t>(c.after + 1 == 0 ? 65535 : c.after + 1))});
        c.edit(response);
        auto checked = check_relay_response(response, true, c.after, link.capability_hash(), link.origin_hash(), kNow);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.text);
    }
}

}  // namespace
}  // namespace quoralin::multi_device
