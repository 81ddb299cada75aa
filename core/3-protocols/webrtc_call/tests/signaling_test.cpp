// The signalling wire format: the socket address, sealed frames with their length prefix and
// pad byte, sequence numbers, the envelope test, and the signals' reading and writing rules.
#include <gtest/gtest.h>

#include <quoralin/call_crypto/call_keys.hpp>
#include <quoralin/records/encoding.hpp>

#include "quoralin/webrtc_call/signaling.hpp"

namespace quoralin::webrtc_call {
namespace {

using records::Uuid;

// Two distinct device ids, for this side and the other. Frames are bound to the sender's id, so
// mixing the two up makes opening fail.
const Uuid kOwn = *Uuid::parse("a1a1a1a1-0000-4000-8000-000000000001");
const Uuid kPeer = *Uuid::parse("b2b2b2b2-0000-4000-8000-000000000002");

// The static keeps one key for the whole run, so separate calls seal and open with the same one.
// It is returned by value, and a test can spoil its copy without touching the others.
records::CallOfferContent key() {
    static const auto k = crypto::create_call_key(Uuid::random_v4());
    return k;
}

// Holds the last number used. It starts at 0, so the first sealed frame gets 1.
SendSequence counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

TEST(SignalingUrl, FromServiceOrigins) {
    struct Case {
        const char* origin;
        const char* url;
    };
    // https becomes wss and http becomes ws, whatever the case of the scheme. Port, user part and
    // base path are kept, while the query, the fragment and trailing slashes are dropped before
    // /v2/ws is added: "/base//" is cut to "/base" and gives "/base/v2/ws".
    const Case ok[] = {
        {"https://calls.example:8443", "wss://calls.example:8443/v2/ws"},
        {"https://calls.example/", "wss://calls.example/v2/ws"},
        {"http://localhost:8080", "ws://localhost:8080/v2/ws"},
        {"https://calls.example/base//", "wss://calls.example/base/v2/ws"},
        {"https://calls.example/api/", "wss://calls.example/api/v2/ws"},
        {"https://calls.example/api?x=1#frag", "wss://calls.example/api/v2/ws"},
        {"HTTPS://calls.example", "wss://calls.example/v2/ws"},
        {"https://user:pw@calls.example:1", "wss://user:pw@calls.example:1/v2/ws"},
    };
    for (const auto& c : ok) {
        auto url = signaling_url(c.origin);
        ASSERT_TRUE(url) << c.origin << ": " << url.error().message();
        EXPECT_EQ(*url, c.url) << c.origin;
    }
    auto ftp = signaling_url("ftp://calls.example");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message(), "Неподдерживаемый адрес сервера звонков");
    auto relative = signaling_url("/just/a/path");
    ASSERT_FALSE(relative);
    // Just the presence of a message is checked here, not its wording.
    EXPECT_FALSE(relative.error().message().empty());
}

// A signal whose JSON text is exactly n bytes long.
Signal of_length(std::size_t n) {
    // The empty frame is 19 bytes long, so n = 20 puts a single 'a' in p. n must not be below 19,
    // since the unsigned subtraction would wrap round to a huge length.
    const std::size_t frame = std::string(R"({"kind":"x","p":""})").size();
    return Signal{{"kind", "x"}, {"p", std::string(n - frame, 'a')}};
}

// The plaintext is a two-byte length, the JSON and the pad if there is one. 20 bytes of JSON give
// 2 + 20 = 22, and 21 give 2 + 21 + 1 = 24. At the top, 29999 and 30000 both come to 30002.
TEST(SealedSignal, SizesAndPadding) {
    struct Case {
        std::size_t json;
        std::size_t plaintext;
    };
    // Even lengths carry no pad; odd ones one zero byte.
    for (const Case c : {Case{20, 22}, Case{21, 24}, Case{29999, 30002}, Case{30000, 30002}}) {
        const auto s = of_length(c.json);
        ASSERT_EQ(records::write_value(s)->size(), c.json);
        auto frame = seal_signal(key(), kOwn, counter(), s);
        ASSERT_TRUE(frame) << c.json;
        auto opened = crypto::decrypt_call_frame(key(), kOwn, *frame);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->plaintext.size(), c.plaintext) << c.json;
        // The prefix has its low byte first and counts the JSON without the pad. For 30000 the
        // bytes are 48 and 117, as 48 + 117 * 256 = 30000.
        EXPECT_EQ(opened->plaintext[0] | (opened->plaintext[1] << 8), static_cast<int>(c.json));
        if (c.json % 2) {
            EXPECT_EQ(opened->plaintext.back(), 0);
        }
        EXPECT_EQ(*open_signal(key(), kOwn, *frame), s);
    }
    // 30000 bytes of JSON is the largest size accepted, so one more is refused.
    auto big = seal_signal(key(), kOwn, counter(), of_length(30001));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "WebRTC signal слишком большой");
}

