// A burst of twenty typed messages from a sender in a process of its own: killed mid-burst, or
// with the server gone for a while, both timelines end in the typed order, a row that can never
// be sent holds nothing back, and a restarted sender drains at once. A second sender on the same
// data folder is turned away while the first keeps sending.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <sqlite3.h>

#include <quoralin/records/encoding.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quoralin::testing::Device;
using quoralin::testing::LocalServer;
namespace cs = quoralin::client_core::store;

constexpr int kBurst = 20;
constexpr int kUnsendable = 7;  // typed as a row no server can take

std::string typed_text(int n) { return (n < 10 ? "m0" : "m") + std::to_string(n); }

// The sender's client process; its output goes to files beside the store.
class Driver {
public:
    Driver(LocalServer& server, const Device& d, std::vector<std::string> burst = {}) {
        static int runs = 0;
        out_ = d.dir() / ("driver-" + std::to_string(++runs) + ".out");
        err_ = d.dir() / ("driver-" + std::to_string(runs) + ".err");
        std::vector<std::string> args{QUORALIN_SYNC_DRIVER,  d.store().path().string(),
                                      server.origin(),       (server.dir() / "ca.pem").string(),
                                      d.token(),             d.device_id().to_string(),
                                      quoralin::records::hex_encode(d.key()), "0"};
        args.insert(args.end(), burst.begin(), burst.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Nothing else of this process, above all not the in-process server's listening socket:
        // the server must be able to come back on its port while the driver runs.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (posix_spawn(&pid_, QUORALIN_SYNC_DRIVER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Driver() { kill(); }
    bool started() const { return pid_ > 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit code once the process ends by itself within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string output() const { return read(out_); }
    std::string errors() const { return read(err_); }

private:
    static std::string read(const std::filesystem::path& p) {
        std::FILE* f = std::fopen(p.c_str(), "r");
        if (!f) return {};
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
        return text;
    }
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
};

// The sender's items in flight, in all three queues.
std::int64_t claimed(const Device& d) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(d.store().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT COUNT(*) FROM outbox WHERE state = 'in_flight') + "
                       "(SELECT COUNT(*) FROM pending_plaintext_messages WHERE state = 'in_flight') + "
                       "(SELECT COUNT(*) FROM pending_upload_messages WHERE state = 'in_flight')",
                       -1, &q, nullptr);
    const std::int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
}

std::vector<std::string> own_bodies(const Device& d, const cs::Uuid& chat) {
    std::vector<std::string> out;
    for (const auto& m : d.messages(chat))
        if (m.own) out.push_back(m.body.detail);
    return out;
}

std::vector<std::string> received_bodies(const Device& d, const cs::Uuid& chat) {
    std::vector<std::string> out;
    for (const auto& m : d.messages(chat))
        if (!m.own) out.push_back(m.body.detail);
    return out;
}

// How far the burst got: its numbers queued so far run 1..n, each stored with its plaintext copy
// the moment it is queued.
int typed_count(const Device& d) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(d.store().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM decrypted_messages WHERE CAST(plaintext AS TEXT) = ?", -1, &q, nullptr);
    int n = 0;
    for (; n < kBurst; ++n) {
        const auto text = typed_text(n + 1);
        sqlite3_bind_text(q, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        const bool present = sqlite3_step(q) == SQLITE_ROW;
        sqlite3_reset(q);
        if (!present) break;
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
}

// SQLite's own verdict on the file, read while the sender may be running.
std::string integrity(const Device& d) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(d.store().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr);
    std::string verdict;
    while (sqlite3_step(q) == SQLITE_ROW) {
        if (!verdict.empty()) verdict += "; ";
        verdict += reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return verdict;
}

bool drained(const Device& d) { return cs::pending_send_count(d.store()).value() == 0 && claimed(d) == 0; }

class BurstOrder : public ::testing::Test {
protected:
    void SetUp() override {
        b.start();
        ASSERT_TRUE(b.wait_until([&] { return b.seen().e2ee_ready == 1; }));
        a.start();  // publishes the sender's identity; the driver runs it from here on
        ASSERT_TRUE(a.wait_until([&] { return a.seen().e2ee_ready == 1; }));
        a.stop();
        chat = a.create_direct_chat(b);
    }
    std::vector<std::string> burst(int first, int last, int gap_ms) const {
        return {chat.to_string(), std::to_string(first), std::to_string(last), std::to_string(gap_ms),
                std::to_string(kUnsendable)};
    }
    // Both timelines hold what was typed (1..typed), each once, in typed order; the row that can
    // never be sent shows failed in its place on the sender's side and never reaches the peer.
    void expect_typed_order(int typed) {
        std::vector<std::string> sent, delivered;
        for (int n = 1; n <= typed; ++n) {
            sent.push_back(typed_text(n));
            if (n != kUnsendable) delivered.push_back(typed_text(n));
        }
        EXPECT_TRUE(b.wait_until([&] { return received_bodies(b, chat) == delivered; }));
        EXPECT_EQ(received_bodies(b, chat), delivered);
        EXPECT_EQ(own_bodies(a, chat), sent);
        for (const auto& m : a.messages(chat)) {
            if (m.body == cs::plain_text(typed_text(kUnsendable))) {
                EXPECT_TRUE(m.failed);
                EXPECT_EQ(m.last_error, "decode v2 outbox payload");
            } else {
                EXPECT_FALSE(m.pending) << m.body.detail;
            }
        }
        EXPECT_EQ(integrity(a), "ok");
        EXPECT_EQ(integrity(b), "ok");
    }

    LocalServer server;
    Device a{server, "Анна"}, b{server, "Борис"};
    cs::Uuid chat;
};

TEST_F(BurstOrder, KilledMidBurstTheRestartedSenderDrainsAtOnceInTypedOrder) {
    // Slow answers keep a backlog in flight while the burst is typed.
    constexpr const char* kSend = "POST /v2/events";
    server.fault({{"route", kSend}, {"delay_ms", 120}, {"count", 1000}});
    const unsigned seed = std::random_device{}();
    std::mt19937 pick(seed);
    const int kill_after = std::uniform_int_distribution<int>(kUnsendable + 1, kBurst - 2)(pick);
    std::printf("kill after %d typed (seed %u)\n", kill_after, seed);

    Driver first(server, a, burst(1, kBurst, 40));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(a.wait_until([&] { return first.output().find("typed " + typed_text(kill_after)) != std::string::npos; }))
        << first.errors();
    // From here on the server holds every send for seconds (and then stores it, after the kill):
    // once one has reached it, its row stays claimed until the kill lands.
    server.fault({{"route", kSend}, {"delay_ms", 5000}, {"count", 1000}});
    const auto sends_before = server.requests(kSend);
    ASSERT_TRUE(a.wait_until([&] { return server.requests(kSend) > sends_before; })) << first.errors();
    first.kill();
    EXPECT_EQ(integrity(a), "ok") << "right after the kill";
    const auto left_claimed = claimed(a);
    const auto left_queued = cs::pending_send_count(a.store()).value();
    const int typed = typed_count(a);
    ASSERT_GE(typed, kill_after);
    server.clear_faults();

    const auto restarted = Clock::now();
    Driver second(server, a);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(a.wait_until([&] { return drained(a); }, 30s)) << second.errors();
    const double drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - restarted).count();
    std::printf("restarted sender drained %zu queued items (%lld claimed by the killed run) in %.0f ms\n", left_queued,
                static_cast<long long>(left_claimed), drain_ms);
    EXPECT_GT(left_claimed, 0);
    EXPECT_NE(second.output().find("took back " + std::to_string(left_claimed)), std::string::npos) << second.output();
    // The killed run's leases end about a lease after the kill; a drain that waited for them takes
    // that long, one that took them back is done sooner even on a crowded machine.
    EXPECT_LT(drain_ms, cs::kLeaseMs * 2 / 3) << "the killed run's claims waited out their lease";
    expect_typed_order(typed);
}

TEST_F(BurstOrder, TheServerGoneDuringTheBurstTheQueueDrainsInTypedOrder) {
    Driver sender(server, a, burst(1, kBurst, 40));
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(a.wait_until([&] { return sender.output().find("typed " + typed_text(5)) != std::string::npos; }));
    server.stop();
    ASSERT_TRUE(a.wait_until([&] { return sender.output().find("typed " + typed_text(kBurst)) != std::string::npos; }));
    std::this_thread::sleep_for(300ms);  // the loop and the workers meet the closed port
    server.start();
    ASSERT_TRUE(a.wait_until([&] { return drained(a); }, 30s)) << sender.errors();
    EXPECT_TRUE(sender.alive());
    expect_typed_order(kBurst);
}

TEST_F(BurstOrder, ASecondSenderOnTheSameFolderIsTurnedAwayAndTheFirstKeepsSending) {
    Driver first(server, a);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(a.wait_until([&] { return first.output().find("took back 0") != std::string::npos; }));

    Driver second(server, a, burst(1, 3, 10));
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_code(20s), 3);
    EXPECT_NE(second.errors().find("is already using the data folder " + a.dir().string()), std::string::npos)
        << second.errors();
    EXPECT_EQ(second.output(), "");  // it typed nothing and took nothing back

    a.queue_text(chat, "всё ещё работает");
    EXPECT_TRUE(b.wait_for_message(chat, "всё ещё работает"));
    EXPECT_TRUE(first.alive());
}

}  // namespace
