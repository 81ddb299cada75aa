// Session refresh against a scripted TLS server: request form, failure texts, the stored
// session's fate and the process-wide serialisation.
#include <quoralin/service/session_refresh.hpp>

#include <thread>

#include <gtest/gtest.h>

#include <quoralin/credentials/credentials.hpp>

#include "support/run.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::platform::MemoryCredentialStore;
using quoralin::testing::Reply;
using quoralin::testing::run;
using quoralin::testing::SeenRequest;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;

// The second expiry has an offset of +01:00. It must be stored as the text that was sent, not
// converted to UTC, as kNew shows.
const std::string kFresh =
    R"({"access_token":"A2","refresh_token":"R2","access_expires_at":"2030-01-01T00:00:00Z",)"
    R"("refresh_expires_at":"2030-02-01T00:00:00+01:00","extra":[1]})";
// The access token of this session expired long ago and its refresh token is present, so a refresh
// is both due and possible.
const StoredSession kOld{1, "A1", "R1", "2000-01-01T00:00:00Z", std::nullopt};
const StoredSession kNew{1, "A2", "R2", "2030-01-01T00:00:00Z", "2030-02-01T00:00:00+01:00"};

// The certificate made in pki is used to construct the server, which is why pki is declared before
// it.
struct ScriptedRefresh {
    TestPki pki = TestPki::make({"DNS:localhost"});
    TlsServer server;
    explicit ScriptedRefresh(TlsServer::Handler h) : server(pki, std::move(h)) {}
    ServiceTarget target() const {
        ServiceTarget t{server.origin(), {}};
        t.base.ca_file = pki.ca_file.string();
        return t;
    }
};

// A credential store that already holds `s`.
std::unique_ptr<MemoryCredentialStore> holding(const StoredSession& s) {
    auto creds = std::make_unique<MemoryCredentialStore>();
    // An ASSERT cannot be used here, because on failure it returns without a value and this
    // function has to return one.
    EXPECT_TRUE(save_stored_session(*creds, s));
    return creds;
}

TEST(SessionRefresh, SuccessStoresAndReturnsTheNewSession) {
    ScriptedRefresh s([](const SeenRequest&) { return Reply{200, {}, kFresh}; });
    auto held = holding(kOld);
        auto& creds = *held;
    // The session passed in is the same as the stored one. That match is what makes the refresh
    // send a request, as the test with an already replaced token shows.
    auto out = run(refresh_stored_session(s.target(), creds, kOld));
    ASSERT_TRUE(out) << describe(out.error());
    EXPECT_EQ(*out, kNew);
    EXPECT_EQ(load_stored_session(creds).value(), kNew);
    const auto seen = s.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v2/sessions/refresh");
    EXPECT_EQ(seen[0].body, R"({"refresh_token":"R1"})");
    // The refresh token in the body is the only credential sent. The expired access token is left
    // out.
    EXPECT_TRUE(seen[0].all("authorization").empty());
    EXPECT_EQ(seen[0].all("content-type"), std::vector<std::string>{"application/json"});
}

TEST(SessionRefresh, FailuresGiveTheirTextsAndLeaveTheStoredSession) {
    // The 401 case has a complete body, which shows that the status alone decides. Every status
    // failure gives one text and every body that cannot be decoded gives another, so the text does
    // not tell a 401 from a 500.
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* text;
    } cases[] = {
        {"401", 401, kFresh, "Session refresh failed: device session refresh rejected"},
        {"500", 500, "", "Session refresh failed: device session refresh rejected"},
        {"missing member", 200, R"({"access_token":"a","refresh_token":"r","access_expires_at":"x"})",
         "Session refresh failed: decode refreshed device session"},
        {"not text", 200, R"({"access_token":1,"refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y"})",
         "Session refresh failed: decode refreshed device session"},
        {"not JSON", 200, "nope", "Session refresh failed: decode refreshed device session"},
    };
    for (const auto& c : cases) {
        ScriptedRefresh s([&](const SeenRequest&) { return Reply{c.status, {}, c.body}; });
        auto held = holding(kOld);
        auto& creds = *held;
        auto out = run(refresh_stored_session(s.target(), creds, kOld));
        ASSERT_FALSE(out) << c.name;
        // The second part is empty because the credential store did not cause these failures.
        EXPECT_EQ(out.error(), (RefreshFailure{c.text, std::nullopt})) << c.name;
        EXPECT_EQ(load_stored_session(creds).value(), kOld) << c.name;
    }
}

