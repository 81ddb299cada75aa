// The service operations against the real local account server over loopback HTTPS.
#include <gtest/gtest.h>

#include <thread>

#include <quoralin/service/activation.hpp>
#include <quoralin/service/chat_creation.hpp>
#include <quoralin/service/session_refresh.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/store/account.hpp>

#include "support/account_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::platform::MemoryCredentialStore;
using quoralin::testing::AccountServer;
using quoralin::testing::run;
using quoralin::testing::TempDir;
namespace store = quoralin::client_core::store;

// Activation writes to two places, the credential store and the database, and the test compares
// both with the one response that came back. Ids are compared as text.
TEST(ServerActivation, StoresTheSessionAndTheLocalAccount) {
    AccountServer server;
    TempDir dir;
    auto db = store::open_local_store(dir.path / "client.sqlite3").value();
    MemoryCredentialStore creds;
    auto out = run(activate_device(server.target(), creds, "Анна", server.invite(), db));
    ASSERT_TRUE(out) << describe(out.error());
    // A storage problem does not turn the result into a failure, so a successful result alone
    // would not show that both writes worked. The empty warning does.
    EXPECT_EQ(out->warning, std::nullopt);
    EXPECT_FALSE(out->response.access_token.empty());
    // The stored session has an empty refresh token and no expiry times, so only the access token
    // comes from the answer. An entry in this form cannot be refreshed later, because refreshing
    // needs a refresh token.
    EXPECT_EQ(load_stored_session(creds).value(),
              (StoredSession{1, out->response.access_token, "", std::nullopt, std::nullopt}));
    auto account = store::load_local_account(db).value();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->device_id.to_string(), out->response.device_id.to_string());
    EXPECT_EQ(account->user_id.to_string(), out->response.user_id.to_string());
    EXPECT_EQ(account->display_name, "Анна");
}

TEST(ServerActivation, WrongOrUsedInvitesAreRefused) {
    AccountServer server;
    MemoryCredentialStore creds;
    const auto invite = server.invite();
    // This activation spends the invite, which makes it the "used" one in the list below. No
    // database is passed, and that does not stop the result from testing true.
    ASSERT_TRUE(run(activate_device(server.target(), creds, "A", invite, std::nullopt)));
    for (const std::string& bad : {invite, std::string("not-an-invite"), std::string()}) {
        // The outer store already holds the session of the first activation. A new one for each
        // attempt lets the last check prove that a refused activation stored nothing.
        MemoryCredentialStore fresh;
        auto out = run(activate_device(server.target(), fresh, "B", bad, std::nullopt));
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error().code, Failure::invite_refused) << bad;
        EXPECT_FALSE(fresh.raw(kSessionAccount));
    }
}

TEST(ServerActivation, ServerFaultsAreClassified) {
    AccountServer server;
    // Each fault is a JSON object with a single member. Both 500 and 403 count as a refusal of the
    // activation, an unreadable body as a bad answer, and a stalled or reset connection as no
    // connection at all.
    struct Case {
        nlohmann::json fault;
        Failure failure;
    } cases[] = {
        {{{"status", 500}}, Failure::activation_refused},
        {{{"status", 403}}, Failure::activation_refused},
        {{{"malformed", true}}, Failure::bad_answer},
        {{{"stall", true}}, Failure::no_connection},
        {{{"reset", true}}, Failure::no_connection},
    };
    // The loop takes a non-const reference because it adds the route and count to the table entry
    // itself. The failure messages then print the complete fault.
    for (auto& c : cases) {
        c.fault["route"] = "POST /v1/activate";
        c.fault["count"] = 1;
        server.fault(c.fault);
        MemoryCredentialStore creds;
        // The 500ms deadline is what ends the stalled case. Without a short one the test would
        // wait for the default timeout.
        auto out = run(activate_device(server.target(), creds, "A", server.invite(), std::nullopt, 500ms));
        ASSERT_FALSE(out) << c.fault.dump();
        EXPECT_EQ(out.error().code, c.failure) << c.fault.dump();
    }
}

