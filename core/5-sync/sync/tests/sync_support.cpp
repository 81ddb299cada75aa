/*
 * Runs a real account server and real sync loops for the tests, and records what each loop
 * reports. A server lives either inside the test process or as a child program, and keeps its port
 * and data folder across a stop and start. A device activates itself with an invite from that
 * server, then runs the loop on its own thread; the loop's callbacks write into one record guarded
 * by a mutex, and the waiting helpers poll copies of that record or the device's store. A device
 * must be stopped before its members go away, because the callbacks point back to it.
 */
#include "sync_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <random>
#include <stdexcept>

#include <quoralin/service/activation.hpp>
#include <quoralin/service/chat_creation.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/queues.hpp>

#include "context.hpp"
#include "db.hpp"
#include "server.hpp"
#include "support/run.hpp"

namespace quoralin::testing {

using namespace std::chrono_literals;

namespace {
// An empty path means that servers run inside this process.
std::filesystem::path& server_program() {
    static std::filesystem::path path;
    return path;
}
}  // namespace

LocalServer::LocalServer() { start(); }
LocalServer::~LocalServer() { stop(); }

// The path is read at every start(), so an existing server that is stopped and started after this
// call also comes back as the program.
void LocalServer::run_as_program(std::filesystem::path server_binary) { server_program() = std::move(server_binary); }

// Started with a pipe on its output: its first line names the port it listens on.
void LocalServer::start_program() {
    // The strings must outlive argv, which only points into them. The port is 0 on the first start
    // and the earlier port on a restart.
    const std::vector<std::string> args{server_program().string(), "serve", "--data", dir_.path.string(), "--port",
                                        std::to_string(port_), "--threads", "3", "--test-control"};
    std::vector<char*> argv;
    // Built before the fork, so that the child has nothing to allocate between fork and execv;
    // other threads of this process may hold the allocator's lock at that moment.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 puts on
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the server program");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork for the server program");
    // If execv returns, it has failed. _exit then ends the child without running this process's
    // exit handlers, and the closed pipe gives the parent an end of file instead of a line.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    program_ = pid;
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto at = line.find("https://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the server program did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(at + 18)));
}

void LocalServer::start() {
    if (!server_program().empty()) return start_program();
    server::Config config;
    config.data_dir = dir_.path;
    config.port = port_;
    config.test_control = true;
    config.threads = 3;
    server_ = std::make_unique<server::Server>(config);
    server_->start();
    // Kept for the next start(), which asks for this port again so that targets handed out earlier
    // stay valid.
    port_ = server_->port();
}

void LocalServer::stop() {
    // The check matters because kill with -1 would signal every process this user may signal.
    // Waiting for the exit means that the port and the data folder are released before a restart.
    if (program_ > 0) {
        ::kill(program_, SIGTERM);
        ::waitpid(program_, nullptr, 0);
        program_ = -1;
    }
    // Empty after an earlier stop or when the server ran as a program, so the destructor may call
    // this again.
    if (!server_) return;
    server_->stop();
    server_.reset();
}

std::string LocalServer::origin() const { return "https://localhost:" + std::to_string(port_); }

client_core::ServiceTarget LocalServer::target() const {
    client_core::ServiceTarget t{origin(), {}};
    t.base.ca_file = (dir_.path / "ca.pem").string();
    return t;
}

// Writes straight to the server's database file instead of sending a request, so it works the same
// for both kinds of server.
std::string LocalServer::invite() {
    server::Db db(dir_.path / "server.sqlite3");
    return server::issue_invite(db);
}

// Needs the test control that both ways of starting switch on. Any answer but 200 throws, so a
// test cannot go on without its faults.
void LocalServer::fault(const nlohmann::json& script) {
    auto http = client_core::net::HttpClient::build(target().base);
    if (!http) throw std::runtime_error(http.error().message);
    client_core::net::Request r{"POST", origin() + "/test/faults"};
    r.json(script.dump());
    auto answer = http->send(r);
    if (!answer || answer->status != 200) throw std::runtime_error("fault script refused");
}

void LocalServer::clear_faults() {
    auto http = client_core::net::HttpClient::build(target().base);
    if (!http) throw std::runtime_error(http.error().message);
    auto answer = http->send(client_core::net::Request{"DELETE", origin() + "/test/faults"});
    if (!answer || answer->status != 200) throw std::runtime_error("fault reset refused");
}

std::int64_t LocalServer::requests(const std::string& route) const {
    auto http = client_core::net::HttpClient::build(target().base);
    if (!http) throw std::runtime_error(http.error().message);
    auto answer = http->send(client_core::net::Request{"GET", origin() + "/test/requests"});
    if (!answer || answer->status != 200) throw std::runtime_error("request counts refused");
    // A route without an entry counts as 0. The type of the default sets the type returned, so a
    // plain 0 would narrow the count to int.
    return nlohmann::json::parse(answer->body).value(route, std::int64_t{0});
}

client_core::SyncTimings quick_timings() {
    client_core::SyncTimings t;
    t.more_pages = 5ms;
    t.sends_pending = 100ms;
    t.online_idle = 200ms;
    t.offline = 100ms;
    t.feed_reconnect = 100ms;
    return t;
}

// The folder is declared before the store and so exists when the database is opened in it.
// Activation uses up a new invite and yields the device id and access token that start() hands to
// the loop.
Device::Device(LocalServer& server, std::string name)
    : server_(server),
      store_(cs::open_local_store(dir_.path / "client.sqlite3").value()),
      creds_(std::make_shared<platform::MemoryCredentialStore>()),
      control_(std::make_shared<client_core::SyncControl>()) {
    std::random_device rd;
    for (auto& b : key_) b = static_cast<std::uint8_t>(rd());
    auto out = run(client_core::activate_device(server.target(), *creds_, name, server.invite(), store_));
    if (!out) throw std::runtime_error("activation failed: " + client_core::describe(out.error()));
    account_ = out->response;
}

Device::~Device() { stop(); }

// May be called again to restart the loop with the same store, key and account. The record in
// seen_ is not cleared: after a second successful start e2ee_ready is 2, so tests that restart
// must compare with earlier counts.
void Device::start(client_core::SyncTimings timings, std::function<std::int64_t()> now) {
    stop();
    // The old control remains in the stopped state and would end the new loop. References taken
    // from control() before this point do not reach the new one.
    control_ = std::make_shared<client_core::SyncControl>();
    client_core::SyncConfig config;
    config.store = store_;
    config.target = server_.target();
    config.credentials = creds_;
    config.access_token = account_.access_token;
    config.device_id = account_.device_id;
    config.pickle_key = key_;
    config.app_visible = visible;
    config.control = control_;
    config.timings = timings;
    config.now_ms = std::move(now);
    // The lock covers only the change and is released before the notification, so a woken waiter
    // does not run straight into a held mutex.
    auto note = [this](auto&& change) {
        {
            std::lock_guard lock(mutex_);
            change(seen_);
        }
        changed_.notify_all();
    };
    auto& cb = config.callbacks;
    // This clock belongs to the calling thread, so it must be read inside a callback, which the
    // loop's thread runs. For example, 2 s and 500000000 ns give 2500 ms.
    const auto thread_cpu_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    cb.pass_started = [note, thread_cpu_ms] {
        const double cpu = thread_cpu_ms();
        // Both lists grow under one lock, so the same index means the same pass in each.
        note([&](Seen& s) {
            s.pass_starts.push_back(std::chrono::steady_clock::now());
            s.pass_start_cpu_ms.push_back(cpu);
        });
    };
    cb.progress = [note, thread_cpu_ms](const client_core::PassStatus& status) {
        const double cpu = thread_cpu_ms();
        note([&](Seen& s) {
            s.status_cpu_ms.push_back(cpu);
            s.statuses.push_back(std::string(client_core::describe(status.state)));
            s.passes.push_back(status);
            s.status_times.push_back(std::chrono::steady_clock::now());
        });
        return true;
    };
    cb.e2ee_ready = [note] { note([](Seen& s) { ++s.e2ee_ready; }); };
    cb.e2ee_init_failed = [note] { note([](Seen& s) { ++s.e2ee_failed; }); };
    cb.device_trust_unavailable = [note] { note([](Seen& s) { ++s.trust_unavailable; }); };
    cb.notify = [note](const client_core::SyncNotice& n) { note([&](Seen& s) { s.notices.push_back(n); }); };
    cb.ended = [note] { note([](Seen& s) { ++s.ended; }); };
    // Adds to statuses but not to passes, so statuses can be the longer list. A stop for this
    // reason also counts as an end, as does a request to restart with a new token.
    cb.stopped = [note](const client_core::RefreshFailure& why) {
        note([&](Seen& s) {
            s.statuses.push_back("stopped: " + client_core::describe(why));
            ++s.ended;
        });
    };
    cb.restart_with_token = [note](const std::string&) { note([](Seen& s) { ++s.ended; }); };
    // The lambda is mutable because a captured config would otherwise be const and could not be
    // moved on to the worker.
    worker_ = std::thread([config = std::move(config)]() mutable { client_core::run_sync_worker(std::move(config)); });
}

// The stop request has to come before the join, which would otherwise wait for a loop that nobody
// told to end. Without a running thread this does nothing.
void Device::stop() {
    if (!worker_.joinable()) return;
    control_->request_stop();
    worker_.join();
}

// Saves the chat only in this device's store; the peer's store is not touched.
cs::Uuid Device::create_direct_chat(const Device& peer) {
    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids.push_back(peer.device_id());
    auto made = run(client_core::create_conversation(12s, server_.target(), token(), request));
    if (!made) throw std::runtime_error("chat creation failed: " + client_core::describe(made.error()));
    const auto& c = made->conversation;
    cs::Conversation conversation{c.id, cs::ConversationKind::direct, {},
                                  records::UtcDateTime::from_unix_ms(c.created_at.unix_ms())};
    for (const auto& m : c.member_device_ids) conversation.member_device_ids.push_back(m);
    if (!cs::save_conversation(store_, conversation, "peer", peer.device_id())) throw std::runtime_error("save chat");
    return conversation.id;
}

// Only stores the text and does not wake the loop, so a test that cannot wait for the next pass
// has to call control().wake().
cs::Uuid Device::queue_text(const cs::Uuid& conversation, const std::string& text) {
    const auto id = cs::Uuid::random_v4();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    if (!cs::enqueue_pending_plaintext(store_, id, conversation, "text", cs::to_bytes(text), now))
        throw std::runtime_error("queue text");
    return id;
}

// A failed load gives an empty list, just like a chat without messages, and no more than 500
// messages are asked for.
std::vector<cs::LocalMessage> Device::messages(const cs::Uuid& conversation) const {
    auto page = cs::load_message_page(store_, conversation, device_id(), 500);
    return page ? *page : std::vector<cs::LocalMessage>{};
}

// The predicate runs without the lock because it usually calls seen(), which takes the same
// non-recursive mutex. It is tested before the deadline, so it runs at least once even with a
// limit of zero.
bool Device::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (predicate()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The short limit covers a notification that arrives while the predicate runs, and changes
        // in the store, which send none.
        changed_.wait_for(lock, 50ms);
    }
}

