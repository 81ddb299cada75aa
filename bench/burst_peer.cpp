// quoralin-burst-peer: the scripted side of bench/burst-bench, against the real local account
// server at the build's service origin (its CA through SSL_CERT_FILE).
//   activate LOCALAPPDATA NAME INVITE   activates a device into a client data folder as the
//                                       window's activation leaves it (store, keyring session);
//                                       prints the device id
//   send NAME INVITE PEER COUNT RATE    a sender of its own account (a folder of its own, the real
//                                       sync loop): makes a direct chat with PEER, sends one
//                                       warm-up text and prints "ready"; on "go" from standard
//                                       input queues COUNT texts "burst N" at RATE a second,
//                                       printing "queued N MS" for each, then "sent" once its
//                                       outbox is empty; ends on "quit" or the end of its input
//   receive LOCALAPPDATA                the raw ingest: the real sync loop over that folder's
//                                       store and session with nothing above it, until killed
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/platform/credential_store.hpp>
#include <quoralin/platform_secret/secret_service_store.hpp>
#include <quoralin/service/activation.hpp>
#include <quoralin/service/chat_creation.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/sync/sync_loop.hpp>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = quoralin::client_core;
namespace cs = quoralin::client_core::store;
namespace platform = quoralin::platform;
namespace records = quoralin::records;
using namespace std::chrono_literals;
using quoralin::testing::run;

// Wall-clock time for the stamps that are stored and printed, which other processes can compare
// with their own. Pacing and deadlines use the steady clock instead, so a clock change can't shift
// them.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// std::exit doesn't destroy the caller's locals, so a failure while the sync loop runs ends the
// process without reaching the destructor of a joinable std::thread, which would call
// std::terminate.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quoralin-burst-peer: %s\n", what.c_str());
    std::exit(1);
}

// The client's own folder and the keyring scope the window gives it.
fs::path client_folder(const fs::path& local_app_data) { return (local_app_data / "Quoralin").lexically_normal(); }

// The folder's path is the keyring scope, so activate and receive find the same session only if
// they spell the path alike. Both take it from client_folder(), which normalises it.
std::shared_ptr<platform::CredentialStore> keyring(const fs::path& folder) {
    return platform::make_secret_service_store(std::string(platform::default_credential_service()), folder.string());
}

cc::ActivationOutcome activate(platform::CredentialStore& credentials, const cs::ClientStore& store,
                               const std::string& name, const std::string& invite) {
    auto out = run(cc::activate_device(cc::default_target(), credentials, name, invite, store));
    if (!out) die("activation: " + cc::describe(out.error()));
    // A partly stored activation counts as a failure, because later steps read back what it should
    // have left in the store and the keyring.
    if (out->warning) die("activation stored only part: " + cc::describe(*out->warning));
    return std::move(*out);
}

// Leaves the account in the folder's store and the session in its keyring scope, where
// receive_command() looks for them. The printed device id is the form that send expects as PEER.
int activate_command(const fs::path& local_app_data, const std::string& name, const std::string& invite) {
    const auto folder = client_folder(local_app_data);
    auto store = cs::open_local_store(folder / "client.sqlite3");
    if (!store) die(store.error().full());
    auto credentials = keyring(folder);
    const auto out = activate(*credentials, *store, name, invite);
    std::printf("%s\n", out.response.device_id.to_string().c_str());
    return 0;
}

// The loop's reports, for waiting on them.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    // Written by the sync loop's callbacks through note() and tested by the predicates of wait(),
    // in both cases with the mutex held.
    int ready = 0, passes = 0;
    bool failed = false;
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        // Notifies after the lock is released, so a woken waiter doesn't at once block on the
        // mutex.
        changed.notify_all();
    }
    // Tests the predicate before sleeping, so a report that came in earlier still counts. Returns
    // false if the limit passes with the predicate still false. The predicate runs under the mutex
    // and must not call note() or wait(), which would lock it again.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

// Fills in the callbacks, then moves the config into the new thread. The callbacks hold a
// reference to reports, so the caller must join the thread before its Reports goes away.
std::thread start_loop(cc::SyncConfig config, Reports& reports) {
    auto& on = config.callbacks;
    on.e2ee_ready = [&reports] { reports.note([&] { ++reports.ready; }); };
    // Both kinds of failure set one flag, so a caller waiting for readiness stops at once instead
    // of sitting out its whole limit.
    on.e2ee_init_failed = [&reports] { reports.note([&] { reports.failed = true; }); };
    on.device_trust_unavailable = [&reports] { reports.note([&] { reports.failed = true; }); };
    on.progress = [&reports](const cc::PassStatus&) {
        reports.note([&] { ++reports.passes; });
        return true;
    };
    // The lambda must be mutable: otherwise its captured config would be const and couldn't be
    // moved into the worker.
    return std::thread([config = std::move(config)]() mutable { cc::run_sync_worker(std::move(config)); });
}

