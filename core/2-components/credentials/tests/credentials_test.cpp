/*
 * Tests the session and pickle key functions against an in-memory store whose flags simulate a
 * locked, unavailable or write-refusing keyring. The JSON tests fix the exact text of a session
 * entry and which texts count as records. The remaining tests check the problem code for each
 * failure, and use raw entries and the write counter to show that a failed call leaves stored data
 * alone.
 */
#include <quoralin/credentials/credentials.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quoralin::platform::MemoryCredentialStore;
using quoralin::client_core::CredentialProblem;
using quoralin::client_core::kPickleKeyAccount;
using quoralin::client_core::kSessionAccount;
using quoralin::client_core::load_or_create_e2ee_pickle_key;
using quoralin::client_core::load_stored_session;
using quoralin::client_core::save_stored_session;
using quoralin::client_core::StoredSession;

// The session's JSON form is the records library's; these assertions pin it as the entry's text.
auto write_stored_session(const StoredSession& s) { return quoralin::records::write(s); }
// The strict reader, which fails on anything that is not a record; the next helper turns the same
// texts into a session instead.
auto parse_stored_session(std::string_view text) { return quoralin::records::parse<StoredSession>(text); }
StoredSession stored_session_from_entry(std::string_view text) { return quoralin::records::read_stored_session(text); }

TEST(StoredSessionJson, WritesFiveKeysInOrderWithNullsAndEscapes) {
    EXPECT_EQ(write_stored_session(StoredSession{1, "tok", "", std::nullopt, std::nullopt}).value(),
              R"({"version":1,"access_token":"tok","refresh_token":"","access_expires_at":null,"refresh_expires_at":null})");
    // Quote, backslash, tab, newline and the 0x1F control character must be escaped, while the
    // slash, the non-ASCII letter and 0x7F pass through as they are.
    const StoredSession full{1, "a\"\\\t\n\x1f/ё\x7f", "r", "2030-01-01T00:00:00Z", "2031-01-01T00:00:00+02:00"};
    EXPECT_EQ(write_stored_session(full).value(),
              "{\"version\":1,\"access_token\":\"a\\\"\\\\\\t\\n\\u001f/ё\x7f\",\"refresh_token\":\"r\","
              "\"access_expires_at\":\"2030-01-01T00:00:00Z\",\"refresh_expires_at\":\"2031-01-01T00:00:00+02:00\"}");
    EXPECT_EQ(parse_stored_session(write_stored_session(full).value()).value(), full);
    // The byte 0xFF can never occur in UTF-8, so writing must fail rather than emit broken JSON.
    EXPECT_FALSE(write_stored_session(StoredSession{1, "bad\xFF", "", std::nullopt, std::nullopt}));
}

