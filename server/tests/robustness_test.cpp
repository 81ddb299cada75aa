/*
 * Checks that the server behaves predictably when it is made to fail on purpose and when it is fed
 * bad input. The first tests script faults for a route and check that they hit the requested
 * number of requests and then stop. The others send malformed, oversized and non-HTTP requests,
 * expect refusals that store nothing, and then confirm that ordinary requests still work.
 */
#include <gtest/gtest.h>

#include "server_harness.hpp"

namespace quoralin::server::test {
namespace {

TEST(ServerFaults, EachScriptedFaultHappensForNRequestsThenStops) {
    Harness h;
    struct Case {
        nlohmann::json script;
        int expect_status;  // 0: no answer within the client's short timeout
        bool expect_malformed;
    };
    // The scripts hold just the fault itself; the loop adds the route and a count of 2 to a copy.
    const std::vector<Case> cases = {
        {{{"status", 503}}, 503, false},
        {{{"delay_ms", 50}}, 200, false},
        {{{"stall", true}}, 0, false},
        {{{"reset", true}}, 0, false},
        {{{"malformed", true}}, 200, true},
    };
    for (const auto& c : cases) {
        auto script = c.script;
        script["route"] = "GET /health";
        script["count"] = 2;
        h.script_fault(script);
        for (int i = 0; i < 2; ++i) {
            // The 400 ms timeout sits between two cases: the 50 ms delay still ends in a 200,
            // while the stalled request runs out and gives status 0.
            auto r = h.call("GET", "/health", "", "", 400ms);
            EXPECT_EQ(r.status, c.expect_status) << script.dump();
            if (c.expect_malformed) {
                EXPECT_THROW((void)r.json(), nlohmann::json::exception);
            }
        }
        // The third request finds the count of 2 used up. This also leaves the shared server
        // without an active fault for the next case.
        auto after = h.call("GET", "/health");
        EXPECT_EQ(after.status, 200) << script.dump();
        EXPECT_EQ(after.body, "ok");
    }
}

// "after" lets the first requests through, so a test can cut a transfer in the middle.
TEST(ServerFaults, ScriptStartsAfterTheGivenNumberOfRequests) {
    Harness h;
    // Requests 1 and 2 pass because of `after`, the third uses up the count of 1, and the fourth
    // passes again.
    h.script_fault({{"route", "GET /health"}, {"status", 503}, {"count", 1}, {"after", 2}});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(h.call("GET", "/health").status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 200}));
}

TEST(ServerFaults, ScriptedStatusReplacesTheHandlerSoNothingIsStored) {
    Harness h;
    h.script_fault({{"route", "POST /v1/activate"}, {"status", 500}, {"count", 1}});
    nlohmann::json body{{"invite_token", h.invite()}, {"display_name", "A"}, {"device_public_key", std::vector<int>(32, 1)}};
    EXPECT_EQ(h.call("POST", "/v1/activate", body.dump()).status, 500);
    EXPECT_EQ(h.count_rows("devices"), 0);
    // The same body, with the same invite, now succeeds, so the scripted 500 did not use the
    // invite up.
    EXPECT_EQ(h.call("POST", "/v1/activate", body.dump()).status, 200);
}

TEST(ServerFaults, ControlRouteIsAbsentWithoutTheFlag) {
    // With test control off, the control route answers 404 like an unknown path. The health check
    // then shows that the posted fault did not take effect.
    Harness h(Config{}, false);
    EXPECT_EQ(h.call("DELETE", "/test/faults").status, 404);
    EXPECT_EQ(h.call("POST", "/test/faults", R"({"route":"GET /health","status":500,"count":1})").status, 404);
    EXPECT_EQ(h.call("GET", "/health").status, 200);
}

class ServerInput : public ::testing::Test {
protected:
    void SetUp() override {
        a = h.activate("A");
        b = h.activate("B");
        h.publish_identity(a);
        h.publish_identity(b);
        conversation = h.create_direct(a, b);
    }
    Harness h;
    Device a, b;
    std::string conversation;
};

