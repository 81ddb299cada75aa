// Timeline row keys: call folding, the JSON form and when stamps change.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>

#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/timeline_rows.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
using quoralin::client_core::store::LocalMessage;

// Rows belong to the same call when their bodies carry the same call_id, so equal `call` numbers
// fold together. The conversation is uid(10) throughout; the version can be changed to make an
// offer that is not recognised.
std::string offer_body(int call, int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"call_id\":\"" + id_of(call) + "\",\"conversation_id\":\"" +
           id_of(10) + "\",\"key\":\"k\",\"issued_at_ms\":1,\"expires_at_ms\":2}";
}
// The action is given apart from the row's content kind, so a test can make the two disagree.
std::string control_body(int call, const char* action) {
    return "{\"version\":1,\"call_id\":\"" + id_of(call) + "\",\"conversation_id\":\"" + id_of(10) + "\",\"action\":\"" +
           action + "\"}";
}

// The visible body and the raw body are set apart on purpose. Call rows carry their JSON in
// raw_body alone, while the visible body is "body 3" or the like, so folding that works must have
// read the raw one.
LocalMessage row(int id, std::string kind, const std::string& raw, bool own = false) {
    LocalMessage m;
    m.client_event_id = uid(id);
    m.content_kind = std::move(kind);
    m.body = store::plain_text("body " + std::to_string(id));
    m.raw_body.assign(raw.begin(), raw.end());
    m.own = own;
    return m;
}
LocalMessage text(int id) { return row(id, "text", "t"); }

// The parts of a timeline item that folding decides: the positions of its rows and the call state
// shown.
struct Folded {
    std::vector<std::size_t> indices;
    std::string state;
};

std::vector<Folded> fold(const std::vector<LocalMessage>& rows) {
    std::vector<Folded> out;
    for (const auto& item : backend::timeline::build_timeline_items(rows)) {
        // An item is placed and named by its first row, so source_index has to equal the first of
        // its positions. This is checked for each list that passes through here.
        EXPECT_EQ(item.source_index, item.source_indices.front());
        out.push_back({item.source_indices, item.call_state});
    }
    return out;
}

// This and PrintTo stand in the namespace of Folded because vector comparison and GoogleTest find
// them through the argument's type.
bool operator==(const Folded& a, const Folded& b) { return a.indices == b.indices && a.state == b.state; }
// Makes a failed comparison readable: an answered call over rows 0 and 1 prints as call_answer[0 1
// ].
void PrintTo(const Folded& f, std::ostream* os) {
    *os << f.state << "[";
    for (auto i : f.indices) *os << i << " ";
    *os << "]";
}

