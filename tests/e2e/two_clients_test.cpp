// Two real clients and the real account server on one virtual display, driven as a person
// drives them: pointer and keyboard on the windows. What each side shows is checked in its
// own store (the file the window reads) and kept as screenshots.
#include <gtest/gtest.h>

#include <thread>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::TempFolder;
using namespace std::chrono_literals;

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
