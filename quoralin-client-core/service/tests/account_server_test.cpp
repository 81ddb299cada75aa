// The service operations against the real local account server over loopback HTTPS.
#include <gtest/gtest.h>

#include <quoralin/service/activation.hpp>
#include <quoralin/service/credentials.hpp>
#include <quoralin/store/account.hpp>

#include "support/account_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::service;
using quoralin::platform::MemoryCredentialStore;
using quoralin::testing::AccountServer;
using quoralin::testing::run;
using quoralin::testing::TempDir;
namespace store = quoralin::client_core::store;

// Follows one activation through to what it leaves behind: the stored session and the local
// account must carry the token and ids of the server's response.
TEST(ServerActivation, StoresTheSessionAndTheLocalAccount) {
    AccountServer server;
    TempDir dir;
    auto db = store::open_local_store(dir.path / "client.sqlite3").value();
    MemoryCredentialStore creds;
    auto out = run(activate_device(server.target(), creds, "Анна", server.invite(), db));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->warning, std::nullopt);
    EXPECT_FALSE(out->response.access_token.empty());
    // Version 1 shows that the entry was saved as JSON and parsed back; a bare token would load as
    // version 0 and fail the comparison.
    EXPECT_EQ(load_stored_session(creds).value(),
              (StoredSession{1, out->response.access_token, "", std::nullopt, std::nullopt}));
    auto account = store::load_local_account(db).value();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->device_id.text(), out->response.device_id.to_string());
    EXPECT_EQ(account->user_id.text(), out->response.user_id.to_string());
    EXPECT_EQ(account->display_name, "Анна");
}

TEST(ServerActivation, WrongOrUsedInvitesAreRefused) {
    AccountServer server;
    MemoryCredentialStore creds;
    const auto invite = server.invite();
    // This activation uses the invite up, so the loop's first value is a genuine but spent invite,
    // followed by one of the wrong form and an empty one.
    ASSERT_TRUE(run(activate_device(server.target(), creds, "A", invite, std::nullopt)));
    for (const std::string bad : {invite, std::string("not-an-invite"), std::string()}) {
        // A new store for each attempt, so that the check below sees only what the refused
        // activation wrote.
        MemoryCredentialStore fresh;
        auto out = run(activate_device(server.target(), fresh, "B", bad, std::nullopt));
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error(), "Приглашение недействительно или уже использовано") << bad;
        EXPECT_FALSE(fresh.raw(kSessionAccount));
    }
}

// Both error statuses share one text, an unreadable answer has its own, and a stalled or reset
// connection counts as no connection.
TEST(ServerActivation, ServerFaultsAreClassified) {
    AccountServer server;
    struct Case {
        nlohmann::json fault;
        const char* text;
    } cases[] = {
        {{{"status", 500}}, "Сервер отклонил активацию"},
        {{{"status", 403}}, "Сервер отклонил активацию"},
        {{{"malformed", true}}, "Некорректный ответ сервера"},
        {{{"stall", true}}, "Нет соединения с сервером"},
        {{{"reset", true}}, "Нет соединения с сервером"},
    };
    for (auto& c : cases) {
        c.fault["route"] = "POST /v1/activate";
        c.fault["count"] = 1;
        server.fault(c.fault);
        MemoryCredentialStore creds;
        // The short limit lets the stall case end quickly.
        auto out = run(activate_device(server.target(), creds, "A", server.invite(), std::nullopt, 500ms));
        ASSERT_FALSE(out) << c.fault.dump();
        EXPECT_EQ(out.error(), c.text) << c.fault.dump();
    }
}

// Three outcomes are kept apart: true for a healthy server, a successful false when it answers in
// some other way, and an error when no answer comes.
TEST(ServerHealth, OkOtherAnswersAndNoServer) {
    AccountServer server;
    EXPECT_EQ(run(check_server(server.target())).value(), true);
    server.fault({{"route", "GET /health"}, {"status", 503}, {"count", 1}});
    EXPECT_EQ(run(check_server(server.target())).value(), false);
    server.fault({{"route", "GET /health"}, {"malformed", true}, {"count", 1}});
    EXPECT_EQ(run(check_server(server.target())).value(), false);
    server.fault({{"route", "GET /health"}, {"stall", true}, {"count", 1}});
    EXPECT_FALSE(run(check_server(server.target(), 300ms)));
    ServiceTarget gone = server.target();
    // Only the origin changes; the client options stay those of the running server, so the closed
    // port alone causes the failure.
    gone.origin = "https://localhost:" + std::to_string(quoralin::testing::closed_port());
    EXPECT_FALSE(run(check_server(gone, 300ms)));
}

}  // namespace