// Expected positions count places in `rows`, not the numbers given as ids. In the first case the
// offer at 3, the answer at 5 and the hang-up at 8 become one item in the offer's place, with the
// state of the last of them. The texts between them keep their own items, so nine rows give seven
// items.
TEST(TimelineFolding, CallRowsFoldIntoTheirOffer) {
    auto failed_offer = row(1, "call_offer", offer_body(70));
    // A failed offer takes no other rows in: the answer to the same call stays a separate item
    // with a state of its own.
    failed_offer.failed = true;
    auto pending_answer = row(3, "call_answer", control_body(71, "answer"));
    // Likewise a control that is still pending is not folded, even though its offer is in the
    // list.
    pending_answer.pending = true;
    auto missed_offer = row(0, "call_offer", offer_body(70));
    // The raw body remains a valid offer, so the row still takes part in folding. The missed state
    // comes from the shown body and gives way to a later answer.
    missed_offer.body = {store::Shown::call_missed, {}};
    // The cases fix the limits of folding. After a reject, a later answer still folds in but no
    // longer changes the state. An offer with version 2 is an ordinary row with an empty state, so
    // the hang-up finds no offer and stands alone. A control whose action contradicts its kind, or
    // a body that does not parse, is ordinary too. A second offer for the same call folds into the
    // first and sets the state back to call_offer.
    const struct {
        const char* name;
        std::vector<LocalMessage> rows;
        std::vector<Folded> items;
    } cases[] = {
        {"offer, answer, hang-up",
         {text(0), text(1), text(2), row(3, "call_offer", offer_body(70)), text(4), row(5, "call_answer", control_body(70, "answer")),
          text(6), text(7), row(8, "call_hangup", control_body(70, "hangup"))},
         {{{0}, ""}, {{1}, ""}, {{2}, ""}, {{3, 5, 8}, "call_hangup"}, {{4}, ""}, {{6}, ""}, {{7}, ""}}},
        {"reject is final",
         {row(0, "call_offer", offer_body(70)), row(1, "call_reject", control_body(70, "reject")),
          row(2, "call_answer", control_body(70, "answer"))},
         {{{0, 1, 2}, "call_reject"}}},
        {"offer of another version",
         {row(0, "call_offer", offer_body(70, 2)), row(1, "call_hangup", control_body(70, "hangup"))},
         {{{0}, ""}, {{1}, "call_hangup"}}},
        {"control naming another action", {row(0, "call_answer", control_body(70, "hangup"))}, {{{0}, ""}}},
        {"failed offer stands alone",
         {failed_offer, row(1, "call_answer", control_body(70, "answer"))},
         {{{0}, "call_offer"}, {{1}, "call_answer"}}},
        {"pending control stands alone",
         {row(2, "call_offer", offer_body(71)), pending_answer},
         {{{0}, "call_offer"}, {{1}, "call_answer"}}},
        {"second offer folds and restates the offer",
         {row(0, "call_offer", offer_body(70)), row(1, "call_answer", control_body(70, "answer")), row(2, "call_offer", offer_body(70))},
         {{{0, 1, 2}, "call_offer"}}},
        {"unparsable call row is ordinary", {row(0, "call_offer", "{")}, {{{0}, ""}}},
        {"missed offer", {missed_offer, text(1)}, {{{0}, "call_missed"}, {{1}, ""}}},
        {"a later answer outranks missed",
         {missed_offer, row(1, "call_answer", control_body(70, "answer"))},
         {{{0, 1}, "call_answer"}}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the comparison below is the same line for all of
        // them.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fold(c.rows), c.items);
    }
}

// Looks at one list from several sides: the full JSON, the entry without positions, and the
// lookups by position must agree about the same rows.
TEST(RowKeys, EmptyListAndEntryForm) {
    EXPECT_EQ(backend::message_row_keys_json({}, {}), "[]");
    auto own_offer = row(3, "call_offer", offer_body(70), true);
    const std::vector<LocalMessage> rows = {text(1), own_offer, row(4, "call_hangup", control_body(70, "hangup"))};
    const std::string json = backend::message_row_keys_json(rows, {});
    // The JSON must be compact. None of the values in it hold a space here, so a single space
    // would mean formatting.
    EXPECT_EQ(json.find(' '), std::string::npos) << json;
    const auto array = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    ASSERT_EQ(array.size(), 2);
    const QJsonObject call = array[1].toObject();
    // QJsonObject gives its keys sorted, so this fixes which keys exist and says nothing about the
    // order they are written in; the text comparisons check that.
    EXPECT_EQ(call.keys(), (QStringList{"callOwn", "callState", "contentStamp", "eventId", "sourceIndex", "sourceIndices"}));
    EXPECT_TRUE(call["callOwn"].toBool());
    EXPECT_EQ(call["callState"].toString(), QStringLiteral("call_hangup"));
    EXPECT_EQ(call["eventId"].toString(), QString::fromStdString(id_of(3)));
    EXPECT_EQ(call["sourceIndex"].toInt(), 1);
    // The positions are one string, not an array: the offer is at 1 and the hang-up folded into it
    // at 2.
    EXPECT_EQ(call["sourceIndices"].toString(), QStringLiteral("1,2"));
    // The change answers' entries are the same but for the positions.
    const auto keys = backend::visual_row_keys(rows, {});
    ASSERT_EQ(keys.size(), 2u);
    const QJsonObject plain = QJsonDocument::fromJson(QByteArray::fromStdString(backend::row_entry_text(keys[1]))).object();
    EXPECT_EQ(plain.keys(), (QStringList{"callOwn", "callState", "contentStamp", "eventId"}));
    for (const char* name : {"callOwn", "callState", "contentStamp", "eventId"}) EXPECT_EQ(plain[name], call[name]) << name;
    // The hang-up shows in its offer's row.
    EXPECT_EQ(backend::visual_row_event_id(rows, 0), id_of(1));
    // The argument is a message's position and the answer is the id of the row that shows it.
    // Position 1 is the offer itself and 2 the hang-up, so both give the offer's id; position 3 is
    // past the end and gives an empty text.
    EXPECT_EQ(backend::visual_row_event_id(rows, 1), id_of(3));
    EXPECT_EQ(backend::visual_row_event_id(rows, 2), id_of(3));
    EXPECT_EQ(backend::visual_row_event_id(rows, 3), "");
    // The stamp is 32 bytes written as hexadecimal, two characters for each byte.
    EXPECT_EQ(call["contentStamp"].toString().size(), 64);
    const std::string first = backend::timeline_item_row_keys(backend::timeline::build_timeline_items(rows)[0], rows, {});
    // The entry built for a single item must be the same text as in the full list, where it
    // follows the opening bracket.
    EXPECT_EQ(json.substr(1, first.size()), first);
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // check. It also fixes the order of the first keys.
    EXPECT_EQ(first.rfind("{\"callOwn\":false,\"callState\":\"\",\"contentStamp\":\"", 0), 0u) << first;
}

// The exact bytes the view is served: compact, keys in this order, positions as a text.
TEST(RowKeys, ExactText) {
    // Four messages give two rows: the answer and the hang-up fold into the offer, whose positions
    // become 1,2,3.
    const std::vector<LocalMessage> rows = {text(1), row(3, "call_offer", offer_body(70), true),
                                            row(4, "call_answer", control_body(70, "answer")),
                                            row(5, "call_hangup", control_body(70, "hangup"))};
    const std::string json = backend::message_row_keys_json(rows, {});
    const auto array = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    ASSERT_EQ(array.size(), 2);
    // The stamps are taken from the output under test and put back into the expected text, so
    // everything but the digest's value is fixed to the byte.
    const auto stamp = [&](int i) { return array[i].toObject()["contentStamp"].toString().toStdString(); };
    EXPECT_EQ(json, R"([{"callOwn":false,"callState":"","contentStamp":")" + stamp(0) + R"(","eventId":")" + id_of(1) +
                        R"(","sourceIndex":0,"sourceIndices":"0"},{"callOwn":true,"callState":"call_hangup","contentStamp":")" +
                        stamp(1) + R"(","eventId":")" + id_of(3) + R"(","sourceIndex":1,"sourceIndices":"1,2,3"}])");
    const auto keys = backend::visual_row_keys(rows, {});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(backend::row_entry_text(keys[1]), R"({"callOwn":true,"callState":"call_hangup","contentStamp":")" + stamp(1) +
                                  R"(","eventId":")" + id_of(3) + R"("})");

    // Change answers write each row from its key; a stamp whose digest failed is written empty.
    const auto key = [](int n, std::uint8_t fill, std::string call_state, bool stamped) {
        backend::RowKey k{uid(n), {}, std::move(call_state), n == 2, stamped, true};
        k.stamp.fill(fill);
        return k;
    };
    const std::vector<backend::RowKey> now = {key(1, 0xab, "", true), key(2, 0x01, "call_hangup", true), key(3, 0, "", false)};
    // 32 copies of a two-character pair give the 64 characters of a stamp, so a fill of 0xab is
    // expected as ab written 32 times.
    const auto repeated = [](const char* pair) {
        std::string out;
        for (int i = 0; i < 32; ++i) out += pair;
        return out;
    };
    const std::string a = R"({"callOwn":false,"callState":"","contentStamp":")" + repeated("ab") + R"(","eventId":")" + id_of(1) + R"("})";
    const std::string b = R"({"callOwn":true,"callState":"call_hangup","contentStamp":")" + repeated("01") + R"(","eventId":")" +
                          id_of(2) + R"("})";
    const std::string c = R"({"callOwn":false,"callState":"","contentStamp":"","eventId":")" + id_of(3) + R"("})";
    EXPECT_EQ(backend::row_entry_text(now[0]), a);
    // The braces hold the moves, the sets and the splice, the latter as position, removed and
    // inserted. With nothing to do the splice is still written, here at the end of three rows,
    // while empty moves and sets are left out.
    EXPECT_EQ(backend::row_changes_json({{}, {}, {3, 0, 0}}, now), R"({"at":3,"removed":0,"rows":[]})");
    // Inserted rows are read from `now`, starting at the splice's position: two rows from 0 are
    // the first and the second key.
    EXPECT_EQ(backend::row_changes_json({{}, {}, {0, 12, 2}}, now), R"({"at":0,"removed":12,"rows":[)" + a + "," + b + "]}");
    // A set pairs a place in the list with the index of its new row in `now`: {1, 2} writes the
    // third key to place 1, and {0, 1} the second key to place 0. The splice at 1 then sends one
    // row, again the second key.
    EXPECT_EQ(backend::row_changes_json({{{2, 0}, {10, 11}}, {{1, 2}, {0, 1}}, {1, 1, 1}}, now),
              R"({"moves":[[2,0],[10,11]],"sets":[[1,)" + c + "],[0," + b + R"(]],"at":1,"removed":1,"rows":[)" + b + "]}");
}

