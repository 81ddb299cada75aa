// Saving, discovering and renaming conversations; members and peers.
#include <gtest/gtest.h>

#include "quoralin/store/conversations.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

const Uuid kNamedConv = id_text("1234abcd-0000-4000-8000-000000000001");

// Uses the same id on every call, so successive saves or discoveries within a test meet the same
// stored row. Tests pass another created_ms when they want to see whether the stored creation time
// is kept.
Conversation conv(ConversationKind kind, std::vector<Uuid> members, std::int64_t created_ms = 1000) {
    return Conversation{kNamedConv, kind, std::move(members), records::UtcDateTime::from_unix_ms(created_ms)};
}

class ConversationsTest : public StoreTest {
protected:
    // Puts the row into one string so that a single comparison covers kind, title, peer and
    // creation time. In SQL, joining text with NULL gives NULL, so COALESCE falls through to the
    // real title when default_title is NULL and shows "untitled ..." otherwise. An absent row
    // reads as "missing".
    std::string row() {
        return raw().text("SELECT kind || '|' || COALESCE('untitled ' || default_title, title) || '|' || coalesce(peer_device_id, 'none') || '|' || created_at_ms "
                          "FROM local_conversations WHERE conversation_id = " + sq(kNamedConv)).value_or("missing");
    }
    std::vector<Uuid> members() {
        auto m = conversation_member_devices(store(), kNamedConv);
        EXPECT_TRUE(m);
        return *m;
    }
};

TEST_F(ConversationsTest, TitleRulesOfSaveAndRename) {
    const auto c = conv(ConversationKind::direct, {});
    const std::string t129(129, 'x');
    // This is 130 bytes as given and 128 once the outer spaces are gone. Save measures the title
    // as given and refuses it; rename strips it first and accepts it, storing only the 128
    // letters.
    const std::string t130 = " " + std::string(128, 'y') + " ";
    EXPECT_ERROR(save_conversation(store(), c, t129, std::nullopt), "conversation title must contain 1..=128 bytes");
    EXPECT_ERROR(save_conversation(store(), c, "   ", std::nullopt), "conversation title must contain 1..=128 bytes");
    EXPECT_ERROR(save_conversation(store(), c, t130, std::nullopt), "conversation title must contain 1..=128 bytes");
    // Save keeps the outer spaces in the stored title, whereas the rename below stores the bare
    // word. Code that compares titles cannot assume that they have been stripped.
    ASSERT_OK(save_conversation(store(), c, "  word  ", std::nullopt));
    EXPECT_EQ(row(), "direct|  word  |none|1000");
    EXPECT_ERROR(rename_conversation(store(), kNamedConv, t129), "conversation title must contain 1..=128 bytes");
    EXPECT_ERROR(rename_conversation(store(), kNamedConv, "  "), "conversation title must contain 1..=128 bytes");
    ASSERT_OK(rename_conversation(store(), kNamedConv, "  word  "));
    EXPECT_EQ(row(), "direct|word|none|1000");
    ASSERT_OK(rename_conversation(store(), kNamedConv, t130));
    EXPECT_EQ(row(), "direct|" + std::string(128, 'y') + "|none|1000");
    // Renaming an unknown conversation is an error, not a silent update of no rows.
    EXPECT_ERROR(rename_conversation(store(), id(77), "x"), "conversation does not exist");
}

TEST_F(ConversationsTest, SaveKeepsOrReplacesPeerAndReplacesMembers) {
    ASSERT_OK(save_conversation(store(), conv(ConversationKind::direct, {id(9), id(5)}), "t", id(5)));
    // Passing no peer means "keep the stored one", so id(5) survives. The title is replaced, and
    // the new creation time 5555 is ignored in favour of the first one, 1000.
    ASSERT_OK(save_conversation(store(), conv(ConversationKind::direct, {id(9), id(5)}, 5555), "t2", std::nullopt));
    EXPECT_EQ(row(), "direct|t2|" + id(5).to_string() + "|1000");
    EXPECT_EQ(members(), (std::vector<Uuid>{id(5), id(9)}));  // by text, not as saved
    // Here an empty member list really clears the members; unlike a missing peer, it does not mean
    // "leave as is". A peer that is given replaces the stored one.
    ASSERT_OK(save_conversation(store(), conv(ConversationKind::direct, {}), "t3", id(6)));
    EXPECT_EQ(row(), "direct|t3|" + id(6).to_string() + "|1000");
    EXPECT_TRUE(members().empty());
    // A duplicate member violates the key: nothing changes.
    EXPECT_FALSE(save_conversation(store(), conv(ConversationKind::direct, {id(4), id(4)}), "t4", std::nullopt));
    // The title is still t3, so the title change and the member rows belong to one transaction:
    // the failed member insert takes the new title back with it.
    EXPECT_EQ(row(), "direct|t3|" + id(6).to_string() + "|1000");
}