// One server is shared by all the blocks, so the single check at the end proves that none of them
// sent a request.
TEST(SessionRefresh, RefusedBeforeAnyRequest) {
    ScriptedRefresh s([](const SeenRequest&) { return Reply{200, {}, kFresh}; });
    {
        auto held = holding(kOld);
        auto& creds = *held;
        const StoredSession activation{1, "A", "", "1999-01-01T00:00:00Z", std::nullopt};
        EXPECT_EQ(describe(run(refresh_stored_session(s.target(), creds, activation)).error()),
                  "Session expired and cannot be refreshed");
        // A session without a refresh token is turned away before the credential store is read.
        EXPECT_EQ(creds.reads, 0);
    }
    {
        auto held = holding(kOld);
        auto& creds = *held;
        // Each origin breaks one rule: the scheme is not HTTPS, the host is in capitals, or there
        // is a slash at the end.
        for (const std::string origin : {"http://localhost:1", "https://LOCALHOST:1", "https://localhost:1/"}) {
            ServiceTarget t = s.target();
            t.origin = origin;
            EXPECT_EQ(describe(run(refresh_stored_session(t, creds, kOld)).error()),
                      "Session refresh failed: session server origin must be canonical HTTPS")
                << origin;
        }
    }
    {
        // The caller passes a usable session, but the store has none. The refresh then stops
        // instead of relying on the caller's copy.
        MemoryCredentialStore empty;
        const auto missing = run(refresh_stored_session(s.target(), empty, kOld));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), (RefreshFailure{{}, CredentialFailure{CredentialProblem::session_missing, {}}}));
    }
    EXPECT_TRUE(s.server.requests().empty());
}

// A stored session cannot hold a token this long (the entry's size limit), so the request
// layer is checked directly.
TEST(SessionRefresh, TokenLengthIsCheckedBeforeSending) {
    // Lengths from 1 to 4096 are allowed. Both sides of the limits are tried: 0 and 4097 are
    // refused without a request, and 4096 is sent in full.
    ScriptedRefresh s([](const SeenRequest&) { return Reply{200, {}, kFresh}; });
    EXPECT_EQ(run(refresh_session(s.target(), std::string(4097, 'r'))).error().message(), "refresh token has invalid length");
    EXPECT_EQ(run(refresh_session(s.target(), "")).error().message(), "refresh token has invalid length");
    EXPECT_TRUE(s.server.requests().empty());
    auto sent = run(refresh_session(s.target(), std::string(4096, 'r')));
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(sent->refresh_expires_at, "2030-02-01T00:00:00+01:00");
    ASSERT_EQ(s.server.requests().size(), 1u);
    EXPECT_EQ(s.server.requests()[0].body, R"({"refresh_token":")" + std::string(4096, 'r') + R"("})");
}

