// The safety code of a direct conversation between two backends on the real local server: empty
// until the first message, then the same on both sides, and pinned only from a sound bundle.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "quoralin/backend/model_reload.hpp"
#include "two_clients.hpp"

namespace {

using namespace quoralin::testing;

// A blob column of the first row a query gives, as text; empty when there is none.
std::string read_text(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

bool write_blob(const std::filesystem::path& file, const std::string& sql, const std::string& bytes) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
             sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// The peer pins of a client's stored encryption state (they are kept in clear), read from its file.
nlohmann::json stored_pins(Client& c) {
    const auto file = std::filesystem::path(c.dir.path().toStdString()) / "Quoralin" / "client.sqlite3";
    const auto snapshot = read_text(file, "SELECT encrypted_snapshot FROM crypto_state WHERE singleton = 1");
    auto doc = nlohmann::json::parse(snapshot, nullptr, false);
    return doc.is_object() && doc.contains("peer_pins") ? doc["peer_pins"] : nlohmann::json();
}

// The bundle a device published, as the server keeps it.
std::string published_bundle(const AccountServer& server, const QString& device) {
    return read_text(server.dir() / "server.sqlite3",
                     "SELECT bundle_json FROM devices WHERE device_id = '" + device.toStdString() + "'");
}

const std::regex kCodeForm("^[0-9a-f]{4}( [0-9a-f]{4}){5}$");

class SafetyCode : public TwoClients {
protected:
    // Anna opens a direct chat with Boris; no message yet.
    void open_chat(Client& anna, Client& boris) {
        activate(anna, "Анна");
        activate(boris, "Борис");
        anna->create_direct(boris->getDevice_id(), "");
        ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
        ASSERT_EQ(anna->getChat_creation_state(), u"succeeded") << anna->getChat_creation_error().toStdString();
        ASSERT_EQ(anna->getSelected_peer_id(), boris->getDevice_id());
    }
    // Boris sees Anna's first message in his copy of the chat.
    void receive_first(Client& anna, Client& boris) {
        ASSERT_TRUE(anna->send_message("первое"));
        ASSERT_TRUE(anna.showed("Сообщение доставлено в облако"));
        ASSERT_TRUE(process_events_until([&] { return boris->getConversation_count() == 1; }, kWaitMs));
        boris->select_conversation(0);
        ASSERT_TRUE(process_events_until([&] { return boris.find("первое") >= 0; }, kWaitMs));
        ASSERT_EQ(boris->getSelected_peer_id(), anna->getDevice_id());
    }
};

TEST_F(SafetyCode, BothSidesShowTheSameCodeAfterTheFirstMessage) {
    Client anna{services()};
    Client boris{services()};
    open_chat(anna, boris);
    EXPECT_EQ(anna->getSafety_code(), u"") << "no message yet, so nothing is pinned";
    EXPECT_TRUE(stored_pins(anna).empty());

    receive_first(anna, boris);
    ASSERT_TRUE(process_events_until([&] { return !boris->getSafety_code().isEmpty(); }, kWaitMs));
    ASSERT_TRUE(process_events_until([&] { return !anna->getSafety_code().isEmpty(); }, kWaitMs));
    const std::string code = anna->getSafety_code().toStdString();
    EXPECT_TRUE(std::regex_match(code, kCodeForm)) << code;
    EXPECT_EQ(boris->getSafety_code(), anna->getSafety_code());

    // Each side pinned the other's bundle exactly as it was published.
    for (auto [self, peer] : {std::pair{&anna, &boris}, std::pair{&boris, &anna}}) {
        const auto pins = stored_pins(*self);
        ASSERT_EQ(pins.size(), 1u) << pins.dump();
        EXPECT_EQ(pins[0], nlohmann::json::parse(published_bundle(server, (*peer)->getDevice_id())));
    }

    // Further messages, either way, keep the code.
    ASSERT_TRUE(boris->send_message("ответ"));
    ASSERT_TRUE(process_events_until([&] { return anna.find("ответ") >= 0; }, kWaitMs));
    EXPECT_EQ(anna->getSafety_code().toStdString(), code);
    EXPECT_EQ(boris->getSafety_code().toStdString(), code);
}

TEST_F(SafetyCode, ATamperedBundleOnTheServerIsNotPinned) {
    Client anna{services()};
    Client boris{services()};
    open_chat(anna, boris);
    // The server now hands out Boris's bundle with one character of its signature changed.
    std::string bundle = published_bundle(server, boris->getDevice_id());
    const auto at = bundle.find("\"signature\":\"");
    ASSERT_NE(at, std::string::npos) << bundle;
    char& c = bundle[at + 13];
    c = c == 'A' ? 'B' : 'A';
    ASSERT_TRUE(write_blob(server.dir() / "server.sqlite3",
                           "UPDATE devices SET bundle_json = ?1 WHERE device_id = '" +
                               boris->getDevice_id().toStdString() + "'",
                           bundle));

    receive_first(anna, boris);
    // Boris checked Anna's sound bundle and pinned it; Anna refused Boris's and sent anyway.
    ASSERT_TRUE(process_events_until([&] { return !boris->getSafety_code().isEmpty(); }, kWaitMs));
    EXPECT_TRUE(stored_pins(anna).empty()) << stored_pins(anna).dump();
    backend::reload_models(*anna);
    EXPECT_EQ(anna->getSafety_code(), u"");
}

}  // namespace