// Gives the content stamps in the order of the items, so an index here is an item's and not a
// message's.
std::vector<QString> stamps(const std::vector<LocalMessage>& rows, const backend::MarkdownCache& cache = {}) {
    std::vector<QString> out;
    for (const auto& v : QJsonDocument::fromJson(QByteArray::fromStdString(backend::message_row_keys_json(rows, cache))).array())
        out.push_back(v.toObject()["contentStamp"].toString());
    return out;
}

// A stamp tells the view that a row must be drawn anew, so the test checks both sides: it changes
// with whatever affects the row and stays the same otherwise. A stamp that changes too often would
// fail here as well.
TEST(RowKeys, StampsFollowTheRowItsNeighboursAndItsRendering) {
    std::vector<LocalMessage> rows;
    for (int i = 0; i < 14; ++i) rows.push_back(text(i));
    rows[3] = row(3, "call_offer", offer_body(70));
    rows[12] = row(12, "call_hangup", control_body(70, "hangup"));  // folds into row 3; 10 stays ordinary
    // Sets the optional edit time, so that clearing it further down is a change from present to
    // absent.
    rows[10].edited_at_ms = 5;
    const auto before = stamps(rows);
    ASSERT_EQ(before.size(), 13u);

    auto edited = rows;
    edited[10].body = store::plain_text("changed");
    const auto after = stamps(edited);
    // Rows 0..11 lead items 0..11 (row 3 with row 12 folded in); row 13 leads item 12.
    for (std::size_t k = 0; k < before.size(); ++k) {
        // Editing row 10 changes its own stamp and those of the rows on either side. The exact
        // comparison for every item also shows that the effect reaches no further.
        const bool near = k == 9 || k == 10 || k == 11;
        EXPECT_EQ(before[k] != after[k], near) << "item " << k;
    }

    auto folded = rows;
    // Changes the folded hang-up alone. It touches two items for different reasons: item 3
    // contains the row, while row 11 stands next to it in the message list, although the hang-up
    // has no item of its own.
    folded[12].created_at_ms = 99;
    const auto refolded = stamps(folded);
    EXPECT_NE(refolded[3], before[3]) << "a folded row belongs to its call entry";
    EXPECT_NE(refolded[11], before[11]) << "row 11 neighbours row 12";

    auto optional_field = rows;
    optional_field[10].edited_at_ms.reset();
    // Looks at item 9, the neighbour, so the missing time has to count in what a row's stamp takes
    // from the row beside it.
    EXPECT_NE(stamps(optional_field)[9], before[9]) << "absent differs from present";

    backend::MarkdownCache cache;
    cache[rows[5].client_event_id] = {"<p>x</p>\n", "x"};
    const auto rendered = stamps(rows, cache);
    // A rendering enters the stamp of its own row and not those of the neighbours: items 4 and 6
    // keep theirs.
    for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(rendered[k] != before[k], k == 5) << "item " << k;
}

