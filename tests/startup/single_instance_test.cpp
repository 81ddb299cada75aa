// One client process per data folder, with the real binary: a second one on the folder says so
// and exits while the first goes on; the one that holds the folder takes back the queue claims
// an earlier process left in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <quoralin/store/queues.hpp>

#include "support/app_process.hpp"

using namespace std::chrono_literals;
using quoralin::testing::AppProcess;
using quoralin::testing::read_file;
using quoralin::testing::TempFolder;
namespace cs = quoralin::client_core::store;

namespace {

using quoralin::testing::kStartLimit;
const std::map<std::string, std::optional<std::string>> kSmoke{{"QV_SMOKE_TEST", ""}};

TEST(SingleInstance, ASecondProcessOnTheFolderSaysSoAndExitsWhileTheFirstGoesOn) {
    TempFolder home("single");
    AppProcess first(QUORALIN_APP_BINARY, home.path(), kSmoke);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_for_log("entering Qt event loop", kStartLimit));

    AppProcess second(QUORALIN_APP_BINARY, home.path(), kSmoke);
    second.capture_stderr(home.path() / "second.err");
    ASSERT_TRUE(second.start());
    const long second_pid = second.pid();
    EXPECT_EQ(second.wait(kStartLimit), 3);
    const std::string said = "another Quoralin process (pid " + std::to_string(first.pid()) +
                             ") is already using the data folder " + first.data_folder().string() + "; this one exits";
    EXPECT_EQ(read_file(home.path() / "second.err"), said + "\n");
    const std::string log = read_file(first.data_folder() / "startup.log");
    EXPECT_NE(log.find("pid=" + std::to_string(second_pid) + " " + said + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("pid=" + std::to_string(second_pid) + " creating QGuiApplication"), std::string::npos);

    // The first still runs and ends in order; then the folder is free for the next process.
    EXPECT_EQ(::kill(first.pid(), 0), 0);
    EXPECT_EQ(first.terminate(kStartLimit), 0);
    AppProcess third(QUORALIN_APP_BINARY, home.path(), kSmoke);
    ASSERT_TRUE(third.start());
    EXPECT_TRUE(third.wait_for_log("pid=" + std::to_string(third.pid()) + " entering Qt event loop", kStartLimit));
    EXPECT_EQ(third.terminate(kStartLimit), 0);
}

TEST(SingleInstance, TheFolderHolderTakesBackClaimsLeftInFlight) {
    TempFolder home("claims");
    const auto data = home.path() / "Quoralin";
    const auto a = cs::Uuid::random_v4(), b = cs::Uuid::random_v4(), chat = cs::Uuid::random_v4();
    {
        auto store = cs::open_local_store(data / "client.sqlite3");
        ASSERT_TRUE(store);
        ASSERT_TRUE(cs::enqueue_pending_plaintext(*store, a, chat, "text", cs::to_bytes("a"), 1000));
        ASSERT_TRUE(cs::enqueue_pending_plaintext(*store, b, chat, "text", cs::to_bytes("b"), 1000));
        auto claims = cs::claim_pending_plaintexts(*store, 1001, 32);  // a process that then died
        ASSERT_TRUE(claims);
        ASSERT_EQ(claims->size(), 2u);
    }
    AppProcess app(QUORALIN_APP_BINARY, home.path(), kSmoke);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));
    EXPECT_TRUE(app.wait_for_log("took back 2 queue claims of an earlier run", 1s));
    EXPECT_EQ(app.terminate(kStartLimit), 0);
    auto store = cs::open_local_store(data / "client.sqlite3");
    ASSERT_TRUE(store);
    // Due at once again, long before the dead process's leases (at 31 s) would have run out.
    auto again = cs::claim_pending_plaintexts(*store, 1002, 32);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
}

}  // namespace
