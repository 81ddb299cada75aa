/*
 * Checks how session, sync and conversation records are read from JSON and written back. A record
 * can come as an object with keys in any order or as an array of values by position, and both must
 * give equal records. Refusals are compared with their full message in most cases, so the wording
 * is part of what is fixed here. The read_ok, read_error and write_ok helpers take the record type
 * and return the value, message or text to compare, while expect_round_trip covers writing
 * followed by reading.
 */
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// Only the version and access token are needed. The other fields fall back to an empty string or
// no value, and the array form may stop early, as [1,"tok"] does.
TEST(StoredSessionRecord, ReadsShortFormsAndDefaults) {
    for (const char* text : {R"({"version":1,"access_token":"tok"})", R"([1,"tok"])",
                             R"({"access_token":"tok","version":1,"access_expires_at":null,"refresh_expires_at":null,"x":{}})"}) {
        auto s = read_ok<rec::StoredSession>(text);
        EXPECT_EQ(s.version, 1);
        EXPECT_EQ(s.access_token, "tok");
        EXPECT_EQ(s.refresh_token, "");
        EXPECT_FALSE(s.access_expires_at);
        EXPECT_FALSE(s.refresh_expires_at);
    }
    // Expiry times are kept as plain text and not checked as dates. An empty string is a present
    // value, distinct from the missing one tested above.
    auto s = read_ok<rec::StoredSession>(R"([7,"t","r","","not a date"])");
    EXPECT_EQ(s.access_expires_at, "");
    EXPECT_EQ(s.refresh_expires_at, "not a date");
}

// When the text cannot be read as a record, the whole input becomes the access token and the
// version is 0, so this call has no error to handle. Null is refused for refresh_token although
// leaving the key out is fine, and 256 is one more than eight bits can hold. Text after a complete
// object also spoils the read, so even then the token is the full input.
TEST(StoredSessionRecord, UnreadableTextBecomesBareToken) {
    for (const char* text : {R"({"version":1,"access_token":"t","refresh_token":null})", R"({"version":256,"access_token":"t"})",
                             R"({"version":"1","access_token":"t"})", R"({"access_token":"t"})", "", "plain-token",
                             R"({"version":1,"access_token":"t"} x)"}) {
        auto s = rec::read_stored_session(text);
        EXPECT_EQ(s.version, 0) << text;
        EXPECT_EQ(s.access_token, text);
        EXPECT_EQ(s.refresh_token, "");
        EXPECT_FALSE(s.access_expires_at || s.refresh_expires_at);
    }
    // A version other than 1 is still accepted and passed on, so a caller that cares must compare
    // it itself.
    EXPECT_EQ(rec::read_stored_session(R"({"version":7,"access_token":"t"})").version, 7);
}

