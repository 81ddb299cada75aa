/*
 * Gives backend tests a working store in a folder of its own, plus short helpers for ids and
 * message bytes. Constructing SeededStore redirects LOCALAPPDATA, prepares the credential store
 * and opens the database. A test then adds an account, a session, conversations and received
 * messages, adjusts `services` if it needs to, and calls make_backend() to get a ChatBackend that
 * reads what was seeded. The helpers write through the same open database handle, and the message
 * sequence number carries on from one receive() to the next. Destruction waits for background
 * threads before the folder goes.
 */
#pragma once
#include <fstream>
#include <iterator>
// A real store in a temporary data folder, seeded through the store's own operations, and the
// services the fixture's backends are built with, holding a fake credential store.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>

#include "quoralin/backend/background_threads.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "qt_test_app.hpp"

namespace quoralin::testing {

namespace store = client_core::store;

// Builds a version 4 UUID whose last two bytes hold n, high byte first: 900 is 0x0384, so the id
// ends in 03 84. Ids are distinct for 0 to 65535; 65536 would give the same id as 0.
inline store::Uuid uid(int n) {
    std::array<std::uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return store::Uuid(b);
}

// The id's text, as the backend hands it out.
inline std::string id_of(int n) { return uid(n).to_string(); }
inline QString qid(int n) { return QString::fromStdString(id_of(n)); }

inline store::Bytes bytes(std::string_view text) { return store::Bytes(text.begin(), text.end()); }

// One received message as the sync loop would leave it: cached event plus its plaintext.
struct Received {
    store::Uuid id;
    std::string content_kind = "text";
    std::string plaintext;
    std::int64_t created_ms = 1700000000000;
    // The default sender differs from the own device, uid(1), so a message counts as someone
    // else's unless a test names a sender.
    store::Uuid sender = uid(900);
};

// While it lives, LOCALAPPDATA names its folder; its backends are built with `services`, which
// hold its credentials and which a test may change before make_backend().
class SeededStore {
public:
    // The order matters: the old LOCALAPPDATA is copied into a string before setenv, which may
    // invalidate the pointer getenv returned, and the variable names the new folder before the
    // store is opened.
    SeededStore() {
        qt_test_app();
        if (const char* old = std::getenv("LOCALAPPDATA")) previous_ = old;
        ::setenv("LOCALAPPDATA", dir_.path().toLocal8Bit().constData(), 1);
        credentials = std::make_shared<platform::MemoryCredentialStore>();
        // The lambda keeps its own copy of the pointer. A session written through `credentials`
        // later is seen by the backends, but assigning a new store to `credentials` would not
        // reach them.
        services.credential_stores = [c = credentials](const auto&) { return c; };
        auto opened = store::open_local_store(data_folder() / "client.sqlite3");
        // A fatal assertion returns from the function and so cannot be used in a constructor. A
        // failed open is recorded here and leaves db_ empty, and db() must not be called then.
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full());
        if (opened) db_.emplace(*opened);
    }
    ~SeededStore() {
        // A worker a test left running must not find its store folder gone.
        backend::wait_for_background_threads(std::chrono::seconds(10));
        if (previous_) ::setenv("LOCALAPPDATA", previous_->c_str(), 1);
        else ::unsetenv("LOCALAPPDATA");
    }