TEST(SealedSignal, SequenceNumbersStartAtOneAndGrow) {
    auto seq = counter();
    // The number comes from the shared counter and does not depend on the kind of signal, which is
    // why the third one is a hangup.
    for (std::uint64_t expected : {1u, 2u, 3u}) {
        auto frame = seal_signal(key(), kOwn, seq, expected == 3 ? hangup_signal() : ready_signal());
        ASSERT_TRUE(frame);
        EXPECT_EQ(crypto::decrypt_call_frame(key(), kOwn, *frame)->sequence, expected);
    }
    // A key that cannot seal fails the seal after taking one number.
    auto bad = key();
    bad.key = "short";
    auto failed = seal_signal(bad, kOwn, seq, ready_signal());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "decode call key");
    // Three good seals used 1 to 3, so the failed one may bring the counter to 4 at most.
    EXPECT_LE(seq->load(), 4u);
}

TEST(SealedSignal, OpeningRules) {
    // Encrypts raw bytes without going through seal_signal, so that a test can write length
    // prefixes that seal_signal would not produce. The sequence number 9 does not matter for
    // opening, as open_signal is given no counter to compare it with.
    auto frame_of = [](std::vector<std::uint8_t> plaintext) {
        return *crypto::encrypt_call_frame(key(), kPeer, 9, plaintext);
    };
    // Declared 2 bytes of JSON, four follow: the rest is ignored.
    auto shorter = open_signal(key(), kPeer, frame_of({2, 0, '4', '2', 'x', 'y'}));
    ASSERT_TRUE(shorter);
    EXPECT_EQ(*shorter, Signal(42));
    // The prefix claims 9 bytes but two follow, so the frame is refused rather than read past its
    // end.
    auto beyond = open_signal(key(), kPeer, frame_of({9, 0, '4', '2'}));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "Повреждённый WebRTC signal");
    // The length is right this time, and it is the JSON parser that refuses the text.
    auto not_json = open_signal(key(), kPeer, frame_of({2, 0, '{', '{'}));
    ASSERT_FALSE(not_json);
    EXPECT_FALSE(not_json.error().message().empty());
    // Sealed by the peer: it opens only under the peer's id, and opens twice alike.
    const auto frame = *seal_signal(key(), kPeer, counter(), ready_signal());
    auto wrong_sender = open_signal(key(), kOwn, frame);
    ASSERT_FALSE(wrong_sender);
    EXPECT_EQ(wrong_sender.error().message(), "authenticate call frame");
    EXPECT_EQ(*open_signal(key(), kPeer, frame), *open_signal(key(), kPeer, frame));
}