// Fields without a value are written as null and not left out, and an empty refresh token stays an
// empty string.
TEST(StoredSessionRecord, WrittenFormIsCompactWithNulls) {
    rec::StoredSession s{1, "a\"b", "", std::nullopt, std::nullopt};
    EXPECT_EQ(write_ok(s), R"({"version":1,"access_token":"a\"b","refresh_token":"","access_expires_at":null,"refresh_expires_at":null})");
    expect_round_trip(s);
    expect_round_trip(rec::StoredSession{1, "a", "r", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"});
}

TEST(SessionRecords, RefreshedAndLinkedRequireTheirFields) {
    // Unlike in a stored session, the expiry times here are required strings, so null is an error.
    EXPECT_EQ(read_error<rec::RefreshedSession>(R"({"access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":null})"),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_error<rec::RefreshedSession>(R"({"access_token":"a","access_expires_at":"x","refresh_expires_at":"y"})"),
              "missing field `refresh_token`");
    EXPECT_EQ(read_ok<rec::RefreshedSession>(R"(["a","r","x","y"])").refresh_expires_at, "y");

    // Left open after the last comma so that each case below can finish the object in its own way.
    const std::string linked = j(R"({"device_id":"$A","access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y",)");
    auto l = read_ok<rec::LinkedDeviceCredentials>(linked + R"("boundary":{"sequence":3,"head_hash":"h","revocation_epoch":1}})");
    EXPECT_EQ(l.device_id, uuid(kA));
    EXPECT_EQ(l.boundary.sequence, 3u);
    EXPECT_FALSE(l.boundary.committed_at);
    // Cuts off the trailing comma before closing the object, otherwise the text would fail as bad
    // JSON and not for the missing field.
    EXPECT_EQ(read_error<rec::LinkedDeviceCredentials>(linked.substr(0, linked.size() - 1) + "}"), "missing field `boundary`");
    // The bad id is reported although the other fields are missing too, because a value is checked
    // when it is met and absent fields only at the end.
    EXPECT_EQ(read_error<rec::LinkedDeviceCredentials>(R"({"device_id":"not-a-uuid"})").rfind("UUID parsing failed", 0), 0u);
}

// Holds $A, $B and $C as placeholders, so it must pass through j() before it is read. The sequence
// is the largest unsigned 64-bit number, which would be damaged by a detour through a signed
// integer or a double.
const char* kEvent = R"({"server_sequence":18446744073709551615,"event_order":2,"conversation_id":"$A","sender_device_id":"$B","client_event_id":"$C","event_kind":"message.olm.v1","created_at":"2025-01-31T10:00:00+03:00","ciphertext":"AbC"})";

TEST(SyncRecords, PageReadsInEitherFormAndKeyOrder) {
    auto page = read_ok<rec::SyncV2Response>(j(std::string(R"({"events":[)") + kEvent + R"(],"next_cursor":"c1","has_more":true})"));
    ASSERT_EQ(page.events.size(), 1u);
    const auto& e = page.events[0];
    EXPECT_EQ(e.server_sequence, 18446744073709551615ull);
    EXPECT_EQ(e.sender_device_id, uuid(kB));
    // Times are normalised to UTC: 10:00 at +03:00 is written as 07:00Z.
    EXPECT_EQ(rec::format_rfc3339(e.created_at), "2025-01-31T07:00:00Z");
    EXPECT_EQ(e.ciphertext, "AbC");

    // The flags come before the events here, and the unknown nested value must be skipped as a
    // whole for the rest to be read.
    auto reversed = read_ok<rec::SyncV2Response>(
        j(std::string(R"({"extra":{"a":[1,{"b":null}]},"has_more":true,"next_cursor":"c1","events":[)") + kEvent + "]}"));
    EXPECT_EQ(reversed, page);
    // The outer array is the page, the next the list of events and the innermost one event. Its
    // time is spelled in UTC while the first page used +03:00, so equality compares the moment and
    // not the text.
    auto array = read_ok<rec::SyncV2Response>(
        j(R"([[[18446744073709551615,2,"$A","$B","$C","message.olm.v1","2025-01-31T07:00:00Z","AbC"]],"c1",true])"));
    EXPECT_EQ(array, page);
    expect_round_trip(page);

    // The array form of this record needs its exact length. Too few values name the count found,
    // and one too many is reported as trailing characters.
    EXPECT_EQ(read_error<rec::SyncV2Response>(R"([[],"c"])"), "invalid length 2, expected struct SyncV2Response with 3 elements");
    EXPECT_EQ(read_error<rec::SyncV2Response>(R"([[],"c",true,1])"), "trailing characters");
}

TEST(SyncRecords, EventRefusals) {
    struct Case {
        std::string event;
        std::string error;
    };
    // Already has its ids filled in, so the cases that append it need no j() of their own.
    const std::string tail = j(R"("conversation_id":"$A","sender_device_id":"$B","client_event_id":"$C","event_kind":"k","created_at":"2025-01-31T07:00:00Z","ciphertext":"x")");
    // A number with a fraction or an exponent counts as floating point even when whole, so 1e3 is
    // refused and shown as 1000.0. The fifth case lacks both event_order and ciphertext, and the
    // message names the one that comes first in the record.
    const Case cases[] = {
        {R"({"server_sequence":-1,"event_order":1,)" + tail + "}", "invalid value: integer `-1`, expected u64"},
        {R"({"server_sequence":1.5,"event_order":1,)" + tail + "}", "invalid type: floating point `1.5`, expected u64"},
        {R"({"server_sequence":1e3,"event_order":1,)" + tail + "}", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"server_sequence":"1","event_order":1,)" + tail + "}", "invalid type: string \"1\", expected u64"},
        {j(R"({"server_sequence":1,"conversation_id":"$A","sender_device_id":"$B","client_event_id":"$C","event_kind":"k","created_at":"2025-01-31T07:00:00Z"})"),
         "missing field `event_order`"},
        {R"({"server_sequence":1,"event_order":1,"event_kind":"k",)" + tail + "}", "duplicate field `event_kind`"},
        {j(R"([1,1,"$A","$B","$C","k","2025-01-31T07:00:00Z"])"), "invalid length 7, expected struct SyncV2Event with 8 elements"},
        {j(R"([1,1,"$A","$B","$C","k","2025-01-31T07:00:00Z","x",9])"), "trailing characters"},
        {j(R"([1,1,"$A","$B","$C","k",1738324800,"x"])"),
         "invalid type: integer `1738324800`, expected an RFC 3339 formatted date and time string"},
    };
    // Each event is placed inside an otherwise valid page, and the message comes out without any
    // mention of where in the page it arose.
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<rec::SyncV2Response>(R"({"events":[)" + c.event + R"(],"next_cursor":"c","has_more":false})"), c.error)
            << c.event;
    }
}