    std::filesystem::path data_folder() const { return std::filesystem::path(dir_.path().toStdString()) / "Quoralin"; }
    // What the application log holds so far.
    std::string app_log() const {
        // If the log does not exist yet, the stream yields no characters and the result is an
        // empty string.
        std::ifstream in(data_folder() / "startup.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const store::ClientStore& db() const { return *db_; }

    static constexpr int kOwnDevice = 1;
    void add_account(const std::string& name = "Анна") {
        // A failed ASSERT leaves this helper alone, not the test that called it; the test is
        // marked failed and goes on. The same holds for the other seeding helpers.
        ASSERT_TRUE(store::save_local_account(db(), {uid(500), uid(kOwnDevice), name}));
    }
    void add_session(const std::string& token = "access-1") {
        // The token is put into the JSON as it stands, so pass text that needs no escaping.
        ASSERT_TRUE(credentials->write("default-session", "{\"version\":1,\"access_token\":\"" + token +
                                                              "\",\"refresh_token\":\"\",\"access_expires_at\":null,"
                                                              "\"refresh_expires_at\":null}"));
    }
    void set_meta(const std::string& key, const std::string& value) { ASSERT_TRUE(store::set_metadata(db(), key, value)); }

    // Conversations with no events are ordered by creation time.
    void add_conversation(const store::Uuid& id, const std::string& title, std::int64_t created_ms,
                          std::optional<store::Uuid> peer = std::nullopt) {
        store::Conversation c;
        c.id = id;
        // The peer decides the shape: with one, a direct conversation of two devices; without, a
        // group whose sole member is the own device.
        c.kind = peer ? store::ConversationKind::direct : store::ConversationKind::group;
        c.member_device_ids = {uid(kOwnDevice)};
        if (peer) c.member_device_ids.push_back(*peer);
        c.created_at = records::UtcDateTime::from_unix_ms(created_ms);
        auto saved = store::save_conversation(db(), c, title, peer);
        ASSERT_TRUE(saved) << saved.error().full();
    }

    // Works in two stages: the events are stored as a sync batch with a cursor, then their
    // plaintexts are saved together with a new crypto snapshot. Both lists are filled in the same
    // loop, so each plaintext has a cached event with the same id.
    void receive(const store::Uuid& conversation, const std::vector<Received>& messages) {
        std::vector<store::CachedEvent> events;
        std::vector<store::DecryptedMessage> plain;
        for (const auto& m : messages) {
            store::CachedEvent e;
            // Counting goes on across calls: three messages get 1 to 3, and one message in a later
            // call gets 4. The snapshot text follows it, so that second call saves snapshot-4.
            e.server_sequence = ++sequence_;
            e.conversation_id = conversation;
            e.sender_device_id = m.sender;
            e.client_event_id = m.id;
            e.event_kind = "message.olm.v1";
            e.ciphertext = bytes("cipher");
            e.created_at = records::UtcDateTime::from_unix_ms(m.created_ms);
            events.push_back(e);
            plain.push_back({m.id, m.content_kind, bytes(m.plaintext)});
        }
        auto stored = store::apply_sync_batch(db(), events, "cursor");
        ASSERT_TRUE(stored) << stored.error().full();
        auto loaded = store::load_crypto_snapshot(db());
        ASSERT_TRUE(loaded);
        const std::string snapshot = "snapshot-" + std::to_string(sequence_);
        // The expectation is made from the snapshot loaded just above. It has to be loaded afresh
        // in each call, because the previous call replaced the stored one.
        auto saved = store::save_decryption_batch(db(), plain, store::SnapshotExpectation::from_loaded(*loaded),
                                                  records_bytes(snapshot));
        ASSERT_TRUE(saved) << saved.error().full();
    }

    std::unique_ptr<ChatBackend> make_backend() { return std::make_unique<ChatBackend>(services); }

    std::shared_ptr<platform::MemoryCredentialStore> credentials;
    backend::BackendServices services;
    SeededStore(const SeededStore&) = delete;
    SeededStore& operator=(const SeededStore&) = delete;

private:
    // The span only views the string's memory, so the string must outlive the call that uses it;
    // receive() keeps it in a local variable for that reason.
    static std::span<const std::uint8_t> records_bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
    // Members are destroyed in reverse order, so db_ goes before this folder is deleted. Keep dir_
    // declared ahead of db_.
    QTemporaryDir dir_;
    std::optional<std::string> previous_;
    std::optional<store::ClientStore> db_;
    std::uint64_t sequence_ = 0;
};

}  // namespace quoralin::testing