// A health check has three outcomes: true for a good answer, false for any other answer tried
// here, and an error when no answer comes. The .value() calls assert that an answer arrived,
// before its content is compared.
TEST(ServerHealth, OkOtherAnswersAndNoServer) {
    AccountServer server;
    EXPECT_EQ(run(check_server(server.target())).value(), true);
    server.fault({{"route", "GET /health"}, {"status", 503}, {"count", 1}});
    EXPECT_EQ(run(check_server(server.target())).value(), false);
    server.fault({{"route", "GET /health"}, {"malformed", true}, {"count", 1}});
    EXPECT_EQ(run(check_server(server.target())).value(), false);
    server.fault({{"route", "GET /health"}, {"stall", true}, {"count", 1}});
    // This tests the result itself, not the bool inside it. An answer of "not healthy" would still
    // make the result true, so the line passes only when the check ended in an error.
    EXPECT_FALSE(run(check_server(server.target(), 300ms)));
    // Copying the target keeps its other settings, so the origin is the only thing that differs
    // from the working checks above.
    ServiceTarget gone = server.target();
    gone.origin = "https://localhost:" + std::to_string(quoralin::testing::closed_port());
    EXPECT_FALSE(run(check_server(gone, 300ms)));
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::platform::MemoryCredentialStore;
using quoralin::testing::AccountServer;
using quoralin::testing::run;
using quoralin::records::ConversationKind;
using quoralin::records::CreateConversationRequest;

// The device id lets one activated device name another as a chat member, and the two tokens are
// enough to build a session that can be refreshed.
struct Activated {
    std::string device_id;
    std::string access_token;
    std::string refresh_token;
};

// The server also hands out a refresh grant; the activation keeps none, so tests take it here.
Activated activate_raw(AccountServer& server) {
    auto http = quoralin::client_core::net::HttpClient::build(server.target().base).value();
    quoralin::client_core::net::Request r{"POST", server.origin() + "/v1/activate"};
    // The key goes out as a JSON array of 32 numbers, all 1. Devices made here therefore share one
    // public key, and they are told apart by the id the server returns.
    nlohmann::json body{{"invite_token", server.invite()}, {"display_name", "T"}, {"device_public_key", std::vector<int>(32, 1)}};
    r.json(body.dump());
    // The status is not looked at. If the answer lacks one of the fields, its key reads as null,
    // and turning null into a string throws, so a failed activation stops the test here.
    auto j = nlohmann::json::parse(http.send(r).value().body);
    return {j["device_id"], j["access_token"], j["refresh_token"]};
}

// Both threads start from the same session. The one that comes second finds a different session in
// the store than the one it was given, and returns the stored one without contacting the server.
TEST(ServerRefresh, ConcurrentRefreshesExchangeTheTokenOnce) {
    AccountServer server;
    const auto device = activate_raw(server);
    MemoryCredentialStore creds;
    const StoredSession current{1, device.access_token, device.refresh_token, std::nullopt, std::nullopt};
    ASSERT_TRUE(save_stored_session(creds, current));
    // Each thread fills its own slot, and the slots are read only after both joins, so they need
    // no lock. They are optional because no result exists before the threads run.
    std::optional<quoralin::Result<StoredSession, RefreshFailure>> a, b;
    std::thread first([&] { a = run(refresh_stored_session(server.target(), creds, current)); });
    std::thread second([&] { b = run(refresh_stored_session(server.target(), creds, current)); });
    first.join();
    second.join();
    // A second exchange of the same token would be refused by the server as reused.
    ASSERT_TRUE(*a) << describe(a->error());
    ASSERT_TRUE(*b) << describe(b->error());
    EXPECT_EQ(**a, **b);
    EXPECT_NE((*a)->refresh_token, device.refresh_token);
    // The session saved at the start had no expiry times. Their presence shows that the refresh
    // answer was stored whole, not just its tokens.
    EXPECT_TRUE((*a)->access_expires_at && (*a)->refresh_expires_at);
    EXPECT_EQ(load_stored_session(creds).value(), **a);
    // The old token is spent: using it again is the server's refusal.
    EXPECT_EQ(run(refresh_session(server.target(), device.refresh_token)).error().message(),
              "device session refresh rejected");
}

TEST(ServerRefresh, AnUnsavableRefreshKeepsTheOldEntry) {
    AccountServer server;
    const auto device = activate_raw(server);
    MemoryCredentialStore creds;
    const StoredSession current{1, device.access_token, device.refresh_token, std::nullopt, std::nullopt};
    ASSERT_TRUE(save_stored_session(creds, current));
    // Writes may fail only from here on, because the old session had to be saved first. Switching
    // them on again below keeps the fault away from the later steps.
    creds.fail_writes = true;
    // A refresh failure carries either a text about the request or a credential failure. Here the
    // text is empty and the credential part says the new session could not be saved.
    EXPECT_EQ(run(refresh_stored_session(server.target(), creds, current)).error(),
              (RefreshFailure{{}, CredentialFailure{CredentialProblem::session_not_saved, {}}}));
    creds.fail_writes = false;
    EXPECT_EQ(load_stored_session(creds).value(), current);
    // The store still holds the session passed in, so this refresh is not answered from the store
    // and really reaches the stalled route. The 300ms deadline then ends it.
    server.fault({{"route", "POST /v2/sessions/refresh"}, {"stall", true}, {"count", 1}});
    EXPECT_EQ(describe(run(refresh_stored_session(server.target(), creds, current, 300ms)).error()),
              "Session refresh failed: refresh device session");
}

TEST(ServerChatCreation, ReturnsTheConversationAndClassifiesRefusals) {
    AccountServer server;
    const auto me = activate_raw(server);
    const auto peer = activate_raw(server);
    const auto peer_id = quoralin::records::Uuid::parse(peer.device_id).value();
    // Only the peer is listed as a member. The creating device is known to the server through its
    // access token.
    auto out = run(create_conversation(kChatCreationTimeout, server.target(), me.access_token,
                                       CreateConversationRequest{ConversationKind::direct, {peer_id}, std::nullopt}));
    ASSERT_TRUE(out) << describe(out.error());
    EXPECT_EQ(out->conversation.kind, ConversationKind::direct);
    EXPECT_FALSE(out->conversation.id.is_nil());

    // The failure code follows the kind of chat that was asked for, so a refused group gives
    // group_refused, and the status 401 is kept beside it.
    EXPECT_EQ(run(create_conversation(kChatCreationTimeout, server.target(), "wrong-token",
                                      CreateConversationRequest{ConversationKind::group, {peer_id}, "G"}))
                  .error(),
              (ServiceFailure{Failure::group_refused, 401}));
    server.fault({{"route", "POST /v2/conversations"}, {"stall", true}, {"count", 1}});
    EXPECT_EQ(run(create_conversation(300ms, server.target(), me.access_token,
                                      CreateConversationRequest{ConversationKind::direct, {peer_id}, std::nullopt}))
                  .error()
                  .code,
              Failure::no_connection);
}

}  // namespace