// The answer applied as the conversation pane's script applies it: moves, sets, then
// the splice; each row as its JSON object.
std::vector<QJsonObject> objects(const std::vector<backend::RowKey>& keys) {
    std::vector<QJsonObject> out;
    for (const auto& k : keys) out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(backend::row_entry_text(k))).object());
    return out;
}
// A key whose `known` is false becomes a marker of its own, so it cannot pass for a real entry
// when the lists are compared.
std::vector<std::string> texts(const std::vector<backend::RowKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.known ? backend::row_entry_text(k) : std::string("(none)"));
    return out;
}
// Rebuilds the new list from the old one and the answer. The order of the three stages is part of
// the format: a set's place counts after the moves, and the splice's after both. A list missing
// from the answer reads as an empty array, so its stage does nothing.
std::vector<QJsonObject> applied(std::vector<QJsonObject> list, const QJsonObject& answer) {
    for (const auto& m : answer["moves"].toArray()) {
        // The target counts places after the row has been taken out: [2,0] turns a, b, c into c,
        // a, b. Moves apply one after another, each to the list the previous one left.
        const auto from = m.toArray()[0].toInt(), to = m.toArray()[1].toInt();
        // The row is copied before the erase, which would otherwise destroy or overwrite it.
        const QJsonObject row = list.at(from);
        list.erase(list.begin() + from);
        list.insert(list.begin() + to, row);
    }
    for (const auto& s : answer["sets"].toArray()) list.at(s.toArray()[0].toInt()) = s.toArray()[1].toObject();
    const int at = answer["at"].toInt();
    // Removal comes before insertion at the same place, so replacing a row is one removed and one
    // inserted.
    list.erase(list.begin() + at, list.begin() + at + answer["removed"].toInt());
    std::vector<QJsonObject> rows;
    for (const auto& r : answer["rows"].toArray()) rows.push_back(r.toObject());
    list.insert(list.begin() + at, rows.begin(), rows.end());
    return list;
}