// Polls the outbox every 10 ms until it is empty. A failed count is treated like a non-empty
// outbox and tried again, so it can only end in a timeout. The caller may see the outbox empty a
// little over 10 ms late.
bool wait_sent(const cs::ClientStore& store, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto pending = cs::pending_send_count(store);
        if (pending && *pending == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int send_command(const std::string& name, const std::string& invite, const std::string& peer_text, int count,
                 double rate) {
    // Checked first, so a mistyped id ends the command before an account is activated.
    const auto peer = records::Uuid::parse(peer_text);
    if (!peer) die("not a device id: " + peer_text);
    // Declared before the store and so destroyed after it.
    quoralin::testing::TempDir dir;
    auto store = cs::open_local_store(dir.path / "client.sqlite3");
    if (!store) die(store.error().full());
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    const auto account = activate(*credentials, *store, name, invite).response;
    auto key = cc::load_or_create_e2ee_pickle_key(*credentials);
    if (!key) die("pickle key");

    Reports reports;
    cc::SyncConfig config;
    config.store = *store;
    config.credentials = credentials;
    config.access_token = account.access_token;
    config.device_id = account.device_id;
    config.pickle_key = *key;
    config.app_visible = std::make_shared<std::atomic<bool>>(true);
    // Shared with the loop, because the config is moved into its thread while this function still
    // needs to wake and stop it.
    auto control = std::make_shared<cc::SyncControl>();
    config.control = control;
    // Sends go out as soon as they are queued: every one wakes the loop.
    config.timings.sends_pending = 200ms;
    auto loop = start_loop(std::move(config), reports);
    // The wait also ends on a failure and then returns true, so the flag has to be tested as well
    // as the timeout.
    if (!reports.wait([&] { return reports.ready > 0 || reports.failed; }, 120s) || reports.failed)
        die("the sender's encryption did not start");

    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids.push_back(*peer);
    auto made = run(cc::create_conversation(12s, cc::default_target(), account.access_token, request));
    if (!made) die("chat creation: " + cc::describe(made.error()));
    const auto& c = made->conversation;
    // The server's answer is copied into the client's own record and saved before the first text
    // is queued, since each text names this chat by its id.
    cs::Conversation chat{c.id, cs::ConversationKind::direct, {}, records::UtcDateTime::from_unix_ms(c.created_at.unix_ms())};
    for (const auto& m : c.member_device_ids) chat.member_device_ids.push_back(m);
    if (!cs::save_conversation(*store, chat, "peer", *peer)) die("save the chat");

    // The text is queued before the wake, so that the woken loop finds it in the outbox.
    auto queue = [&](const std::string& text) {
        if (!cs::enqueue_pending_plaintext(*store, cs::Uuid::random_v4(), chat.id, "text", cs::to_bytes(text), wall_ms()))
            die("queue a text");
        control->wake();
    };
    // Gets the first send to the peer out of the way before "ready", so its cost doesn't fall into
    // the burst.
    queue("warm-up");
    if (!wait_sent(*store, 120s)) die("the warm-up text was not sent");
    std::printf("ready %s\n", chat.id.to_string().c_str());
    // Output to a pipe is buffered in blocks, so without the flush a waiting driver wouldn't see
    // the line in time.
    std::fflush(stdout);

    std::string line;
    // Other lines are skipped. Each "go" runs a full burst, numbered from 0 again.
    while (std::getline(std::cin, line) && line != "quit") {
        if (line != "go") continue;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            // Each text is due at a fixed offset from the start, so time spent queueing doesn't
            // add up; a late text goes out at once. At a rate of 20, text 3 is due after 3 * 1e6 /
            // 20 = 150,000 microseconds, or 150 ms.
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(i * 1e6 / rate)));
            queue("burst " + std::to_string(i));
            std::printf("queued %d %lld\n", i, static_cast<long long>(wall_ms()));
            std::fflush(stdout);
        }
        if (!wait_sent(*store, 120s)) die("the burst was not sent");
        std::printf("sent %lld\n", static_cast<long long>(wall_ms()));
        std::fflush(stdout);
    }
    // The loop has to be stopped and joined before returning, as its callbacks use reports.
    control->request_stop();
    loop.join();
    return 0;
}

int receive_command(const fs::path& local_app_data) {
    const auto folder = client_folder(local_app_data);
    auto store = cs::open_local_store(folder / "client.sqlite3");
    if (!store) die(store.error().full());
    // Two things can be missing here: the read itself may fail, or it may succeed and find no
    // account.
    auto account = cs::load_local_account(*store);
    if (!account || !*account) die("no account in " + folder.string());
    auto credentials = keyring(folder);
    auto session = cc::load_stored_session(*credentials);
    if (!session) die("no stored session");
    auto key = cc::load_or_create_e2ee_pickle_key(*credentials);
    if (!key) die("pickle key");
    Reports reports;
    cc::SyncConfig config;
    config.store = *store;
    config.credentials = credentials;
    config.access_token = session->access_token;
    config.device_id = (*account)->device_id;
    config.pickle_key = *key;
    config.app_visible = std::make_shared<std::atomic<bool>>(true);
    // No control is set, so nothing here asks the loop to stop, and the join lasts as long as the
    // worker runs.
    auto loop = start_loop(std::move(config), reports);
    loop.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "activate" && argc == 5) return activate_command(argv[2], argv[3], argv[4]);
    // argc counts the program and the command as well, so the five arguments of send make 7.
    if (command == "send" && argc == 7)
        return send_command(argv[2], argv[3], argv[4], std::stoi(argv[5]), std::stod(argv[6]));
    if (command == "receive" && argc == 3) return receive_command(argv[2]);
    std::fprintf(stderr,
                 "usage: quoralin-burst-peer activate LOCALAPPDATA NAME INVITE\n"
                 "       quoralin-burst-peer send NAME INVITE PEER COUNT RATE\n"
                 "       quoralin-burst-peer receive LOCALAPPDATA\n");
    // Wrong usage returns 2, while a command that fails exits with 1 through die().
    return 2;
}