TEST(SessionRefresh, AnAlreadyReplacedTokenIsNotSentAgain) {
    ScriptedRefresh s([](const SeenRequest&) { return Reply{200, {}, kFresh}; });
    const StoredSession elsewhere{1, "A9", "R9", "2000-01-01T00:00:00Z", std::nullopt};
    auto held = holding(elsewhere);
        auto& creds = *held;
    // The store holds R9 while the caller still has R1, so the refresh was already done elsewhere
    // and the stored session is returned. It is returned as it is, even though its own access
    // expiry lies in the past.
    EXPECT_EQ(run(refresh_stored_session(s.target(), creds, kOld)).value(), elsewhere);
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(SessionRefresh, ASessionThatCannotBeSavedIsDropped) {
    ScriptedRefresh s([](const SeenRequest&) { return Reply{200, {}, kFresh}; });
    auto held = holding(kOld);
        auto& creds = *held;
    // The failure is switched on after holding() has saved the old session, since that save has to
    // succeed.
    creds.fail_writes = true;
    // The caller gets an error and not the new session, even though the server's answer was good.
    // After this the store still holds the old entry.
    EXPECT_EQ(run(refresh_stored_session(s.target(), creds, kOld)).error(),
              (RefreshFailure{{}, CredentialFailure{CredentialProblem::session_not_saved, {}}}));
    creds.fail_writes = false;
    EXPECT_EQ(load_stored_session(creds).value(), kOld);
}

TEST(SessionRefresh, NoAnswerWithinTheDeadline) {
    ScriptedRefresh s([](const SeenRequest&) {
        Reply r;
        r.mode = Reply::Mode::hang;
        return r;
    });
    auto held = holding(kOld);
        auto& creds = *held;
    // A missed deadline gives the text of a failed request, not that of a rejection, and leaves
    // the stored session in place.
    EXPECT_EQ(describe(run(refresh_stored_session(s.target(), creds, kOld, 300ms)).error()),
              "Session refresh failed: refresh device session");
    EXPECT_EQ(load_stored_session(creds).value(), kOld);
}

// Two refreshes on two threads, each with its own runtime, as two operation threads would.
using Refreshed = quoralin::Result<StoredSession, RefreshFailure>;
// Both threads use the caller's references, which stay valid because the function returns only
// after both have been joined. Each thread writes to a slot of its own, and the slots are read
// after the joins.
std::pair<Refreshed, Refreshed> twice(const ServiceTarget& t, MemoryCredentialStore& creds) {
    std::optional<Refreshed> a, b;
    std::thread first([&] { a = run(refresh_stored_session(t, creds, kOld)); });
    std::thread second([&] { b = run(refresh_stored_session(t, creds, kOld)); });
    first.join();
    second.join();
    return {std::move(*a), std::move(*b)};
}

TEST(SessionRefresh, ConcurrentRefreshesMakeOneRequestWhenTheFirstSucceeds) {
    ScriptedRefresh s([](const SeenRequest&) {
        std::this_thread::sleep_for(50ms);  // keeps the first inside the lock while the second arrives
        return Reply{200, {}, kFresh};
    });
    auto held = holding(kOld);
        auto& creds = *held;
    // The first refresh replaces A1 with A2 in the store. The second waits its turn, sees that the
    // stored session is no longer kOld and returns it, so both results are equal after one
    // request.
    auto [a, b] = twice(s.target(), creds);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, kNew);
    EXPECT_EQ(*b, kNew);
    EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(SessionRefresh, AfterAFailedFirstTheSecondMakesItsOwnRequest) {
    // The counter is atomic because the handler runs outside the test's own thread. It is declared
    // before the server so that it outlives it.
    std::atomic<int> calls{0};
    ScriptedRefresh s([&](const SeenRequest&) {
        std::this_thread::sleep_for(50ms);
        // The increment yields the old value, so the first request sees 0 and gets the 503, and
        // the next one sees 1 and gets the new session.
        return calls++ == 0 ? Reply{503, {}, ""} : Reply{200, {}, kFresh};
    });
    auto held = holding(kOld);
        auto& creds = *held;
    auto [a, b] = twice(s.target(), creds);
    // Which thread goes first is not fixed, so the test only requires that exactly one of them
    // succeeds.
    EXPECT_NE(bool(a), bool(b));
    EXPECT_EQ(a ? *a : *b, kNew);
    // The failed attempt leaves kOld in the store. The second thread's session therefore still
    // matches the stored one, and it has to ask the server itself.
    EXPECT_EQ(s.server.requests().size(), 2u);
}

}  // namespace