TEST(SyncRecords, ErrorAndRecoverBodies) {
    // Empty text is accepted for the message, but retryable must be present and a real boolean;
    // the string "false" is not converted.
    auto e = read_ok<rec::SyncErrorResponse>(R"({"code":"cursor_stale","message":"","retryable":false})");
    EXPECT_EQ(e.code, "cursor_stale");
    EXPECT_EQ(read_error<rec::SyncErrorResponse>(R"({"code":"cursor_stale","message":""})"), "missing field `retryable`");
    EXPECT_EQ(read_error<rec::SyncErrorResponse>(R"({"code":"c","message":"","retryable":"false"})"),
              "invalid type: string \"false\", expected a boolean");
    auto r = read_ok<rec::RecoverCursorResponse>(R"({"cursor":"","acknowledged_event_order":0})");
    EXPECT_EQ(r.cursor, "");
}

TEST(ConversationRecords, DirectoryEntries) {
    // Covers a title that is absent, null, empty and set. The first two read as no value, while
    // the empty one is kept. The kind is plain text in this record, so "channel" passes although
    // ConversationKind has no such reading.
    auto dir = read_ok<rec::V2ConversationsResponse>(j(R"({"conversations":[
        {"conversation_id":"$A","kind":"direct","member_device_ids":["$B","$C"],"created_at":"2025-01-31T07:00:00Z"},
        {"conversation_id":"$A","kind":"channel","title":null,"member_device_ids":[],"created_at":"2025-01-31T07:00:00Z"},
        {"conversation_id":"$A","kind":"group","title":"","member_device_ids":[],"created_at":"2025-01-31T07:00:00Z"},
        ["$A","group","T",["$B"],"2025-01-31T07:00:00Z"]]})"));
    ASSERT_EQ(dir.conversations.size(), 4u);
    EXPECT_FALSE(dir.conversations[0].title);
    EXPECT_EQ(dir.conversations[0].member_device_ids, (std::vector{uuid(kB), uuid(kC)}));
    EXPECT_EQ(dir.conversations[1].kind, "channel");
    EXPECT_FALSE(dir.conversations[1].title);
    EXPECT_EQ(dir.conversations[2].title, "");
    EXPECT_EQ(dir.conversations[3].title, "T");
    EXPECT_TRUE(read_ok<rec::V2ConversationsResponse>(R"({"conversations":[]})").conversations.empty());

    EXPECT_EQ(read_error<rec::V2ConversationsResponse>("{}"), "missing field `conversations`");
    // The second title is refused even though the first was null, so a null still counts as the
    // key having been seen.
    EXPECT_EQ(read_error<rec::V2ConversationsResponse>(j(
                  R"({"conversations":[{"conversation_id":"$A","kind":"g","title":null,"title":"x","member_device_ids":[],"created_at":"2025-01-31T07:00:00Z"}]})")),
              "duplicate field `title`");
    EXPECT_EQ(read_error<rec::V2ConversationsResponse>(j(
                  R"({"conversations":[{"conversation_id":"$A","kind":"g","member_device_ids":["$B","nope"],"created_at":"2025-01-31T07:00:00Z"}]})"))
                  .rfind("UUID parsing failed", 0),
              0u);
    // An optional field cannot be left out of the array form when others follow it. Without the
    // title, the member list moves into its place and is refused as a sequence.
    EXPECT_EQ(read_error<rec::V2ConversationsResponse>(j(R"({"conversations":[["$A","g",["$B"],"2025-01-31T07:00:00Z"]]})")),
              "invalid type: sequence, expected a string");
}

