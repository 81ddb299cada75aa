// What the account's other devices send is the account's own: never unread or announced, drawn
// as own, and the senders no list names are found for the sync loop to look up.
#include <gtest/gtest.h>

#include "quoralin/store/account.hpp"
#include "quoralin/store/conversations.hpp"
#include "quoralin/store/messages.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

const Uuid kLinked = id(5);  // this account's other device
const Uuid kNew = id(6);     // linked since the list was fetched

class AccountDevicesTest : public StoreTest {
protected:
    void SetUp() override {
        ASSERT_OK(set_account(store(), kMe));
        ASSERT_OK(save_conversation(store(),
                                    Conversation{kConv, ConversationKind::direct, {kMe, kPeer},
                                                 records::UtcDateTime::from_unix_ms(1)},
                                    "Анна", std::nullopt));
        list({kMe, kLinked});
    }
    // The account's devices as a refresh stores them.
    void list(const std::vector<Uuid>& devices) {
        raw().exec("DELETE FROM local_account_devices");
        for (const auto& d : devices)
            raw().exec("INSERT INTO local_account_devices VALUES (" + sq(d) + ", 'd', 'linux', 'active', 1, NULL, " +
                       (d == kMe ? "1" : "0") + ")");
    }
    void deliver(std::uint64_t seq, const Uuid& item, const Uuid& sender, const std::string& kind = "",
                 const std::string& plaintext = "") {
        ASSERT_OK(apply_sync_batch(store(), std::vector{event(seq, kConv, sender, item)}, "c"));
        if (!kind.empty()) ASSERT_OK(decrypt(store(), {{item, kind, to_bytes(plaintext)}}));
    }
    std::int64_t unread() { return raw().integer("SELECT unread_count FROM conversation_summary_projection"); }
    // id of each row and whether it is own, in page order.
    static std::vector<std::pair<Uuid, bool>> owners(const Result<std::vector<LocalMessage>>& page) {
        std::vector<std::pair<Uuid, bool>> out;
        EXPECT_TRUE(page) << page.error().full();
        if (page)
            for (const auto& m : *page) out.emplace_back(m.client_event_id, m.own);
        return out;
    }
};

TEST_F(AccountDevicesTest, TheOtherDevicesMessagesAreOwnAndNeitherUnreadNorAnnounced) {
    deliver(1, id(101), kPeer, "text", "from the peer");
    deliver(2, id(102), kLinked, "text", "from the laptop");
    deliver(3, id(104), kLinked, "edit", R"({"target":"00000000-0000-4000-8000-000000000102","text":"edited"})");
    deliver(4, id(103), kLinked);  // decrypted later: the correction keeps it out of the count too
    ASSERT_OK(decrypt(store(), {{id(103), "call_offer", to_bytes("{}")}}));
    EXPECT_EQ(unread(), 1);

    auto announced = take_notification_events(store(), kMe, 100);
    ASSERT_OK(announced);
    ASSERT_EQ(announced->size(), 1u);
    EXPECT_EQ(announced->front().client_event_id, id(101));

    // Own for the bubble; the linked device's edit of its own message applies (the sending device's rule).
    const std::vector<std::pair<Uuid, bool>> expected{{id(101), false}, {id(102), true}, {id(103), true}};
    auto page = load_message_page(store(), kConv, kMe, 50);
    EXPECT_EQ(owners(page), expected);
    ASSERT_TRUE(page && page->size() == 3);
    EXPECT_TRUE((*page)[1].edited);
    EXPECT_EQ((*page)[1].sender_device_id, kLinked);
    EXPECT_EQ(owners(load_older_message_page(store(), kConv, kMe, 5, 50)), expected);

    // The list names the invitation as sent from this account.
    auto rows = list_conversation_summaries(store(), 10);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().preview.kind, Shown::call_offer_sent);

    // A pending row of this device keeps its own test.
    ASSERT_OK(put_outbox(store(), id(105), kConv, 1700000005000));
    auto with_pending = load_message_page(store(), kConv, kMe, 50);
    ASSERT_OK(with_pending);
    EXPECT_TRUE(with_pending->back().own && with_pending->back().pending);
    EXPECT_EQ(with_pending->back().sender_device_id, kMe);
}

// A device linked since the list was fetched: named to the sync loop once, its messages counted
// again when the refreshed list names it.
TEST_F(AccountDevicesTest, ASenderNoListNamesIsFoundAndCountedAgainOnceListed) {
    deliver(1, id(101), kPeer, "text", "peer, a member");
    deliver(2, id(102), kLinked, "text", "listed");
    deliver(3, id(103), kNew, "text", "not yet listed");
    ASSERT_OK(insert_local_event(store(), kConv, kMe, "text", to_bytes("a note")));
    EXPECT_EQ(unread(), 2);

    auto found = unlisted_senders(store(), 0);
    ASSERT_OK(found);
    EXPECT_EQ(found->devices, std::vector<Uuid>{kNew});
    EXPECT_EQ(found->through, 3);  // a local note's sequence is not the server's
    auto later = unlisted_senders(store(), found->through);
    ASSERT_OK(later);
    EXPECT_TRUE(later->devices.empty());
    EXPECT_EQ(later->through, 3);

    list({kMe, kLinked, kNew});
    auto conn = connect(store());
    ASSERT_OK(conn);
    ASSERT_OK(recount_all_unread(*conn));
    EXPECT_EQ(unread(), 1);
    auto page = load_message_page(store(), kConv, kMe, 50);
    ASSERT_OK(page);
    ASSERT_GE(page->size(), 3u);
    EXPECT_TRUE((*page)[2].own);
}

// A database of an earlier build counted the other devices' messages as unread: counted again once.
TEST_F(AccountDevicesTest, AnEarlierBuildsCountIsRecountedAtStart) {
    deliver(1, id(101), kPeer, "text", "peer");
    deliver(2, id(102), kLinked, "text", "laptop");
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 2");
    raw().exec("DELETE FROM client_metadata WHERE key = 'account_device_unread_v1'");
    ASSERT_OK(open_local_store(db_path()));
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(raw().text("SELECT value FROM client_metadata WHERE key = 'account_device_unread_v1'"), "1");
    // Done once: a later drift is left to the read marking.
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 2");
    ASSERT_OK(open_local_store(db_path()));
    EXPECT_EQ(unread(), 2);
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