// Keys may come in any order, unknown ones are skipped even with duplicates nested inside, and
// fields left out take their empty values. A five-element array is read by position, and 0 and 255
// are accepted as versions.
TEST(StoredSessionJson, ReadingAcceptsTheRecordForms) {
    struct Case {
        const char* text;
        StoredSession expected;
    } cases[] = {
        {R"({"access_token":"t","version":7})", {7, "t", "", std::nullopt, std::nullopt}},
        {R"({"version":1,"access_token":"t","access_expires_at":null,"extra":{"x":[1,{"x":2,"x":3}]}})",
         {1, "t", "", std::nullopt, std::nullopt}},
        {R"( {"refresh_expires_at":"b","access_expires_at":"a","refresh_token":"r","access_token":"t","version":0} )",
         {0, "t", "r", "a", "b"}},
        {R"([1,"t","r","a",null])", {1, "t", "r", "a", std::nullopt}},
        {R"({"version":255,"access_token":"\u00e9\ud83d\ude00"})", {255, "t", "", std::nullopt, std::nullopt}},
    };
    cases[4].expected.access_token = "é\xF0\x9F\x98\x80";
    for (const auto& c : cases) {
        auto parsed = parse_stored_session(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Version and access token are both required, a repeated known key is refused, and the version
// must be a whole number from 0 to 255. Null is refused for refresh_token although the expiry
// fields accept it, and neither trailing text nor an array of the wrong length passes.
TEST(StoredSessionJson, NonRecordsFallBackToTheLegacyBareToken) {
    for (const std::string text : {
             "bare-legacy-token",
             R"({"access_token":"t"})",
             R"({"version":1})",
             R"({"version":1,"access_token":"t","version":1})",
             R"({"version":256,"access_token":"t"})",
             R"({"version":-1,"access_token":"t"})",
             R"({"version":1.5,"access_token":"t"})",
             R"({"version":1,"access_token":5})",
             R"({"version":1,"access_token":"t","refresh_token":null})",
             R"({"version":1,"access_token":"t","access_expires_at":3})",
             R"({"version":1,"access_token":"t"} x)",
             R"([1])",
             R"([1,"t","r",null,null,6])",
             R"("just a string")",
             "",
         }) {
        EXPECT_FALSE(parse_stored_session(text)) << text;
        // The fallback keeps the text whole, so even a nearly valid record such as {"version":1}
        // becomes the access token, with version 0 marking it as legacy.
        const auto session = stored_session_from_entry(text);
        EXPECT_EQ(session, (StoredSession{0, text, "", std::nullopt, std::nullopt})) << text;
    }
}

TEST(SessionEntry, SaveLoadAndFailureCodes) {
    MemoryCredentialStore store;
    EXPECT_EQ(load_stored_session(store).error().problem, CredentialProblem::session_missing);

    const StoredSession session{1, "tok", "ref", "2030-01-01T00:00:00Z", std::nullopt};
    ASSERT_TRUE(save_stored_session(store, session));
    EXPECT_EQ(load_stored_session(store).value(), session);
    // Comparing the raw entry shows that the store holds exactly the serialized text, with nothing
    // wrapped around it.
    EXPECT_EQ(store.raw(kSessionAccount).value(), write_stored_session(session).value());

    store.put_raw(kSessionAccount, "old-bare-token");
    EXPECT_EQ(load_stored_session(store).value(), (StoredSession{0, "old-bare-token", "", std::nullopt, std::nullopt}));

    // Too long for the store: refused, the previous entry stays.
    ASSERT_TRUE(save_stored_session(store, session));
    // This session serializes without trouble, so the refusal comes from the store's write and the
    // code is session_not_saved.
    const StoredSession huge{1, std::string(1300, 'a'), "", std::nullopt, std::nullopt};
    EXPECT_EQ(save_stored_session(store, huge).error().problem, CredentialProblem::session_not_saved);
    EXPECT_EQ(load_stored_session(store).value(), session);

    // Here serializing itself fails, which gives the other code before any write is tried.
    EXPECT_EQ(save_stored_session(store, StoredSession{1, "\xFF", "", std::nullopt, std::nullopt}).error().problem,
              CredentialProblem::session_not_prepared);

    // A locked store still passes the name check, so loading fails at the read and saving at the
    // write, each with its own code.
    store.locked = true;
    auto locked = load_stored_session(store);
    EXPECT_EQ(describe(locked.error()), "session_missing: credential store locked") << "the cause travels with the code";
    EXPECT_EQ(save_stored_session(store, session).error().problem, CredentialProblem::session_not_saved);

    // The oversized service name fails the name check, so both calls report no_manager without
    // reaching the entry.
    MemoryCredentialStore long_service(std::string(32767, 's'));
    EXPECT_EQ(load_stored_session(long_service).error().problem, CredentialProblem::no_manager);
    EXPECT_EQ(save_stored_session(long_service, session).error().problem, CredentialProblem::no_manager);
}

// The marker stands at the very start of the token, so a cause that quoted even the beginning of
// the refused text would be caught.
TEST(SessionEntry, ErrorsNeverCarryTheTokens) {
    MemoryCredentialStore store;
    const StoredSession huge{1, "SECRET" + std::string(1300, 'a'), "REFRESH", std::nullopt, std::nullopt};
    auto saved = save_stored_session(store, huge);
    ASSERT_FALSE(saved);
    EXPECT_EQ(describe(saved.error()).find("SECRET"), std::string::npos);
    EXPECT_EQ(describe(saved.error()).find("REFRESH"), std::string::npos);
}

TEST(PickleKey, CreatedOnceWhenAbsentThenReadBack) {
    MemoryCredentialStore store;
    auto first = load_or_create_e2ee_pickle_key(store);
    ASSERT_TRUE(first) << describe(first.error());
    const auto hex = store.raw(kPickleKeyAccount).value();
    ASSERT_EQ(hex.size(), 64u);
    // Together with the length, this pins the stored form as 64 lowercase hex digits, two for each
    // of the key's 32 bytes.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(load_or_create_e2ee_pickle_key(store).value(), *first);
    // Still one write after two calls: the second one read the stored key.
    EXPECT_EQ(store.writes, 1);

    MemoryCredentialStore other;
    // Two random 32-byte keys are equal with negligible probability, so a match would mean the key
    // is not random.
    EXPECT_NE(load_or_create_e2ee_pickle_key(other).value(), *first);
}

// An odd digit count, a letter past f or a space makes the text undecodable, giving key_damaged.
// Clean hex of another size gives key_wrong_length: 62 digits are 31 bytes, 66 are 33, and the
// empty text is none.
TEST(PickleKey, StoredTextsDecodeOrFailWithoutBeingReplaced) {
    std::string upper(64, 'A');
    struct Case {
        std::string stored;
        std::optional<CredentialProblem> error;  // none: reads as 32 bytes of 0xAA
    } cases[] = {
        {std::string(64, 'a'), std::nullopt},
        {upper, std::nullopt},
        {std::string(63, 'a'), CredentialProblem::key_damaged},
        {std::string(62, 'a') + "g0", CredentialProblem::key_damaged},
        {std::string(62, 'a') + " a", CredentialProblem::key_damaged},
        {std::string(62, 'a'), CredentialProblem::key_wrong_length},
        {std::string(66, 'a'), CredentialProblem::key_wrong_length},
        {"", CredentialProblem::key_wrong_length},
    };
    for (const auto& c : cases) {
        MemoryCredentialStore store;
        store.put_raw(kPickleKeyAccount, c.stored);
        auto key = load_or_create_e2ee_pickle_key(store);
        if (c.error) {
            ASSERT_FALSE(key) << c.stored;
            EXPECT_EQ(key.error().problem, *c.error) << c.stored;
        } else {
            ASSERT_TRUE(key) << c.stored;
            for (auto b : *key) EXPECT_EQ(b, 0xAA);
        }
        // The entry stays byte for byte as it was, so uppercase digits are accepted without being
        // rewritten in lowercase.
        EXPECT_EQ(store.raw(kPickleKeyAccount).value(), c.stored);
        EXPECT_EQ(store.writes, 0);
    }
}

// A new key may be made only when the store says the entry is absent; any other read failure must
// leave the entry and the write counter untouched.
TEST(PickleKey, LockedUnavailableOrUnwritableStoreNeverGetsANewKey) {
    MemoryCredentialStore store;
    store.put_raw(kPickleKeyAccount, std::string(64, 'b'));
    store.locked = true;
    EXPECT_EQ(load_or_create_e2ee_pickle_key(store).error().problem, CredentialProblem::key_not_read);
    store.locked = false;
    store.unavailable = true;
    EXPECT_EQ(load_or_create_e2ee_pickle_key(store).error().problem, CredentialProblem::key_not_read);
    store.unavailable = false;
    EXPECT_EQ(store.raw(kPickleKeyAccount).value(), std::string(64, 'b'));
    EXPECT_EQ(store.writes, 0);

    MemoryCredentialStore unreadable;
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so the entry exists but
    // cannot be read as text.
    unreadable.put_raw(kPickleKeyAccount, "\xC3\x28");
    EXPECT_EQ(load_or_create_e2ee_pickle_key(unreadable).error().problem, CredentialProblem::key_not_read);
    EXPECT_EQ(unreadable.writes, 0);

    MemoryCredentialStore refusing;
    // The read reports an absent entry, a key is generated, and only then does the write fail,
    // hence key_not_saved.
    refusing.fail_writes = true;
    EXPECT_EQ(load_or_create_e2ee_pickle_key(refusing).error().problem, CredentialProblem::key_not_saved);
    EXPECT_FALSE(refusing.raw(kPickleKeyAccount));
    refusing.fail_writes = false;
    // The failed attempt left nothing behind, so the next call starts over and succeeds.
    EXPECT_TRUE(load_or_create_e2ee_pickle_key(refusing));

    MemoryCredentialStore long_service(std::string(32767, 's'));
    // Name failures for the pickle key have a code of their own, distinct from the session's
    // no_manager.
    EXPECT_EQ(load_or_create_e2ee_pickle_key(long_service).error().problem, CredentialProblem::no_manager_e2ee);
}

// Without the mutex around read and write, several threads could find the entry absent and each
// return its own key.
TEST(PickleKey, ConcurrentFirstCallsAgreeOnOneKey) {
    MemoryCredentialStore store;
    std::vector<quoralin::client_core::PickleKey> keys(4);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so the references stay valid, and
    // each thread assigns only its own element.
    for (auto& key : keys) threads.emplace_back([&] { key = load_or_create_e2ee_pickle_key(store).value(); });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    // A single write shows that one call created the key and the other three read it back.
    EXPECT_EQ(store.writes, 1);
}

}  // namespace