// The kind may be a bare string or an object with one key whose value is null. Names are matched
// by exact case, so "Group" is unknown.
TEST(ConversationRecords, KindReadsTwoFormsExactly) {
    auto conv = [](const std::string& kind) {
        return j(R"({"conversation":{"id":"$A","kind":)" + kind + R"(,"member_device_ids":[],"created_at":"2025-01-31T07:00:00Z"}})");
    };
    EXPECT_EQ(read_ok<rec::CreateConversationResponse>(conv(R"("group")")).conversation.kind, rec::ConversationKind::group);
    EXPECT_EQ(read_ok<rec::CreateConversationResponse>(conv(R"({"group":null})")).conversation.kind, rec::ConversationKind::group);
    EXPECT_EQ(read_ok<rec::CreateConversationResponse>(conv(R"("direct")")).conversation.kind, rec::ConversationKind::direct);
    EXPECT_EQ(read_error<rec::CreateConversationResponse>(conv(R"("Group")")), "unknown variant `Group`, expected `direct` or `group`");
    // These must fail, but their messages are left open, hence the direct call to parse. An object
    // with two keys is refused even if both names are known.
    for (const char* bad : {R"("")", R"({"group":1})", R"({"group":null,"direct":null})", "null", "1"})
        EXPECT_FALSE(rec::parse<rec::CreateConversationResponse>(conv(bad))) << bad;
    EXPECT_EQ(read_error<rec::CreateConversationResponse>("[]"),
              "invalid length 0, expected struct CreateConversationResponse with 1 element");
}

TEST(RequestRecords, GoldenBytes) {
    // The id is parsed from its upper case spelling and must be written exactly as $A.
    rec::CreateConversationRequest direct{rec::ConversationKind::direct, {uuid("5B1F0C3A-9D7E-4F2A-8C6B-1D0E3F4A5B6C")}, std::nullopt};
    EXPECT_EQ(write_ok(direct), j(R"({"kind":"direct","member_device_ids":["$A"],"title":null})"));
    expect_round_trip(direct);
    expect_round_trip(rec::CreateConversationRequest{rec::ConversationKind::group, {uuid(kB), uuid(kC)}, "Команда"});

    // The key is written as an array of 32 numbers. Marking the first byte with 255 and the last
    // with 17 shows a reversed order or a signed byte, which would print as -1.
    rec::ActivateRequest activate{"inv", "Анна", rec::Bytes(32, 0)};
    activate.device_public_key[0] = 255;
    activate.device_public_key[31] = 17;
    EXPECT_EQ(write_ok(activate), R"({"invite_token":"inv","display_name":"Анна","device_public_key":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,17]})");
    expect_round_trip(activate);

    auto response = read_ok<rec::ActivateResponse>(j(R"({"user_id":"$A","device_id":"$B","access_token":"t"})"));
    EXPECT_EQ(response.device_id, uuid(kB));
    EXPECT_EQ(read_error<rec::ActivateResponse>(j(R"({"user_id":"$A","access_token":"t"})")), "missing field `device_id`");
}

}  // namespace
