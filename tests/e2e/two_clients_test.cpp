// Two real clients and the real account server on one virtual display, driven as a person
// drives them: pointer and keyboard on the windows. What each side shows is checked in its
// own store (the file the window reads) and kept as screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/messages.hpp>

#include "desktop.hpp"
#include "support/app_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quoralin::client_core::store;
using namespace std::chrono_literals;
using quoralin::testing::AppProcess;
using quoralin::testing::Desktop;
using quoralin::testing::run_program;
using quoralin::testing::TempFolder;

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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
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
    bool start() {
        fs::create_directories(data_);
        process_.emplace(QUORALIN_SERVER_BINARY, data_ / "unused");
        if (!process_->start({"serve", "--data", data_.string(), "--port", "8443"})) return false;
        return eventually(
            [&] {
                return fs::exists(data_ / "ca.pem") &&
                       run_program({"curl", "-fsS", "--cacert", (data_ / "ca.pem").string(),
                                    "https://localhost:8443/health"})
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
    Client(std::string name, fs::path folder, fs::path ca, int left)
        : name_(std::move(name)), folder_(std::move(folder)), ca_(std::move(ca)), left_(left) {}

    bool start() {
        process_.emplace(QUORALIN_APP_BINARY, folder_,
                         std::map<std::string, std::optional<std::string>>{
                             {"QT_QPA_PLATFORM", "xcb"}, {"SSL_CERT_FILE", ca_.string()}});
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

    void click(Spot s, int button = 1) { desktop_.click(left_ + s.x, s.y, button); }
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
            n += m.body == text && (!delivered_only || !m.pending);
        return n;
    }

private:
    std::string name_;
    fs::path folder_;
    fs::path ca_;
    int left_;
    Desktop desktop_;
    std::optional<AppProcess> process_;
};

fs::path shots_folder() {
    fs::path folder = fs::path(QUORALIN_E2E_SHOTS);
    fs::create_directories(folder);
    return folder;
}

TEST(TwoClients, ChatThroughTheLocalServerAcrossRestartsAndAnOutage) {
    TempFolder root("quoralin-e2e");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start());
    Desktop screen;

    Client a("Anna", root.path() / "a", server.ca(), 0);
    Client b("Boris", root.path() / "b", server.ca(), 1200);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    screen.screenshot(shots_folder() / "01-activation.png");

    a.activate(server.invite());
    b.activate(server.invite());
    ASSERT_TRUE(eventually([&] { return a.account() && b.account(); }, 30s)) << "both devices activate";
    const std::string b_device = b.account()->device_id.to_string();
    std::this_thread::sleep_for(1500ms);  // the window swaps the activation screen for the chats

    // A opens a direct chat with B's device id.
    a.click(kNewChat);
    a.type("Boris");  // the contact name field has the focus
    a.click(kPeerDeviceField);
    a.type(b_device);
    a.click(kCreateChat);
    ASSERT_TRUE(eventually([&] { return !a.conversations().empty(); }, 30s)) << "A's chat is created";
    std::this_thread::sleep_for(1s);  // the popup closes and the new chat is selected
    screen.screenshot(shots_folder() / "02-chat-created.png");

    a.click(kComposer);
    a.type("Hello from Anna");
    a.key("Return");
    ASSERT_TRUE(eventually([&] { return b.count_of("Hello from Anna") == 1; }, 30s)) << "B receives A's message";
    const auto b_rows = b.conversations();
    ASSERT_EQ(b_rows.size(), 1u);
    EXPECT_EQ(b_rows.front().preview, "Hello from Anna");
    EXPECT_EQ(b_rows.front().unread_count, 1u);
    screen.screenshot(shots_folder() / "03-received.png");

    b.click(kFirstRow);
    b.click(kComposer);
    b.type("Hi Anna, Boris here");
    b.key("Return");
    ASSERT_TRUE(eventually([&] { return a.count_of("Hi Anna, Boris here") == 1; }, 30s)) << "A receives the answer";
    screen.screenshot(shots_folder() / "04-answered.png");

    // B's history survives a restart.
    b.stop();
    ASSERT_TRUE(b.start());
    EXPECT_EQ(b.count_of("Hello from Anna"), 1);
    EXPECT_EQ(b.count_of("Hi Anna, Boris here"), 1);
    b.click(kFirstRow);
    screen.screenshot(shots_folder() / "05-restarted.png");

    // With the server down A's message waits, and arrives once when it is back.
    server.stop();
    a.click(kComposer);
    a.type("Sent while offline");
    a.key("Return");
    ASSERT_TRUE(eventually([&] { return a.count_of("Sent while offline", false) == 1; }, 10s));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return b.count_of("Sent while offline") == 1; }, 60s)) << "delivered after the outage";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(b.count_of("Sent while offline"), 1) << "delivered exactly once";
    screen.screenshot(shots_folder() / "06-after-outage.png");

    // A edits that message, then deletes it; B follows both.
    a.click(kNewestOwnMessage, 3);
    a.click(kMenuEdit);
    a.key("ctrl+a");
    a.type("Edited after the outage");
    a.key("Return");
    ASSERT_TRUE(eventually([&] { return b.count_of("Edited after the outage") == 1; }, 30s)) << "B sees the edit";
    EXPECT_EQ(b.count_of("Sent while offline"), 0);
    screen.screenshot(shots_folder() / "07-edited.png");
    a.click(kNewestOwnMessage, 3);
    a.click(kMenuDelete);
    a.click(kConfirmDelete);
    ASSERT_TRUE(eventually([&] { return b.count_of("Edited after the outage") == 0; }, 30s)) << "B sees the deletion";
    EXPECT_EQ(a.count_of("Edited after the outage", false), 0);
    EXPECT_EQ(b.count_of("Hello from Anna"), 1);
    screen.screenshot(shots_folder() / "08-deleted.png");

    // A draft in the composer survives the client being killed.
    a.click(kComposer);
    a.type("Draft kept across a kill");
    const std::string draft_key = "ui_chat_draft_" + a.conversations().front().conversation_id.to_string();
    ASSERT_TRUE(eventually([&] { return a.metadata(draft_key).find("Draft kept across a kill") != std::string::npos; }, 10s))
        << "the draft is saved while typing";
    a.kill();
    ASSERT_TRUE(a.start());
    std::this_thread::sleep_for(2s);
    EXPECT_NE(a.metadata(draft_key).find("Draft kept across a kill"), std::string::npos);
    EXPECT_EQ(a.count_of("Draft kept across a kill", false), 0) << "a draft is never sent";
    screen.screenshot(shots_folder() / "09-draft-after-kill.png");

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace
