#pragma once
// The pieces of an end-to-end session: the real account server on its fixed port, real client
// windows placed side by side on the virtual display, and where the window's controls sit.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/messages.hpp>

#include "desktop.hpp"
#include "support/app_process.hpp"

namespace quoralin::testing::e2e {

namespace fs = std::filesystem;
namespace store = quoralin::client_core::store;
using namespace std::chrono_literals;

// Where the window's controls sit at its start size; the window's own corner is added.
struct Spot {
    int x, y;
};
constexpr Spot kContinue{590, 334};
constexpr Spot kNameField{589, 303};
constexpr Spot kTokenField{589, 367};
constexpr Spot kSignIn{589, 433};
constexpr Spot kNewChat{396, 33};
constexpr Spot kPeerDeviceField{589, 361};
constexpr Spot kCreateChat{589, 471};
constexpr Spot kFirstRow{254, 160};
constexpr Spot kComposer{800, 723};
// The newest own message sits at the bottom of the timeline; its action menu opens at the pointer.
constexpr Spot kNewestOwnMessage{1004, 637};
constexpr Spot kMenuEdit{1004, 675};
constexpr Spot kMenuDelete{975, 721};
constexpr Spot kConfirmDelete{708, 389};
constexpr Spot kMicButton{1133, 723};
// The new device's activation screen.
constexpr Spot kExistingAccount{590, 390};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

class Server {
public:
    explicit Server(const fs::path& folder) : data_(folder) {}
    // `extra` goes after the data folder and the port, e.g. the speech downloads.
    bool start(const std::vector<std::string>& extra = {}) {
        fs::create_directories(data_);
        process_.emplace(QUORALIN_SERVER_BINARY, data_ / "unused");
        std::vector<std::string> args{"serve", "--data", data_.string(), "--port", QUORALIN_SERVICE_PORT};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!process_->start(args)) return false;
        return eventually(
            [&] {
                return fs::exists(data_ / "ca.pem") &&
                       run_program({"curl", "-fsS", "--cacert", (data_ / "ca.pem").string(),
                                    "https://localhost:" QUORALIN_SERVICE_PORT "/health"})
                               .status == 0;
            },
            20s);
    }
    void stop() {
        if (process_) process_->terminate(10s);
        process_.reset();
    }
    std::string invite() const {
        auto ran = run_program({QUORALIN_SERVER_BINARY, "invite", "--data", data_.string()});
        return ran.out.substr(0, ran.out.find_first_of("\r\n"));
    }
    fs::path ca() const { return data_ / "ca.pem"; }

private:
    fs::path data_;
    std::optional<AppProcess> process_;
};

class Client {
public:
    using Environment = std::map<std::string, std::optional<std::string>>;
    // `env` is added to what every client gets.
    Client(std::string name, fs::path folder, fs::path ca, int left, Environment env = {})
        : name_(std::move(name)), folder_(std::move(folder)), ca_(std::move(ca)), left_(left), env_(std::move(env)) {}

    // Before start: an environment variable of this client's own, e.g. its sound server.
    void set_env(const std::string& key, const std::string& value) { env_[key] = value; }

    bool start() {
        Environment env{{"QT_QPA_PLATFORM", "xcb"}, {"SSL_CERT_FILE", ca_.string()}};
        for (const auto& [key, value] : env_) env[key] = value;
        process_.emplace(QUORALIN_APP_BINARY, folder_, std::move(env));
        if (!process_->start()) return false;
        if (!process_->wait_for_log("entering Qt event loop", 30s)) return false;
        return desktop_.place_window(process_->pid(), left_, 0, 20s) != 0;
    }
    void stop() {
        if (process_) process_->terminate(15s);
        process_.reset();
    }
    // No chance to save anything on the way out: the process object sends SIGKILL when it goes.
    void kill() { process_.reset(); }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    void click(Spot s, int button = 1) { desktop_.click(left_ + s.x, s.y, button); }
    std::chrono::steady_clock::time_point press(Spot s) { return desktop_.press(left_ + s.x, s.y); }
    void move(Spot s) { desktop_.move(left_ + s.x, s.y); }
    std::chrono::steady_clock::time_point release() { return desktop_.release(); }
    void type(const std::string& text) { desktop_.type(text); }
    void key(const std::string& k) { desktop_.key(k); }

    void activate(const std::string& invite) {
        click(kContinue);
        click(kNameField);
        type(name_);
        click(kTokenField);
        type(invite);
        click(kSignIn);
    }

    // The store the window reads; opened per question, as the window opens it.
    std::optional<store::ClientStore> db() const {
        auto opened = store::open_local_store(folder_ / "Quoralin" / "client.sqlite3");
        if (!opened) return std::nullopt;
        return *opened;
    }
    std::optional<store::LocalAccount> account() const {
        auto db_ = db();
        if (!db_) return std::nullopt;
        auto loaded = store::load_local_account(*db_);
        return loaded ? *loaded : std::nullopt;
    }
    std::vector<store::ConversationRow> conversations() const {
        auto db_ = db();
        if (!db_) return {};
        auto rows = store::list_conversation_summaries_max(*db_);
        return rows ? *rows : std::vector<store::ConversationRow>{};
    }
    std::vector<store::LocalMessage> messages() const {
        auto db_ = db();
        auto me = account();
        auto rows = conversations();
        if (!db_ || !me || rows.empty()) return {};
        auto page = store::load_message_page(*db_, rows.front().conversation_id, me->device_id, 200);
        return page ? *page : std::vector<store::LocalMessage>{};
    }
    std::string metadata(const std::string& key) const {
        auto db_ = db();
        if (!db_) return {};
        auto value = store::get_metadata(*db_, key);
        return value && *value ? **value : std::string();
    }
    int count_of(const std::string& text, bool delivered_only = true) const {
        int n = 0;
        for (const auto& m : messages())
            n += m.body == store::plain_text(text) && (!delivered_only || !m.pending);
        return n;
    }

private:
    std::string name_;
    fs::path folder_;
    fs::path ca_;
    int left_;
    Environment env_;
    Desktop desktop_;
    std::optional<AppProcess> process_;
};

// Both windows activate with fresh invites, then A opens a direct chat with B through the
// new-chat form, as the two-client test does step by step. True once A has the chat, and B
// as well when `b_too`.
inline bool activate_and_open_chat(Server& server, Client& a, Client& b, bool b_too) {
    a.activate(server.invite());
    b.activate(server.invite());
    if (!eventually([&] { return a.account() && b.account(); }, 30s)) return false;
    std::this_thread::sleep_for(1500ms);  // the window swaps the activation screen for the chats
    a.click(kNewChat);
    a.type("Boris");
    a.click(kPeerDeviceField);
    a.type(b.account()->device_id.to_string());
    a.click(kCreateChat);
    const bool created =
        eventually([&] { return !a.conversations().empty() && (!b_too || !b.conversations().empty()); }, 60s);
    std::this_thread::sleep_for(1500ms);  // the popup closes and the new chat is selected
    return created;
}

inline fs::path shots_folder() {
    fs::path folder = fs::path(QUORALIN_E2E_SHOTS);
    fs::create_directories(folder);
    return folder;
}

}  // namespace quoralin::testing::e2e
