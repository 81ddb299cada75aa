/*
 * Builds a client data folder by calling the store, crypto and credential functions directly.
 * Accounts, preferences and conversations are written at once, while messages gather in events_
 * and plain_ until flush stores them page by page. Calls that return an id cannot report an error,
 * so conversation failures wait in failed_ for flush. If the folder needs a real encryption
 * identity, identity must run before the first flush, because flush stores snapshot_ again with
 * each page. Ids and sequence numbers come from counters, so the same calls give the same ids on
 * each run.
 */
#include "support/seed_folder.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <quoralin/crypto/identity.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/platform/credential_store.hpp>
#include <quoralin/platform_secret/secret_service_store.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/message_body.hpp>

namespace quoralin::testing {

namespace store = client_core::store;

namespace {

// The sync loop stores a page of 250 events at a time.
constexpr std::size_t kPage = 250;

store::Bytes bytes_of(const std::string& text) { return store::Bytes(text.begin(), text.end()); }

}  // namespace

// Bytes 6 and 8 carry the version and variant bits. For example, n = 1000001 is 0x0F4241 and gives
// 00000000-0000-4000-8000-0000000f4241. Only the low 24 bits of n are used, so values 16777216
// apart give the same id.
store::Uuid SeedFolder::id(int n) {
    std::array<std::uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return store::Uuid(b);
}

Result<SeedFolder> SeedFolder::open(const std::filesystem::path& folder) {
    // The normalised path also becomes the credential scope in identity and session. store_secrets
    // normalises in the same way, so "/tmp/a/../b" and "/tmp/b" name one scope.
    const auto normal = folder.lexically_normal();
    std::error_code ec;
    std::filesystem::create_directories(normal, ec);
    if (ec) return fail("cannot make " + normal.string() + ": " + ec.message());
    std::filesystem::permissions(normal, std::filesystem::perms::owner_all, ec);
    auto opened = store::open_local_store(normal / "client.sqlite3");
    if (!opened) return fail(std::move(opened.error()).context("open the store"));
    return SeedFolder(normal, std::move(*opened));
}

// 500 stays clear of the own device's 1 and of the counter, whose first id is 1000001.
Status SeedFolder::account(const std::string& display_name) {
    return store::save_local_account(store_, {id(500), own_, display_name});
}

Status SeedFolder::preference(std::string_view key, std::string_view value) {
    return store::set_metadata(store_, key, value);
}

// Saves at once and returns the id even if the save failed. Only the first error is kept in
// failed_, so flush reports the cause and not what followed from it.
store::Uuid SeedFolder::direct(const std::string& title, const store::Uuid& peer, std::int64_t created_ms) {
    store::Conversation c;
    c.id = id(++next_id_);
    c.kind = store::ConversationKind::direct;
    c.member_device_ids = {own_, peer};
    c.created_at = records::UtcDateTime::from_unix_ms(created_ms);
    if (auto saved = store::save_conversation(store_, c, title, peer); !saved && !failed_) failed_ = saved.error();
    return c.id;
}

// The own device goes in front and `others` is appended unfiltered, so a caller that lists the own
// device too would have it in the group twice.
store::Uuid SeedFolder::group(const std::string& title, const std::vector<store::Uuid>& others, std::int64_t created_ms) {
    store::Conversation c;
    c.id = id(++next_id_);
    c.kind = store::ConversationKind::group;
    c.member_device_ids = {own_};
    c.member_device_ids.insert(c.member_device_ids.end(), others.begin(), others.end());
    c.created_at = records::UtcDateTime::from_unix_ms(created_ms);
    if (auto saved = store::save_conversation(store_, c, title, std::nullopt); !saved && !failed_) failed_ = saved.error();
    return c.id;
}

// Appends one entry to events_ and one to plain_, linked by the client event id. The two lists
// must stay the same length and order, because flush cuts the same range out of both. The kind
// given here goes only into the decrypted entry; the cached event has the same outer kind for all
// messages.
store::Uuid SeedFolder::add(const store::Uuid& conversation, const store::Uuid& sender, std::int64_t at_ms,
                            std::string kind, std::string body) {
    store::CachedEvent e;
    e.server_sequence = ++sequence_;
    e.conversation_id = conversation;
    e.sender_device_id = sender;
    e.client_event_id = id(++next_id_);
    e.event_kind = "message.olm.v1";
    // What the server relays is opaque here: only the decrypted copy is ever shown.
    e.ciphertext = bytes_of("sealed-" + std::to_string(sequence_));
    e.created_at = records::UtcDateTime::from_unix_ms(at_ms);
    // This copies the id out of e, so it has to come before e is moved into events_.
    plain_.push_back({e.client_event_id, std::move(kind), bytes_of(body)});
    events_.push_back(std::move(e));
    return events_.back().client_event_id;
}

store::Uuid SeedFolder::text(const store::Uuid& conversation, const store::Uuid& sender, std::int64_t at_ms,
                             std::string_view markdown) {
    return add(conversation, sender, at_ms, "text", store::text_message_body(markdown));
}

store::Uuid SeedFolder::reply(const store::Uuid& conversation, const store::Uuid& sender, std::int64_t at_ms,
                              const store::Uuid& target, std::string_view text) {
    return add(conversation, sender, at_ms, "reply", store::targeted_message_body(target, text));
}

// Takes no sender: edits and deletions are recorded as coming from the own device. The new event's
// id is dropped, so `target` should be the id that text or reply returned.
void SeedFolder::edit(const store::Uuid& conversation, std::int64_t at_ms, const store::Uuid& target,
                      std::string_view text) {
    add(conversation, own_, at_ms, "edit", store::targeted_message_body(target, text));
}

void SeedFolder::remove(const store::Uuid& conversation, std::int64_t at_ms, const store::Uuid& target) {
    add(conversation, own_, at_ms, "delete", store::targeted_message_body(target, std::nullopt));
}

// A kept conversation error stops it before anything is written, and since failed_ is not reset,
// later calls report it again. If a page fails, the earlier pages stay stored and both lists keep
// their entries.
Status SeedFolder::flush() {
    if (failed_) return fail(*failed_);
    for (std::size_t first = 0; first < events_.size(); first += kPage) {
        // The last page takes what remains: 600 events go out as 250, 250 and 100, with the
        // cursors named after sequences 250, 500 and 600 on a first flush.
        const std::size_t n = std::min(kPage, events_.size() - first);
        const std::span<const store::CachedEvent> page(events_.data() + first, n);
        auto stored = store::apply_sync_batch(store_, page, "cursor-" + std::to_string(page.back().server_sequence));
        if (!stored) return fail(std::move(stored.error()).context("store a sync page"));
        // Loaded anew for each page, since saving the previous page wrote a snapshot and the
        // expectation must describe the one stored now. Without an identity, the bytes saved are
        // just a text such as "seeded-250".
        auto loaded = store::load_crypto_snapshot(store_);
        if (!loaded) return fail(std::move(loaded.error()).context("load the crypto snapshot"));
        // The sync loop stores the state the decryption left; the seeded bodies need no ratchet
        // step, so that is the identity's own snapshot again.
        const std::string snapshot =
            snapshot_.empty() ? "seeded-" + std::to_string(page.back().server_sequence) : snapshot_;
        const std::span<const std::uint8_t> snapshot_bytes(reinterpret_cast<const std::uint8_t*>(snapshot.data()),
                                                           snapshot.size());
        auto saved = store::save_decryption_batch(store_, std::span(plain_.data() + first, n),
                                                  store::SnapshotExpectation::from_loaded(*loaded), snapshot_bytes);
        if (!saved) return fail(std::move(saved.error()).context("store the decrypted bodies"));
    }
    // Only the lists are emptied. The counters run on, so events added after a flush get new ids
    // and higher sequence numbers.
    events_.clear();
    plain_.clear();
    return {};
}

// The key comes first because the snapshot is encoded with it. Its hex form stays in key_hex_, so
// that store_secrets can write the same key for a copied folder.
Status SeedFolder::identity() {
    auto credentials = platform::make_secret_service_store(std::string(platform::default_credential_service()),
                                                           folder_.string());
    auto key = client_core::load_or_create_e2ee_pickle_key(*credentials);
    if (!key) return fail(Error(client_core::describe(key.error())).context("the encryption-state key"));
    key_hex_ = records::hex_encode(*key);
    auto state = crypto::create_device_identity(own_);
    if (!state) return fail(std::move(state.error()).context("create the device identity"));
    auto encoded = crypto::encode_crypto_snapshot(*state, crypto::PickleKey(*key));
    if (!encoded) return fail(std::move(encoded.error()).context("encode the crypto state"));
    // Kept in memory as well as saved below, so that flush writes this state back instead of its
    // filler text.
    snapshot_ = std::move(*encoded);
    auto loaded = store::load_crypto_snapshot(store_);
    if (!loaded) return fail(std::move(loaded.error()));
    return store::save_crypto_snapshot(
        store_, store::SnapshotExpectation::from_loaded(*loaded),
        std::span(reinterpret_cast<const std::uint8_t*>(snapshot_.data()), snapshot_.size()));
}

// Writes the key under the new scope, then opens the folder there only to reuse session, which
// takes its scope from folder_. The snapshot in the copied store is left as it is.
Status SeedFolder::store_secrets(const std::filesystem::path& folder, const std::string& key_hex) {
    const auto scope = folder.lexically_normal();
    auto credentials =
        platform::make_secret_service_store(std::string(platform::default_credential_service()), scope.string());
    if (auto written = credentials->write(client_core::kPickleKeyAccount, key_hex); !written)
        return fail("store the encryption-state key: " + written.error().message);
    auto opened = open(scope);
    if (!opened) return fail(std::move(opened.error()));
    return opened->session();
}

// Touches the credential store alone and not store_, so it can be const and may run before or
// after flush.
Status SeedFolder::session() const {
    auto credentials = platform::make_secret_service_store(std::string(platform::default_credential_service()),
                                                           folder_.string());
    auto written = credentials->write(
        "default-session",
        "{\"version\":1,\"access_token\":\"seeded\",\"refresh_token\":\"\",\"access_expires_at\":null,"
        "\"refresh_expires_at\":null}");
    if (!written) return fail("store the session: " + written.error().message);
    return {};
}

}  // namespace quoralin::testing
