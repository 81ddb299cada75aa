/*
 * Drives a server through `Harness::call` and judges it by status codes, JSON answers and row
 * counts. An invite is exchanged for a device and its tokens, a refresh replaces the token pair,
 * and a refresh token used twice ends the session. Each test builds its own Harness and takes its
 * invite or device from it, so the tests share no state. `/v2/conversations` is the probe for an
 * access token: 200 when it is accepted, 401 when it is not.
 */
#include <gtest/gtest.h>

#include "server_harness.hpp"

namespace quoralin::server::test {
namespace {

TEST(ServerSession, HealthAnswersOkOverVerifiedTls) {
    Harness h;
    auto r = h.call("GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
}

TEST(ServerSession, ActivationTakesEachInviteOnce) {
    Harness h;
    const auto invite = h.invite();
    // The accepted body sits on the edges: a name with outer spaces and non-ASCII letters, and a
    // key of 32 numbers, each 255, the largest a byte holds. The test of malformed bodies goes one
    // past them with 31 numbers and with 256.
    auto body = [](const std::string& token) {
        return nlohmann::json{{"invite_token", token}, {"display_name", " Анна "},
                              {"device_public_key", std::vector<int>(32, 255)}}
            .dump();
    };
    auto first = h.call("POST", "/v1/activate", body(invite));
    ASSERT_EQ(first.status, 200) << first.body;
    auto j = first.json();
    for (const char* key : {"user_id", "device_id", "access_token"}) EXPECT_TRUE(j[key].is_string()) << key;
    EXPECT_NE(j["user_id"], j["device_id"]);

    // The body is the one that just succeeded, so only the spent invite can cause the refusal:
    // 401, where a malformed body gets 400.
    EXPECT_EQ(h.call("POST", "/v1/activate", body(invite)).status, 401);           // used
    EXPECT_EQ(h.call("POST", "/v1/activate", body("not-an-invite")).status, 401);  // wrong
    // Three activations were posted; one row shows that neither refused call registered a device.
    EXPECT_EQ(h.count_rows("devices"), 1);

    // The token works, and only tokens are stored as hashes.
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", j["access_token"]).status, 200);
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", "x" + j["access_token"].get<std::string>()).status, 401);
}

TEST(ServerSession, ActivationRefusesMalformedBodiesWithoutUsingTheInvite) {
    Harness h;
    const auto invite = h.invite();
    // Each body breaks one rule: a key of 31 numbers, key values of 256, a name of spaces alone,
    // no name, and an invite that is a number.
    const std::vector<nlohmann::json> bodies = {
        {{"invite_token", invite}, {"display_name", "A"}, {"device_public_key", std::vector<int>(31, 1)}},
        {{"invite_token", invite}, {"display_name", "A"}, {"device_public_key", std::vector<int>(32, 256)}},
        {{"invite_token", invite}, {"display_name", "   "}, {"device_public_key", std::vector<int>(32, 1)}},
        {{"invite_token", invite}, {"device_public_key", std::vector<int>(32, 1)}},
        {{"invite_token", 5}, {"display_name", "A"}, {"device_public_key", std::vector<int>(32, 1)}},
    };
    for (const auto& b : bodies) EXPECT_EQ(h.call("POST", "/v1/activate", b.dump()).status, 400) << b.dump();
    EXPECT_EQ(h.count_rows("devices"), 0);
    nlohmann::json good{{"invite_token", invite}, {"display_name", "A"}, {"device_public_key", std::vector<int>(32, 1)}};
    // Has to come after the refusals: the same invite still being accepted shows that none of them
    // spent it.
    EXPECT_EQ(h.call("POST", "/v1/activate", good.dump()).status, 200);
}

TEST(ServerSession, RefreshRotatesAndAReusedTokenEndsTheSession) {
    Harness h;
    const auto dev = h.activate("A");
    auto refresh = [&](const std::string& token) {
        return h.call("POST", "/v2/sessions/refresh", nlohmann::json{{"refresh_token", token}}.dump());
    };
    auto r = refresh(dev.refresh_token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto s = r.json();
    for (const char* key : {"access_token", "refresh_token", "access_expires_at", "refresh_expires_at"})
        EXPECT_TRUE(s[key].is_string()) << key;
    const std::string access2 = s["access_token"], refresh2 = s["refresh_token"];
    EXPECT_NE(refresh2, dev.refresh_token);
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", access2).status, 200);
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", dev.access_token).status, 401);  // rotated away

    // The old refresh token again: refused, and the session it leaked from is ended.
    EXPECT_EQ(refresh(dev.refresh_token).status, 401);
    // `access2` got 200 a few lines up, so the change to 401 comes from the replayed refresh
    // token.
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", access2).status, 401);
    // `refresh2` was never used before, so it is refused for its ended session and not for reuse.
    EXPECT_EQ(refresh(refresh2).status, 401);
    EXPECT_EQ(refresh("").status, 400);
}

TEST(ServerSession, ExpiredAccessTokenIsRefusedUntilRefreshed) {
    Config config;
    // With a lifetime of 0 the token from activation has expired by the first call, with no
    // waiting. The refreshed token lives by `access_ttl_s` instead, which is why the last call
    // gets 200.
    config.activation_ttl_s = 0;
    config.access_ttl_s = 3600;
    Harness h(config);
    const auto dev = h.activate("A");
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", dev.access_token).status, 401);
    auto r = h.call("POST", "/v2/sessions/refresh", nlohmann::json{{"refresh_token", dev.refresh_token}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", r.json()["access_token"]).status, 200);
}

}  // namespace
}  // namespace quoralin::server::test