// A row that changed places comes as a move: the rows it passed over are not sent at all, only
// the rows whose content or neighbours changed.
TEST(RowChanges, MovesAndSetsRebuildTheNewRows) {
    // The list is long enough that sending all rows in between would far exceed the small bounds
    // below.
    constexpr int kRows = 200;
    // Works on its own copy and returns it. As in the answer, `to` counts after the removal: from
    // 0 to 199 leaves 199 rows and inserts behind the last of them.
    const auto rotate = [](std::vector<LocalMessage> rows, std::size_t from, std::size_t to) {
        const LocalMessage moved = rows[from];
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from));
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(to), moved);
        return rows;
    };
    struct Case {
        const char* tag;
        std::function<std::vector<LocalMessage>(std::vector<LocalMessage>)> change;
        std::size_t moves;        // 0: the plain splice
        std::size_t most_sent;    // rows sent, in sets and the splice together
    };
    // The bounds follow from stamps covering neighbours. Moving the first row to the end changes
    // three: the moved row, the row that lost its predecessor and the old last row, which gained a
    // successor. A move within the list changes five: the moved row, its two old neighbours and
    // its two new ones.
    const std::vector<Case> cases = {
        {"first to last, across the window", [&](auto r) { return rotate(r, 0, kRows - 1); }, 1, 3},
        {"last to first", [&](auto r) { return rotate(r, kRows - 1, 0); }, 1, 3},
        {"middle to near the end", [&](auto r) { return rotate(r, 40, 190); }, 1, 5},
        {"a move and a new row elsewhere",
         [&](auto r) {
             r = rotate(r, 3, 180);
             // The new row adds itself and its two neighbours to the five of the move, which makes
             // eight. Its number 900 lies outside the ids 0 to 199 already in the list.
             r.insert(r.begin() + 90, text(900));
             return r;
         },
         1, 8},
        {"a move and a removed row",
         [&](auto r) {
             r = rotate(r, 150, 2);
             // The removed row is not sent, but the two rows that now meet have changed
             // neighbours.
             r.erase(r.begin() + 60);
             return r;
         },
         1, 8},
        {"two rows swap ends",
         [&](auto r) {
             // Each of the two rows needs a move of its own. Six are sent at most: the two
             // themselves and the two neighbours at either place.
             std::swap(r[1], r[kRows - 2]);
             return r;
         },
         2, 6},
        {"a row moves out from between a call and its folded hang-up",
         [&](auto r) {
             // Puts in the same call rows that the list before already holds, so the move is the
             // one real difference. The moved row stands between them but belongs to neither.
             r[20] = row(20, "call_offer", offer_body(70));
             r[30] = row(30, "call_hangup", control_body(70, "hangup"));
             return rotate(r, 25, kRows - 1);
         },
         1, 6},
        {"too many rows reordered", [&](auto r) { std::reverse(r.begin() + 10, r.begin() + 110); return r; }, 0, kRows},
        {"nothing moved, one row edited",
         [&](auto r) {
             // The edited row and the two beside it are replaced by a plain splice of at most
             // three rows.
             r[70].body = store::plain_text("edited");
             return r;
         },
         0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<LocalMessage> before;
        for (int i = 0; i < kRows; ++i) before.push_back(text(i));
        // The call rows have to be in the old list too, or the case would test their arrival
        // instead of the move. The tag's wording selects them, so a tag that contains "call" gets
        // them.
        if (std::string(c.tag).find("call") != std::string::npos) {
            before[20] = row(20, "call_offer", offer_body(70));
            before[30] = row(30, "call_hangup", control_body(70, "hangup"));
        }
        const auto after = c.change(before);
        const auto served = backend::visual_row_keys(before, {});
        const auto now = backend::visual_row_keys(after, {});
        // `served` plays the list the view already has and `now` the one it should have; the
        // changes hold positions, and the rows themselves are read from `now` when the answer is
        // written.
        const auto changes = backend::row_changes(served, now);
        const auto answer =
            QJsonDocument::fromJson(QByteArray::fromStdString(backend::row_changes_json(changes, now))).object();
        // The main check: applying the answer to the old rows must give exactly the new ones,
        // however the change was expressed.
        EXPECT_EQ(applied(objects(served), answer), objects(now));
        EXPECT_EQ(changes.moves.size(), c.moves);
        EXPECT_EQ(static_cast<std::size_t>(answer["moves"].toArray().size()), c.moves);
        // Moves are not counted, since they carry two positions and no row.
        EXPECT_LE(changes.sets.size() + changes.splice.inserted, c.most_sent);
        // Without moves the result must equal that of row_splice(). This covers the single edit
        // and also the hundred reversed rows, for which no moves are expected.
        if (c.moves == 0) {
            const auto plain = backend::row_splice(served, now);
            EXPECT_EQ(changes.splice.at, plain.at);
            EXPECT_EQ(changes.splice.removed, plain.removed);
            EXPECT_EQ(changes.splice.inserted, plain.inserted);
            EXPECT_FALSE(answer.contains("moves"));
        }
    }
}