// Searches everything recorded so far, so a status from before this call, even from an earlier
// start, satisfies it at once.
bool Device::wait_for_status(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until([&] {
        auto s = seen();
        return std::find(s.statuses.begin(), s.statuses.end(), text) != s.statuses.end();
    }, limit);
}

bool Device::wait_for_message(const cs::Uuid& conversation, const std::string& text, std::chrono::milliseconds limit) {
    return wait_until([&] {
        for (const auto& m : messages(conversation))
            if (!m.own && m.body == cs::plain_text(text)) return true;
        return false;
    }, limit);
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The server is declared before the devices, so it is there for their activation and is destroyed
// after their loops have ended.
DevicePair::DevicePair() {
    b.start();
    if (!b.wait_until([&] { return b.seen().e2ee_ready == 1; })) throw std::runtime_error("B did not start");
    start_a();
    if (!a.wait_until([&] { return a.seen().e2ee_ready >= 1; })) throw std::runtime_error("A did not start");
    chat = a.create_direct_chat(b);
}

void DevicePair::start_a(client_core::SyncTimings timings) {
    // The lambda holds its own shared pointers, so the clock outlives the pair's members, which
    // are destroyed before device A stops its loop. Tests can shift the time of a running loop: an
    // offset of 60000 puts A one minute ahead.
    a.start(timings, [offset = a_offset, fixed = a_fixed] {
        const auto f = fixed->load();
        // Zero means that no fixed time is set, so the epoch itself cannot be chosen.
        return f ? f : wall_ms() + offset->load();
    });
}

// A result of 2 shows that the same text was stored twice, which wait_for_message would not
// notice.
std::size_t DevicePair::copies(const Device& d, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : d.messages(chat)) n += (!m.own && m.body == cs::plain_text(text)) ? 1 : 0;
    return n;
}

// Counts starts from the moment of the call: with 7 seen and n = 1 it waits for the eighth. That
// pass may still be running on return, so n = 2 is needed for one complete new pass.
bool DevicePair::more_passes(Device& d, std::size_t n) {
    const auto seen = d.seen().pass_starts.size();
    return d.wait_until([&] { return d.seen().pass_starts.size() >= seen + n; });
}

// Returns a copy, so the caller can read it while the loop goes on adding entries.
Device::Seen Device::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace quoralin::testing