TEST(SignalText, WrittenCompactWithSortedKeys) {
    EXPECT_EQ(*records::write_value(ready_signal()), R"({"kind":"ready"})");
    EXPECT_EQ(*records::write_value(media_state_signal(false)), R"({"kind":"media_state","muted":false})");
    EXPECT_EQ(*records::write_value(hangup_signal()), R"({"kind":"hangup","reason":"Звонок завершён"})");
    // The two missing values are written differently: an absent sdp_mid becomes null, while an
    // absent sdp_mline_index becomes 0.
    EXPECT_EQ(*records::write_value(candidate_signal("candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt)),
              R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","kind":"ice_candidate","sdp_mid":null,"sdp_mline_index":0})");
    EXPECT_EQ(*records::write_value(candidate_signal("c", "0", 3)),
              R"({"candidate":"c","kind":"ice_candidate","sdp_mid":"0","sdp_mline_index":3})");
}

TEST(SignalText, ReadingRules) {
    auto read = [](const char* text) { return *records::parse_value(text); };
    // A kind of the wrong type, a missing one and a signal that is not an object at all read as an
    // empty string, so callers can compare the result without checking the shape first.
    EXPECT_EQ(signal_kind(read(R"({"kind":"ready"})")), "ready");
    EXPECT_EQ(signal_kind(read(R"({"kind":5})")), "");
    EXPECT_EQ(signal_kind(read(R"({})")), "");
    EXPECT_EQ(signal_kind(read(R"("ready")")), "");
    struct Index {
        const char* text;
        std::optional<std::uint16_t> index;
    };
    // The index must be a whole JSON number that fits 16 bits, so 65535 is the last one taken.
    // Larger values are rejected, not cut down: 65536 would otherwise turn into 0 and 70000 into
    // 4464, each naming a wrong line.
    for (const auto& c : {Index{R"({"sdp_mline_index":0})", 0}, Index{R"({"sdp_mline_index":65535})", 65535},
                          Index{R"({"sdp_mline_index":65536})", std::nullopt}, Index{R"({"sdp_mline_index":70000})", std::nullopt},
                          Index{R"({"sdp_mline_index":-1})", std::nullopt}, Index{R"({"sdp_mline_index":1.5})", std::nullopt},
                          Index{R"({"sdp_mline_index":"1"})", std::nullopt}})
        EXPECT_EQ(mline_index_member(read(c.text)), c.index) << c.text;
    EXPECT_EQ(string_member(read(R"({"sdp_mid":"0"})"), "sdp_mid"), "0");
    EXPECT_EQ(string_member(read(R"({"sdp_mid":5})"), "sdp_mid"), std::nullopt);
    EXPECT_EQ(string_member(read(R"({"sdp_mid":null})"), "sdp_mid"), std::nullopt);
    // Just the JSON value true counts as muted. A 1, the string "true" and a missing member read
    // as not muted.
    EXPECT_TRUE(muted_member(read(R"({"muted":true})")));
    for (const char* t : {R"({"muted":1})", R"({"muted":"true"})", R"({"muted":false})", R"({})"})
        EXPECT_FALSE(muted_member(read(t))) << t;
}

TEST(Envelope, ForThisCallOnlyFromThePeerToUs) {
    const auto frame = *seal_signal(key(), kOwn, counter(), ready_signal());
    auto text = outgoing_envelope(key(), kPeer, frame);
    ASSERT_TRUE(text);
    const auto written = *records::parse_value(*text);
    // The outgoing envelope doesn't name its sender, while the incoming one built below does.
    EXPECT_FALSE(written.contains("sender_device_id"));
    // Comparing the start of the text also fixes the order of the first members, which a parsed
    // value would not show.
    EXPECT_EQ(text->rfind(R"({"type":"webrtc","version":1,"call_id":")", 0), 0u) << *text;
    EXPECT_EQ(written["payload"]["kind"], "opaque");
    // The payload carries the sealed frame unchanged, as padded base64.
    EXPECT_EQ(records::base64_decode_padded(written["payload"]["ciphertext"].get<std::string>()).value(), frame);

    // As the relay delivers it to the peer, and as the peer's answer reaches us.
    records::RtcSignalEnvelope in;
    // type and version keep their defaults, and the envelope is accepted with them.
    in.call_id = key().call_id;
    in.conversation_id = key().conversation_id;
    in.sender_device_id = kPeer;
    in.target_device_id = kOwn;
    EXPECT_TRUE(envelope_for_call(in, key(), kOwn, kPeer));
    // Each check changes one field in a fresh copy of the good envelope, which shows that a single
    // mismatch is enough for a refusal.
    auto changed = [&](auto mutate) {
        auto e = in;
        mutate(e);
        return envelope_for_call(e, key(), kOwn, kPeer);
    };
    EXPECT_FALSE(changed([](auto& e) { e.type = "webrtc2"; }));
    EXPECT_FALSE(changed([](auto& e) { e.version = 2; }));
    EXPECT_FALSE(changed([](auto& e) { e.call_id = Uuid::random_v4(); }));
    EXPECT_FALSE(changed([](auto& e) { e.conversation_id = Uuid::random_v4(); }));
    // An envelope that names our own device as its sender is refused, so a frame of ours that came
    // back would not be taken for the peer's.
    EXPECT_FALSE(changed([](auto& e) { e.sender_device_id = kOwn; }));
    EXPECT_FALSE(changed([](auto& e) { e.target_device_id = kPeer; }));
}

}  // namespace
}  // namespace quoralin::webrtc_call