TEST_F(ServerInput, MalformedAndOversizedBodiesGet4xxAndStoreNothing) {
    const std::string head = std::string(43, 'A');
    // Builds a valid event and merges the patch over it. A merge patch replaces an array as a
    // whole, so a patched list is exactly what the case gives, and the rest of the body stays
    // valid.
    auto event = [&](nlohmann::json patch) {
        nlohmann::json body{{"client_event_id", new_uuid()}, {"conversation_id", conversation},
                            {"envelopes", {{{"ciphertext", "eA"}, {"recipient_device_id", b.device_id}}}},
                            {"event_kind", "message.olm.v1"},
                            {"rosters", {{{"account_id", a.user_id}, {"head_hash", head},
                                          {"revocation_epoch", 0}, {"sequence", 1}}}}};
        body.merge_patch(patch);
        return body.dump();
    };
    // The first entries fail as JSON or as a request body: empty, cut off, wrong top-level type,
    // trailing text, a repeated key, 100 nested arrays. The patched ones are well-formed JSON with
    // one bad value, such as an envelope addressed to the sending device itself or an epoch of -1.
    const std::vector<std::string> bodies = {
        "", "{", "[]", "null", "{} x", R"({"a":1,"a":2})",
        std::string(100, '[') + std::string(100, ']'),
        event({{"envelopes", nlohmann::json::array()}}),
        event({{"rosters", nlohmann::json::array()}}),
        event({{"client_event_id", "not-a-uuid"}}),
        event({{"event_kind", "Bad Kind"}}),
        event({{"envelopes", {{{"ciphertext", "+/=="}, {"recipient_device_id", b.device_id}}}}}),
        event({{"envelopes", {{{"ciphertext", "eA"}, {"recipient_device_id", a.device_id}}}}}),
        event({{"rosters", {{{"account_id", a.user_id}, {"head_hash", "short"}, {"revocation_epoch", 0}, {"sequence", 1}}}}}),
        event({{"rosters", {{{"account_id", a.user_id}, {"head_hash", head}, {"revocation_epoch", -1}, {"sequence", 1}}}}}),
    };
    for (const auto& body : bodies) {
        auto r = h.call("POST", "/v2/events", body, a.access_token);
        EXPECT_GE(r.status, 400) << body.substr(0, 80);
        EXPECT_LT(r.status, 500) << body.substr(0, 80);
    }
    // The longer timeout leaves time to upload 5 MiB. The acknowledge route below already refuses
    // 100 KiB.
    auto big = h.call("POST", "/v2/events", std::string(5 * 1024 * 1024, ' '), a.access_token, 10000ms);
    EXPECT_EQ(big.status, 413);
    auto big_small_route = h.call("POST", "/v2/sync/ack", std::string(100 * 1024, ' '), a.access_token);
    EXPECT_EQ(big_small_route.status, 413);
    EXPECT_EQ(h.count_rows("events"), 0);
    EXPECT_EQ(h.count_rows("mailbox"), 0);
    // A limit of 0 is refused, and so is a repeated parameter, even though both of its values are
    // acceptable alone.
    EXPECT_EQ(h.call("GET", "/v2/sync?limit=0", "", b.access_token).status, 400);
    EXPECT_EQ(h.call("GET", "/v2/sync?limit=250&limit=1", "", b.access_token).status, 400);
}

TEST_F(ServerInput, ServerSurvivesABurstOfBadRequests) {
    const std::vector<std::string> raw = {
        "GARBAGE\r\n\r\n",
        "GET /health HTTP/9.9\r\n\r\n",
        "POST /v2/events HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
    };
    int answered_4xx = 0;
    for (int i = 0; i < 1000; ++i) {
        Reply r;
        // Every tenth request, 100 in all, sends raw bytes on a connection of its own, cycling
        // through the three strings. The other 900 share one kept-alive connection, which must
        // survive the errors before it.
        if (i % 10 == 0) {
            Connection c(h.port(), h.ca());
            r = c.send_raw(raw[static_cast<std::size_t>(i / 10) % raw.size()]);
        } else {
            static thread_local std::unique_ptr<Connection> keep;
            if (!keep) keep = std::make_unique<Connection>(h.port(), h.ca());
            const char* targets[] = {"/v2/events", "/v2/conversations", "/nope", "/v1/activate"};
            // The body is cut-off JSON. The token is real except when i is a multiple of 3: i = 4
            // posts to /v2/events with Alice's token, i = 9 to /v2/conversations with a bogus one.
            r = keep->send("POST", targets[i % 4], "{\"bad\":", i % 3 ? a.access_token : "bogus");
        }
        if (r.status >= 400 && r.status < 500) ++answered_4xx;
    }
    // The threshold leaves room for the 100 raw requests to end without a 4xx answer.
    EXPECT_GE(answered_4xx, 900);
    EXPECT_EQ(h.call("GET", "/health").body, "ok");
    EXPECT_EQ(h.send_event(a, conversation, new_uuid(), b.device_id, "b2s").status, 200);
    // A count of exactly 1 shows that the valid event was stored and that nothing from the burst
    // was.
    EXPECT_EQ(h.count_rows("events"), 1);
}

}  // namespace
}  // namespace quoralin::server::test