// The kept entries are the ones a fresh build gives, whatever changed since the last update:
// a row edited, moved, folded into a call or rendered, another chat, an id met twice.
TEST(RowEntryCache, GivesTheEntriesAFreshBuildGives) {
    // The steps share these rows and renderings, and each starts from what the one before left.
    // Their order therefore matters: the step that takes out the extra row, for example, relies on
    // the step that put it in at the same place.
    std::vector<LocalMessage> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(text(i));
    backend::MarkdownCache cache;
    struct Step {
        const char* tag;
        // Captures the rows and the renderings by reference, so calling it changes the shared
        // state.
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"first build", [] {}},
        {"unchanged", [] {}},
        {"one row edited", [&] { rows[7].body = store::plain_text("edited"); }},
        {"only a flag changed", [&] { rows[8].pending = true; }},
        {"first row to the end", [&] { std::rotate(rows.begin(), rows.begin() + 1, rows.end()); }},
        {"a rendering arrives", [&] { cache[rows[5].client_event_id] = {"<p>x</p>\n", "x"}; }},
        {"the rendering changes", [&] { cache[rows[5].client_event_id] = {"<p>y</p>\n", "y"}; }},
        {"a hang-up folds into an offer",
         [&] {
             // The new rows have ids not used before and stand ten places apart, so the next step
             // can remove an ordinary row from between them and shift the hang-up from 20 to 19.
             rows[10] = row(500, "call_offer", offer_body(70));
             rows[20] = row(501, "call_hangup", control_body(70, "hangup"));
         }},
        {"the row between them leaves", [&] { rows.erase(rows.begin() + 15); }},
        {"an id met twice", [&] { rows.insert(rows.begin() + 3, text(30)); }},
        {"the same id again, now alone", [&] { rows.erase(rows.begin() + 3); }},
        {"another chat",
         [&] {
             // No id is kept from the old chat, so nothing remembered from earlier may show up in
             // the entries.
             rows.clear();
             for (int i = 0; i < 5; ++i) rows.push_back(text(1000 + i));
         }},
        {"nothing", [&] { rows.clear(); }},
        {"back again", [&] { rows.push_back(text(1)); }},
    };
    // One object has to live through all the steps. A new one for each step would have nothing
    // kept and would prove nothing.
    backend::RowEntryCache kept;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tag);
        step.change();
        const auto keys = kept.entries(rows, cache);
        // The texts are compared first because their difference can be read. The next line
        // compares the whole keys, so it also covers parts that are not written into the text.
        EXPECT_EQ(texts(keys), texts(backend::visual_row_keys(rows, cache)));
        EXPECT_EQ(keys, backend::visual_row_keys(rows, cache));
    }
}

