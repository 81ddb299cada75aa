// Calls through the server: the ICE configuration with TURN credentials from the relay's shared
// secret, and the WebSocket relay of call-signalling envelopes between a conversation's devices.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "server_harness.hpp"

namespace quoralin::server::test {
namespace {

// Padded base64 takes four characters for each started group of three bytes: a 20-byte MAC gives 4
// * (22 / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator.
std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    return out;
}

// The test below repeats the ttl of 600 and the secret as literals, so a change here has to be
// made there too.
Config with_ice() {
    Config c;
    c.ice.stun_urls = {"stun:127.0.0.1:3478"};
    c.ice.turn_urls = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
    c.ice.turn_secret = "relay-shared-secret";
    c.ice.ttl_s = 600;
    return c;
}

TEST(ServerCalls, IceConfigNamesStunAndTurnWithRestCredentials) {
    Harness h(with_ice());
    const Device a = h.activate("Alice");
    EXPECT_EQ(h.call("GET", "/v1/calls/ice-config").status, 401);

    // The server's clock: time() reads a coarser one that can still show the last second.
    const auto unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Taken before the request and again after it, so the expiry must lie between before + 600 and
    // the later time + 600, however long the call takes.
    const auto before = unix_now();
    const auto r = h.call("GET", "/v1/calls/ice-config", "", a.access_token);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = r.json();
    EXPECT_EQ(body["ttl_seconds"], 600);
    ASSERT_EQ(body["ice_servers"].size(), 2u);
    const auto& stun = body["ice_servers"][0];
    EXPECT_EQ(stun["urls"], nlohmann::json({"stun:127.0.0.1:3478"}));
    // A STUN entry carries no credentials; leaving the key out and sending null are both accepted.
    EXPECT_TRUE(!stun.contains("username") || stun["username"].is_null());

    const auto& turn = body["ice_servers"][1];
    EXPECT_EQ(turn["urls"].size(), 2u);
    const std::string user = turn["username"];
    // "<expiry>:<device>", the expiry a ttl from now, and the credential the relay computes.
    const auto colon = user.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(user.substr(colon + 1), a.device_id);
    const long long expiry = std::stoll(user.substr(0, colon));
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, unix_now() + 600);
    unsigned char mac[20];
    unsigned int len = 0;
    const std::string secret = "relay-shared-secret";
    // The MAC covers the whole username, expiry and device together, keyed with the shared secret.
    // HMAC-SHA1 yields 20 bytes, the size of mac.
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
         user.size(), mac, &len);
    EXPECT_EQ(turn["credential"], base64(mac, len));
}

TEST(ServerCalls, IceConfigWithoutServersIsAnEmptyList) {
    Config c;
    c.ice.turn_urls = {"turn:127.0.0.1:3478"};  // no secret: no TURN entry at all
    Harness h(c);
    const Device a = h.activate("Alice");
    const auto r = h.call("GET", "/v1/calls/ice-config", "", a.access_token);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.json()["ice_servers"].empty());
}

// Alice and Bob share a direct conversation; Carol is activated and connected but stays outside
// it, which makes her both the silent witness and the intruder. Each test gets a fresh fixture,
// and with it its own server, devices and call id.
class ServerCallRelay : public ::testing::Test {
protected:
    void SetUp() override {
        a = h.activate("Alice");
        b = h.activate("Bob");
        c = h.activate("Carol");
        for (const auto* d : {&a, &b, &c}) h.publish_identity(*d);
        conversation = h.create_direct(a, b);
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can take all
        // three sockets as open.
        ASSERT_TRUE(ws_a.connect(a.access_token));
        ASSERT_TRUE(ws_b.connect(b.access_token));
        ASSERT_TRUE(ws_c.connect(c.access_token));
    }

    // Names no sender, since the relay fills that in. The ciphertext is just a run of 'A', its
    // length chosen by the tests that probe the size limit.
    nlohmann::json envelope(const std::string& target, std::size_t ciphertext_size = 8) const {
        return {{"type", "webrtc"},
                {"version", 1},
                {"call_id", call},
                {"conversation_id", conversation},
                {"target_device_id", target},
                {"payload", {{"kind", "opaque"}, {"ciphertext", std::string(ciphertext_size, 'A')}}}};
    }

    // Must stay above the WebSocket clients: they are initialised from its port and CA, and are
    // destroyed before it.
    Harness h;
    Device a, b, c;
    std::string conversation;
    std::string call = new_uuid();
    WsClient ws_a{h.port(), h.ca()}, ws_b{h.port(), h.ca()}, ws_c{h.port(), h.ca()};
};

