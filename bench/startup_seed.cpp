// quoralin-startup-seed DATA_FOLDER: fills a client data folder the way a long-used device
// leaves it (a stored account and session, 200 conversations, one of them 10,000 messages
// long), for the start-up benchmark. The session goes to the desktop's credential store,
// scoped to the folder as the client scopes it.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>

#include "seed_uuid.hpp"

namespace store = quoralin::client_core::store;

namespace {

store::Uuid uid(int n) { return quoralin::bench::seed_uuid(n); }

store::Bytes bytes(const std::string& text) { return store::Bytes(text.begin(), text.end()); }

bool ok(const quoralin::Status& s, const char* what) {
    if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().full().c_str());
    return static_cast<bool>(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quoralin-startup-seed DATA_FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]).lexically_normal();
    std::filesystem::create_directories(folder);
    auto opened = store::open_local_store(folder / "client.sqlite3");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().full().c_str());
        return 1;
    }
    const store::ClientStore& db = *opened;
    const store::Uuid own = uid(1);
    if (!ok(store::save_local_account(db, {uid(500), own, "Анна"}), "account")) return 1;

    std::uint64_t sequence = 0;
    constexpr std::int64_t kStart = 1'760'000'000'000;
    // The long chat is seeded last, so it is the newest and the one the window opens.
    for (int k = 0; k < 200; ++k) {
        const int c = (k + 1) % 200;
        const store::Uuid id = uid(10'000 + c);
        const store::Uuid peer = uid(20'000 + c);
        store::Conversation conversation;
        conversation.id = id;
        conversation.kind = store::ConversationKind::direct;
        conversation.member_device_ids = {own, peer};
        conversation.created_at = store::from_epoch_ms(kStart + c);
        if (!ok(store::save_conversation(db, conversation, "Собеседник " + std::to_string(c + 1), peer),
                "conversation"))
            return 1;
        const int messages = c == 0 ? 10'000 : 20;
        for (int first = 0; first < messages; first += 500) {
            std::vector<store::CachedEvent> events;
            std::vector<store::DecryptedMessage> plain;
            for (int m = first; m < std::min(messages, first + 500); ++m) {
                store::CachedEvent e;
                e.server_sequence = ++sequence;
                e.conversation_id = id;
                e.sender_device_id = m % 3 == 0 ? own : peer;
                e.client_event_id = uid(1'000'000 + static_cast<int>(sequence));
                e.event_kind = "message.olm.v1";
                e.ciphertext = bytes("cipher");
                e.created_at = store::from_epoch_ms(kStart + 1000 + static_cast<std::int64_t>(sequence) * 60'000);
                plain.push_back({e.client_event_id, "text",
                                 bytes("{\"text\":\"Сообщение " + std::to_string(m) +
                                       ": **важно** и немного текста, как в обычной переписке.\"}")});
                events.push_back(std::move(e));
            }
            auto stored = store::apply_sync_batch(db, events, "cursor-" + std::to_string(sequence));
            if (!stored) {
                std::fprintf(stderr, "events: %s\n", stored.error().full().c_str());
                return 1;
            }
            auto loaded = store::load_crypto_snapshot(db);
            if (!loaded) return 1;
            const std::string snapshot = "seeded-" + std::to_string(sequence);
            const std::span<const std::uint8_t> snapshot_bytes(
                reinterpret_cast<const std::uint8_t*>(snapshot.data()), snapshot.size());
            if (!ok(store::save_decryption_batch(db, plain, store::SnapshotExpectation::from_loaded(*loaded),
                                                 snapshot_bytes),
                    "plaintexts"))
                return 1;
        }
    }

    auto credentials = quoralin::platform::make_secret_service_store(
        std::string(quoralin::platform::default_credential_service()), folder.string());
    auto written = credentials->write(
        "default-session",
        "{\"version\":1,\"access_token\":\"seeded\",\"refresh_token\":\"\",\"access_expires_at\":null,"
        "\"refresh_expires_at\":null}");
    if (!written) {
        std::fprintf(stderr, "session: %s\n", written.error().message.c_str());
        return 1;
    }
    std::printf("seeded %s: 200 conversations, %llu messages\n", folder.c_str(),
                static_cast<unsigned long long>(sequence));
    return 0;
}