// GoogleTest builds the fixture anew for each test, so each one gets an empty store and folder.
class RowKeysOverStore : public ::testing::Test, public SeededStore {};

TEST_F(RowKeysOverStore, BridgeReturnsTheLoadedWindowsKeys) {
    add_account();
    add_conversation(uid(10), "Звонки", 1000, uid(2));
    // The three messages become two rows. The reject is sent by uid(1), the own device, and the
    // offer by the peer, uid(2); they share call number 70 and fold together.
    receive(uid(10), {{uid(100), "text", "привет"},
                      {uid(101), "call_offer", offer_body(70), 1700000000001, uid(2)},
                      {uid(102), "call_reject", control_body(70, "reject"), 1700000000002, uid(1)}});
    auto b = make_backend();
    backend::reload_models(*b);
    const auto array = QJsonDocument::fromJson(b->message_row_keys().toUtf8()).array();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(array[1].toObject()["callState"].toString(), QStringLiteral("call_reject"));
    EXPECT_EQ(array[1].toObject()["sourceIndices"].toString(), QStringLiteral("1,2"));
    // The rows ask by id where their messages stand; the reject shows in the offer's row.
    EXPECT_EQ(b->message_row_event_id(2), QString::fromStdString(uid(101).to_string()));
    EXPECT_EQ(b->message_row_event_id(0), QString::fromStdString(uid(100).to_string()));
    // Positions outside the list, on either side, give an empty text.
    EXPECT_EQ(b->message_row_event_id(-1), QString());
    EXPECT_EQ(b->message_row_event_id(3), QString());
    // This lookup goes the other way and gives the message's own position: the reject is at 2,
    // although it is shown in the row of the offer at 1.
    EXPECT_EQ(b->message_index_of(QString::fromStdString(uid(102).to_string())), 2);
    EXPECT_EQ(b->message_index_of(QString::fromStdString(uid(999).to_string())), -1);
    // Text that is no UUID is answered like an unknown id.
    EXPECT_EQ(b->message_index_of(QStringLiteral("not an id")), -1);
    // Asked again once the rows changed places, the index follows them.
    auto& messages = b->state_mut().timeline.messages;
    // Reorders the loaded messages directly, without a reload. The order 100, 101, 102 becomes
    // 101, 102, 100, so the reject moves from 2 to 1 and the first text to 2. An answer remembered
    // from the earlier question would be wrong.
    std::rotate(messages.begin(), messages.begin() + 1, messages.end());
    EXPECT_EQ(b->message_index_of(QString::fromStdString(uid(102).to_string())), 1);
    EXPECT_EQ(b->message_index_of(QString::fromStdString(uid(100).to_string())), 2);
    EXPECT_EQ(QString::fromStdString(backend::message_row_keys_json(b->state().timeline.messages, b->state().timeline.markdown_cache)),
              b->message_row_keys());
    // An id asked for before its message arrived is found once the rows are loaded again.
    const QString later = QString::fromStdString(uid(103).to_string());
    EXPECT_EQ(b->message_index_of(later), -1);
    // Asked twice so that the second question meets whatever the first miss left behind; a
    // remembered miss must not outlast the reload below.
    EXPECT_EQ(b->message_index_of(later), -1);
    receive(uid(10), {{uid(103), "text", "ещё", 1700000000003, uid(2)}});
    backend::reload_models(*b);
    // The reload reads the store again and so drops the order made by hand above; the new message
    // is the latest of four and stands at 3.
    EXPECT_EQ(b->message_index_of(later), 3);
}

