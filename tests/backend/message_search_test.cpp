// Message search: the match rule as a table, and the filter through the bridge over a store.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "quoralin/backend/model_reload.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

// Exact mode looks for the normalised query as one substring, so "вет, к" may cross a word border.
// Fuzzy mode works word by word: "hello world" finds "world, hello!" in the other order, but not
// "hello there", where one word has no partner. Three letters bear one substitution (кот, кит) but
// not a swap (кот, кто); eight letters bear two substitutions and not three.
TEST(MessageSearch, MatchTable) {
    const struct {
        const char* query;
        const char* body;
        bool fuzzy;
        bool matches;
    } cases[] = {
        {"  Привет ", "Ну привет, как дела", false, true},
        {"ПРИВЕТ", "ну ПрИвЕт", false, true},
        {"вет, к", "привет, как дела", false, true},
        {"сообщени", "новое сообщение", false, true},
        {"сообщения", "новое сообщение", false, false},
        {"сообщения", "новое сообщение", true, true},
        {"программа", "две программы", true, true},
        {"кот", "кто", true, false},
        {"кот", "кит", true, true},
        {"abc", "ab", true, false},
        {"ab", "abc", true, true},
        {"hello world", "world, hello!", true, true},
        {"hello world", "hello there", true, false},
        {"helo wrld", "hello world", true, true},
        {"?!", "anything at all", true, true},
        {"?!", "anything at all", false, false},
        {"?!", "what?!", false, true},
        {"abcdefgh", "abxdefxh", true, true},
        {"abcdefgh", "xbxdefxh", true, false},
        {"İstanbul", "İSTANBUL", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.body + (c.fuzzy ? " fuzzy" : ""));
        store::LocalMessage row;
        row.body = quoralin::client_core::store::plain_text(c.body);
        // The query must go through normalise_query first, as the bridge's raw text may carry
        // spaces and capitals; the row holds only a body, so nothing else can decide the match.
        EXPECT_EQ(backend::message_matches_search(backend::normalise_query(QString::fromUtf8(c.query)), c.fuzzy, row), c.matches);
    }
}

class SearchTest : public ::testing::Test, public SeededStore {
protected:
    void SetUp() override {
        add_account();
        add_conversation(uid(10), "Чат", 1000, uid(2));
        // The row without "привет" lies between the two that have it, so a filtered index differs
        // from a stored one.
        receive(uid(10), {{uid(100), "text", "Привет всем"}, {uid(101), "text", "как дела"}, {uid(102), "text", "приветствую"}});
    }
};

TEST_F(SearchTest, FilterFollowsTheQueryAndEnds) {
    auto b = make_backend();
    backend::reload_models(*b);
    // The spy starts after the reload, so signals from loading the rows are not counted.
    QSignalSpy active(b.get(), &ChatBackend::message_search_activeChanged);

    b->search_messages(QStringLiteral("   "), true);
    EXPECT_EQ(b->state().timeline.message_query, QStringLiteral("   "));
    EXPECT_FALSE(b->getMessage_search_active());
    EXPECT_EQ(b->getMessage_count(), 3) << "a blank query keeps every row";
    EXPECT_EQ(active.count(), 0);

    b->search_messages(QStringLiteral("привет"), false);
    // Another spelling of the same query keeps the search active, so the flag's signal does not
    // fire again.
    b->search_messages(QStringLiteral(" ПРИВЕТ"), false);
    EXPECT_TRUE(b->getMessage_search_active());
    EXPECT_EQ(active.count(), 1) << "signalled on change only";
    EXPECT_EQ(b->getMessage_count(), 2);
    EXPECT_EQ(b->message_at(1), QStringLiteral("приветствую"));

    // "дила" is one letter away from "дела", so only the middle row is left.
    b->search_messages(QStringLiteral("дила"), true);
    EXPECT_EQ(b->getMessage_count(), 1) << "fuzzy: one substitution";
    b->search_messages(QStringLiteral("дила"), false);
    EXPECT_EQ(b->getMessage_count(), 0);

    receive(uid(10), {{uid(103), "text", "привет снова", 1700000000005}});
    b->search_messages(QStringLiteral("привет"), true);
    EXPECT_EQ(b->getMessage_count(), 3) << "new messages show when they match";

    b->clear_message_search();
    EXPECT_FALSE(b->getMessage_search_active());
    EXPECT_FALSE(b->state().timeline.message_query_fuzzy);
    EXPECT_EQ(b->getMessage_count(), 4);
    // One signal for turning on and one for clearing; the changes of query and mode in between add
    // none.
    EXPECT_EQ(active.count(), 2);
}

}  // namespace