TEST_F(ConversationsTest, DiscoveryPicksPeerAndLeavesKnownRowsAlone) {
    ASSERT_OK(set_account(store(), kMe));
    // The peer is the member that is not this account's device, so {kMe, id(7)} gives id(7). With
    // no title supplied, the row gets a default title matching its kind.
    ASSERT_OK(insert_discovered_conversation(store(), conv(ConversationKind::direct, {kMe, id(7)})));
    EXPECT_EQ(row(), "direct|untitled direct|" + id(7).to_string() + "|1000");
    ASSERT_OK(rename_conversation(store(), kNamedConv, "Анна"));
    // The row is already known, so its title, peer and creation time stay. Only the member list
    // follows the new listing, which is why id(8) appears among the members while the peer is
    // still id(7).
    ASSERT_OK(insert_discovered_conversation(store(), conv(ConversationKind::direct, {kMe, id(8)}, 9999)));
    EXPECT_EQ(row(), "direct|Анна|" + id(7).to_string() + "|1000");
    EXPECT_EQ(members(), (std::vector<Uuid>{kMe, id(8)}));

    TempDir other;
    // No account is set in this second store, so there is no telling which of the two members is
    // this device, and the peer has to stay empty.
    auto bare = open_local_store(other.path() / "c.sqlite3");
    ASSERT_OK(bare);
    ASSERT_OK(insert_discovered_conversation(*bare, conv(ConversationKind::direct, {kMe, id(7)})));
    auto peer = conversation_peer_device(*bare, kNamedConv);
    ASSERT_OK(peer);
    EXPECT_FALSE(*peer);
    // An unknown conversation gives a good result with an empty optional, the same answer as a
    // known one without a peer.
    auto unknown = conversation_peer_device(store(), id(55));
    ASSERT_OK(unknown);
    EXPECT_FALSE(*unknown);
}

// A group first seen through one of its events was stored as a direct chat with the sender as
// peer; discovery corrects it without losing a local rename.
TEST_F(ConversationsTest, DiscoveryCorrectsAGroupFirstSeenThroughAnEvent) {
    ASSERT_OK(set_account(store(), kMe));
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, kNamedConv, id(7), id(101))}, "c"));
    EXPECT_EQ(row(), "direct|untitled direct|" + id(7).to_string() + "|1700000000000");
    // The kind, the default title and the peer change together, while the creation time taken from
    // the event stays rather than becoming 1000.
    ASSERT_OK(apply_discovered_conversation(store(), conv(ConversationKind::group, {kMe, id(7), id(8)}), std::nullopt));
    EXPECT_EQ(row(), "group|untitled group|none|1700000000000");
    // A further event, now from another member, must not turn the group back into a direct chat or
    // give it a peer.
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(2, kNamedConv, id(8), id(102))}, "c"));
    EXPECT_EQ(row(), "group|untitled group|none|1700000000000");

    // Renamed before discovery ran: the kind and peer are fixed, the name stays.
    TempDir other;
    auto s = open_local_store(other.path() / "c.sqlite3");
    ASSERT_OK(s);
    ASSERT_OK(set_account(*s, kMe));
    ASSERT_OK(apply_sync_batch(*s, std::vector{event(1, kNamedConv, id(7), id(101))}, "c"));
    ASSERT_OK(rename_conversation(*s, kNamedConv, "Семья"));
    ASSERT_OK(insert_discovered_conversation(*s, conv(ConversationKind::group, {kMe, id(7)})));
    EXPECT_EQ(RawDb(other.path() / "c.sqlite3")
                  .text("SELECT kind || '|' || title || '|' || coalesce(peer_device_id, 'none') FROM local_conversations"),
              "group|Семья|none");

    // A titled group goes through the save, which never keeps a peer for a group either.
    TempDir third;
    auto t = open_local_store(third.path() / "c.sqlite3");
    ASSERT_OK(t);
    ASSERT_OK(set_account(*t, kMe));
    ASSERT_OK(apply_sync_batch(*t, std::vector{event(1, kNamedConv, id(7), id(101))}, "c"));
    // Here a title is supplied, so it replaces the default one. The peer that the event left
    // behind must go as well.
    ASSERT_OK(apply_discovered_conversation(*t, conv(ConversationKind::group, {kMe, id(7)}), std::string("Работа")));
    EXPECT_EQ(RawDb(third.path() / "c.sqlite3")
                  .text("SELECT kind || '|' || title || '|' || coalesce(peer_device_id, 'none') FROM local_conversations"),
              "group|Работа|none");
}