// A row's one answer holds what the accessors answer for its message, the grouping records of
// it and its neighbours, and only the parts of its own kind.
TEST_F(RowKeysOverStore, RowFieldsAreTheAccessorsAnswers) {
    add_account();
    add_conversation(uid(10), "Звонки", 1000, uid(2));
    // The times are a millisecond apart and the middle message is a call offer, so the list has a
    // first, a middle and a last row and two different kinds.
    receive(uid(10), {{uid(100), "text", "**привет**", 1700000000000, uid(2)},
                      {uid(101), "call_offer", offer_body(70), 1700000000001, uid(2)},
                      {uid(102), "text", "пока", 1700000000002, uid(2)}});
    auto b = make_backend();
    backend::reload_models(*b);
    ASSERT_EQ(b->getMessage_count(), 3);
    using Read = std::function<QVariant(int)>;
    // Pairs a field's name with the accessor it must agree with. Both are compared as QVariant,
    // which lets one loop cover flags and texts alike.
    const std::vector<std::pair<QString, Read>> accessors = {
        {"own", [&](int i) { return b->message_is_own(i); }},
        {"pending", [&](int i) { return b->message_is_pending(i); }},
        {"failed", [&](int i) { return b->message_is_failed(i); }},
        {"voice", [&](int i) { return b->message_is_voice(i); }},
        {"attachment", [&](int i) { return b->message_is_attachment(i); }},
        {"callOffer", [&](int i) { return b->message_is_call_offer(i); }},
        {"callEvent", [&](int i) { return b->message_is_call_event(i); }},
        {"contentKind", [&](int i) { return b->message_content_kind(i); }},
        {"hasReply", [&](int i) { return b->message_has_reply(i); }},
        {"dayLabel", [&](int i) { return b->message_day_label(i); }},
        {"sentTime", [&](int i) { return b->message_time(i); }},
        {"edited", [&](int i) { return b->message_is_edited(i); }},
        {"plainText", [&](int i) { return b->message_plain_text(i); }},
    };
    for (int i = 0; i < 3; ++i) {
        const QVariantMap fields = b->message_row_fields(i);
        for (const auto& [name, read] : accessors) EXPECT_EQ(fields.value(name), read(i)) << name.toStdString() << " of " << i;
        const QVariantMap current = fields.value("current").toMap();
        EXPECT_EQ(current.value("senderId").toString(), b->message_sender_id(i));
        EXPECT_EQ(current.value("createdAtMs").toDouble(), b->message_created_at_ms(i));
        EXPECT_EQ(current.value("kind").toString(), b->message_content_kind(i));
        // The boundary flag and the day label have to agree: the flag is set exactly where the
        // label is not empty.
        EXPECT_EQ(current.value("boundaryBefore").toBool(), !b->message_day_label(i).isEmpty());
        // The first row has no previous record and the last no next one; the middle row has both.
        // The view can tell the ends of the list by the null.
        EXPECT_EQ(fields.value("previous").isNull(), i == 0);
        EXPECT_EQ(fields.value("next").isNull(), i == 2);
        if (i < 2) {
            EXPECT_EQ(fields.value("next").toMap().value("kind").toString(), b->message_content_kind(i + 1));
        }
        // The rendered body only for text; nothing of voice notes or attachments for either.
        EXPECT_EQ(fields.contains("html"), i != 1);
        // The offer in the middle has no rendered body, so the comparison with the accessor is
        // made for the two texts alone.
        if (i != 1) {
            EXPECT_EQ(fields.value("html").toString(), b->message_markdown_html(i));
        }
        // Fields of voice notes and attachments must be missing altogether, not present and empty.
        EXPECT_FALSE(fields.contains("text") || fields.contains("thumbnail") || fields.contains("attachmentName"));
    }
    // Positions just outside the three rows give an empty map, not a map of default values.
    EXPECT_TRUE(b->message_row_fields(-1).isEmpty());
    EXPECT_TRUE(b->message_row_fields(3).isEmpty());
}

}  // namespace
