// When the loop refreshes the session, and what it does when the refresh fails.
#include <gtest/gtest.h>

#include <quoralin/records/time.hpp>
#include <quoralin/credentials/credentials.hpp>

#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::wall_ms;
using Pair = quoralin::testing::DevicePair;
namespace records = quoralin::records;

// The expiry is counted from the unshifted wall clock, so raising a device's offset later brings
// it nearer.
std::string rfc3339_in(std::int64_t ms_from_now) {
    return records::format_rfc3339(records::UtcDateTime::from_unix_ms(wall_ms() + ms_from_now));
}

// Searches all statuses seen so far, so a stop from an earlier run matches too; a caller that
// needs a new one must also watch the ended count.
bool stopped_with_refresh_failure(quoralin::testing::Device& d) {
    return d.wait_until([&] {
        for (const auto& s : d.seen().statuses)
            if (s.rfind("stopped: Session refresh failed: ", 0) == 0) return true;
        return false;
    });
}

TEST(SyncSession, AnExpiringSessionIsRefreshedAndAFailedRefreshStopsTheLoop) {
    Pair p;
    p.a.stop();
    struct Case {
        std::int64_t expires_in_ms;
        bool before_first_pass;
    };
    // 20 s ahead is within the 30 s margin at start; 40 s ahead only once the clock moves on.
    for (const auto& c : {Case{20000, true}, Case{40000, false}, Case{-1, false}}) {
        // The server does not accept this refresh token, so a stop with the refresh failure shows
        // that a refresh was tried.
        quoralin::client_core::StoredSession session{1, p.a.token(), "not-a-refresh-token", std::nullopt, std::nullopt};
        if (c.expires_in_ms >= 0) session.access_expires_at = rfc3339_in(c.expires_in_ms);
        else session.access_expires_at = "soon";  // never due
        ASSERT_TRUE(quoralin::client_core::save_stored_session(p.a.credentials(), session));
        // The 40 s case must start unshifted, or it would already be due before its first passes.
        p.a_offset->store(0);
        const auto ended = p.a.seen().ended;
        const auto passes = p.a.seen().pass_starts.size();
        p.start_a();
        if (c.expires_in_ms < 0) {
            ASSERT_TRUE(Pair::more_passes(p.a, 2));
            EXPECT_EQ(p.a.seen().ended, ended);
        } else if (c.before_first_pass) {
            ASSERT_TRUE(stopped_with_refresh_failure(p.a));
            // No pass may have started: the refresh comes before the first one.
            EXPECT_EQ(p.a.seen().pass_starts.size(), passes);
        } else {
            ASSERT_TRUE(Pair::more_passes(p.a, 2));
            EXPECT_EQ(p.a.seen().ended, ended);
            // 40 s less 15 s leaves at most 25 s, inside the 30 s margin, so the refresh falls due
            // without a real wait.
            p.a_offset->store(15000);
            ASSERT_TRUE(p.a.wait_until([&] { return p.a.seen().ended > ended; }));
            EXPECT_TRUE(stopped_with_refresh_failure(p.a));
        }
        p.a.stop();
    }
}

TEST(SyncSession, AnUnreachableRefreshKeepsTheLoopPassing) {
    Pair p;
    p.a.stop();
    quoralin::client_core::StoredSession session{1, p.a.token(), "not-a-refresh-token", rfc3339_in(40000), std::nullopt};
    ASSERT_TRUE(quoralin::client_core::save_stored_session(p.a.credentials(), session));
    // Stopped before the loop starts, so the refresh that falls due later gets no answer at all,
    // as opposed to a refusal.
    p.server.stop();
    const auto ended = p.a.seen().ended;
    p.start_a();
    ASSERT_TRUE(Pair::more_passes(p.a, 1));
    p.a_offset->store(15000);
    ASSERT_TRUE(Pair::more_passes(p.a, 3));
    EXPECT_EQ(p.a.seen().ended, ended);
    // The refresh is still due, and now the server answers and refuses it, which ends the loop.
    p.server.start();
    EXPECT_TRUE(stopped_with_refresh_failure(p.a));
}

TEST(SyncSession, RefusedAuthorizationWithARefreshTokenRefreshes) {
    Pair p;
    p.a.stop();
    // With no expiry stored, the clock cannot make a refresh due; only the 401 below can cause
    // one.
    quoralin::client_core::StoredSession session{1, p.a.token(), "not-a-refresh-token", std::nullopt, std::nullopt};
    ASSERT_TRUE(quoralin::client_core::save_stored_session(p.a.credentials(), session));
    p.start_a();
    // Lets the loop get going before the fault is set, so that the single 401 meets the send of
    // the message queued next.
    ASSERT_TRUE(Pair::more_passes(p.a, 1));
    p.server.fault({{"route", "POST /v2/events"}, {"status", 401}, {"count", 1}});
    p.a.queue_text(p.chat, "после отказа");
    p.a.control().wake();
    ASSERT_TRUE(stopped_with_refresh_failure(p.a));
}

}  // namespace