// Discovery lists every conversation on every pass: a listing the store already holds is not
// written again, and an entry that changed is written with the others left alone.
TEST_F(ConversationsTest, DiscoveryWritesOnlyWhatChanged) {
    ASSERT_OK(set_account(store(), kMe));
    const Uuid group = id_text("1234abcd-0000-4000-8000-000000000002");
    // Each listing holds the same untitled direct chat next to the group under test. Only the
    // group varies, so the direct row can be checked after all the steps to show it was left
    // alone.
    const auto listing = [&](std::vector<Uuid> members, const char* title) {
        std::vector<DiscoveredConversation> entries;
        entries.push_back({conv(ConversationKind::direct, {kMe, id(7)}), std::nullopt});
        entries.push_back({Conversation{group, ConversationKind::group, std::move(members), records::UtcDateTime::from_unix_ms(1000)},
                           std::string(title)});
        return entries;
    };
    ASSERT_OK(apply_discovered_conversations(store(), listing({kMe, id(7), id(8)}, "Работа")));
    // SQLite changes data_version on a connection when another connection commits to the database.
    // The value only means something when compared on one connection, so this one stays open
    // through all the steps instead of using a new raw() each time.
    RawDb watch(db_path());
    struct Step {
        std::vector<Uuid> members;
        const char* title;
        bool written;
    };
    const Step steps[] = {
        {{kMe, id(7), id(8)}, "Работа", false},
        {{id(8), kMe, id(7), id(8)}, "Работа", false},  // the same set in another order
        {{kMe, id(8)}, "Работа", true},
        {{kMe, id(8)}, "Работа и дом", true},
        {{kMe, id(8)}, "Работа и дом", false},
    };
    for (const auto& step : steps) {
        // Read just before the call and compared just after it. An equal value means the store
        // committed nothing, which a check of the rows alone could not show, since rewriting the
        // same values leaves them looking the same.
        const auto before = watch.integer("PRAGMA data_version");
        ASSERT_OK(apply_discovered_conversations(store(), listing(step.members, step.title)));
        EXPECT_EQ(watch.integer("PRAGMA data_version") != before, step.written) << step.title << " " << step.members.size();
        // The expected members follow from the step once duplicates are gone: {id(8), kMe, id(7),
        // id(8)} comes down to three devices. They are written in the order the store returns
        // them, not the order of the listing.
        EXPECT_EQ(conversation_member_devices(store(), group).value(), dedupe_member_devices(step.members).size() == 3
                                                                           ? (std::vector<Uuid>{kMe, id(7), id(8)})
                                                                           : (std::vector<Uuid>{kMe, id(8)}));
        EXPECT_EQ(watch.text("SELECT title FROM local_conversations WHERE conversation_id = " + sq(group)), step.title);
    }
    EXPECT_EQ(row(), "direct|untitled direct|" + id(7).to_string() + "|1000");

    // A local rename of a titled group is undone by the next listing, as its save always did.
    ASSERT_OK(rename_conversation(store(), group, "Моя"));
    ASSERT_OK(apply_discovered_conversations(store(), listing({kMe, id(8)}, "Работа и дом")));
    EXPECT_EQ(watch.text("SELECT title FROM local_conversations WHERE conversation_id = " + sq(group)), "Работа и дом");
}

TEST_F(ConversationsTest, DiscoveryDeDuplicatesMembersFirstWins) {
    // The first occurrence of each device keeps its place: 3, 1, 3, 2, 1 becomes 3, 1, 2.
    EXPECT_EQ(dedupe_member_devices({id(3), id(1), id(3), id(2), id(1)}), (std::vector<Uuid>{id(3), id(1), id(2)}));
    // A plain save fails on a repeated member, so discovery has to drop duplicates before it
    // writes. The titled call here and the untitled one below must both do so.
    ASSERT_OK(apply_discovered_conversation(store(), conv(ConversationKind::group, {id(3), id(1), id(3)}),
                                            std::string("Titled")));
    EXPECT_EQ(members(), (std::vector<Uuid>{id(1), id(3)}));
    ASSERT_OK(apply_discovered_conversation(store(), conv(ConversationKind::group, {id(4), id(4)}), std::nullopt));
    EXPECT_EQ(members(), (std::vector<Uuid>{id(4)}));
}

TEST_F(ConversationsTest, BadStoredIdsFailWithTheirContext) {
    ASSERT_OK(save_conversation(store(), conv(ConversationKind::direct, {id(5)}), "t", id(5)));
    // These values are written through raw SQL because the typed ids cannot hold them. Each read
    // must then fail with a message naming the kind of id that was bad, rather than skip the row
    // or return an empty answer.
    raw().exec("INSERT INTO local_conversation_members VALUES (" + sq(kNamedConv) + ", 'zzz')");
    raw().exec("UPDATE local_conversations SET peer_device_id = 'nope'");
    EXPECT_ERROR(conversation_member_devices(store(), kNamedConv), "invalid group member device id");
    EXPECT_ERROR(conversation_peer_device(store(), kNamedConv), "invalid peer device id");
    raw().exec("INSERT INTO local_conversations VALUES ('not-a-uuid', 'direct', 'x', NULL, 1, 0, NULL)");
    EXPECT_ERROR(list_conversation_summaries_max(store()), "invalid local conversation id");
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