TEST_F(ServerCallRelay, SenderIsTheAuthenticatedDeviceWhateverTheBodySays) {
    auto forged = envelope(b.device_id);
    forged["sender_device_id"] = c.device_id;
    ASSERT_TRUE(ws_a.send_text(forged.dump()));
    const auto got = ws_b.read_text(3000ms);
    ASSERT_TRUE(got.has_value());
    const auto relayed = nlohmann::json::parse(*got);
    EXPECT_EQ(relayed["sender_device_id"], a.device_id);
    EXPECT_EQ(relayed["target_device_id"], b.device_id);
    EXPECT_EQ(relayed["call_id"], call);
    EXPECT_EQ(relayed["payload"], forged["payload"]);
    // Checked after Bob has his copy, so the relaying is already done. A read that times out
    // cancels the socket's pending work, which is why such checks for silence come last on a
    // connection.
    EXPECT_FALSE(ws_c.read_text(300ms).has_value());
}

TEST_F(ServerCallRelay, RefusesTargetsAndSendersOutsideTheConversation) {
    struct Case {
        WsClient* from;
        std::string target;
        const char* reason;
    };
    const Case cases[] = {
        {&ws_a, c.device_id, "target_not_member"},  // Carol is no member
        {&ws_c, b.device_id, "sender_not_member"},  // nor may she speak into it
        {&ws_a, new_uuid(), "target_not_member"},   // no such device
    };
    // The refusal comes back on the sender's own socket. Carol's read in the second case also
    // covers the first: an envelope relayed to her there would arrive before her refusal and fail
    // the type check.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reason);
        ASSERT_TRUE(k.from->send_text(envelope(k.target).dump()));
        const auto answer = k.from->read_text(3000ms);
        ASSERT_TRUE(answer.has_value());
        const auto j = nlohmann::json::parse(*answer);
        EXPECT_EQ(j["type"], "webrtc_refused");
        EXPECT_EQ(j["reason"], k.reason);
    }
    EXPECT_FALSE(ws_b.read_text(200ms).has_value());
    EXPECT_FALSE(ws_c.read_text(200ms).has_value());
}

TEST_F(ServerCallRelay, NotAnEnvelopeIsRefusedAndTheConnectionStays) {
    // Three ways to miss: text that is not JSON, JSON that is not an object, and an object of
    // another type.
    for (const std::string text : {"not json", "[1]", R"({"type":"other"})"}) {
        ASSERT_TRUE(ws_a.send_text(text));
        const auto answer = ws_a.read_text(3000ms);
        ASSERT_TRUE(answer.has_value()) << text;
        EXPECT_EQ(nlohmann::json::parse(*answer)["reason"], "not_an_envelope");
    }
    // A good envelope on the same socket shows that the refusals did not close it.
    ASSERT_TRUE(ws_a.send_text(envelope(b.device_id).dump()));
    EXPECT_TRUE(ws_b.read_text(3000ms).has_value());
}

// A device that has just been answered its upgrade gets what is meant for it, even while the
// server is still slow to go on with the connection.
TEST_F(ServerCallRelay, AJustOpenedConnectionMissesNothing) {
    // Scripted after SetUp has opened its three sockets, so the delay falls on the fresh
    // connection. The envelope and the event below are sent while it lasts.
    h.script_fault({{"route", "GET /v2/ws"}, {"delay_ms", 1000}, {"count", 1}});
    WsClient fresh{h.port(), h.ca()};
    ASSERT_TRUE(fresh.connect(b.access_token));
    ASSERT_TRUE(ws_a.send_text(envelope(b.device_id).dump()));
    const auto sent = h.send_event(a, conversation, new_uuid(), b.device_id, "AAAA");
    ASSERT_LT(sent.status, 300) << sent.body;
    std::vector<std::string> types;
    // Stops after two frames, or when five seconds pass without one; a lost frame then shows up as
    // a shorter list instead of a hang.
    while (const auto frame = fresh.read_text(5000ms)) {
        types.push_back(nlohmann::json::parse(*frame)["type"]);
        if (types.size() == 2) break;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"webrtc", "sync"}));
}

TEST_F(ServerCallRelay, LargeEnvelopesPassUpTo64KiB) {
    // 40 * 1024 is 40960 characters, which with the JSON around them stays below 65536; the 71680
    // characters sent later exceed it on their own.
    const auto big = envelope(b.device_id, 40 * 1024);
    ASSERT_TRUE(ws_a.send_text(big.dump()));
    const auto got = ws_b.read_text(3000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(nlohmann::json::parse(*got)["payload"]["ciphertext"].get<std::string>().size(), 40u * 1024);

    // Beyond the limit the sender is cut off and nothing is relayed.
    ASSERT_TRUE(ws_a.send_text(envelope(b.device_id, 70 * 1024).dump()));
    // read_text turns the cut connection into nullopt, so no refusal message is expected here.
    EXPECT_FALSE(ws_a.read_text(2000ms).has_value());
    EXPECT_FALSE(ws_b.read_text(300ms).has_value());
}

}  // namespace
}  // namespace quoralin::server::test
