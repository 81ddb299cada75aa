#pragma once
// Fills a client data folder as a used device leaves it: the account, the session in the
// desktop's credential store, conversations, and messages written the way the sync loop
// writes what it receives (the cached event, then its decrypted body in a batch with the
// crypto snapshot), with bodies in the form the sender queues them. Replies, edits and
// deletions are events of their own that the store folds, as it folds real ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/common/result.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/types.hpp>

namespace quoralin::testing {

class SeedFolder {
public:
    // `folder` is the client's own folder (LOCALAPPDATA/Quoralin); made when missing.
    static Result<SeedFolder> open(const std::filesystem::path& folder);

    // A valid version-4 UUID whose last three bytes hold n, so seeded rows are easy to tell apart.
    static client_core::store::Uuid id(int n);

    const client_core::store::Uuid& own_device() const { return own_; }
    Status account(const std::string& display_name);
    Status preference(std::string_view key, std::string_view value);

    client_core::store::Uuid direct(const std::string& title, const client_core::store::Uuid& peer,
                                    std::int64_t created_ms);
    client_core::store::Uuid group(const std::string& title, const std::vector<client_core::store::Uuid>& others,
                                   std::int64_t created_ms);

    // Each returns the new event's id; nothing is written before flush().
    client_core::store::Uuid text(const client_core::store::Uuid& conversation, const client_core::store::Uuid& sender,
                                  std::int64_t at_ms, std::string_view markdown);
    client_core::store::Uuid reply(const client_core::store::Uuid& conversation, const client_core::store::Uuid& sender,
                                   std::int64_t at_ms, const client_core::store::Uuid& target, std::string_view text);
    void edit(const client_core::store::Uuid& conversation, std::int64_t at_ms, const client_core::store::Uuid& target,
              std::string_view text);
    void remove(const client_core::store::Uuid& conversation, std::int64_t at_ms, const client_core::store::Uuid& target);

    // Writes the events gathered so far, in pages as the sync loop stores them; reports the first
    // failure of the calls before it too.
    Status flush();
    // The stored session the client starts from, scoped to the folder as the client scopes it.
    Status session() const;
    // The device's own encryption identity and the key that protects it, as activation leaves
    // them; call before the first flush.
    Status identity();
    // The key identity() stored, as the credential store keeps it (64 hex digits).
    const std::string& pickle_key_hex() const { return key_hex_; }
    // A copy of a seeded folder moved to `folder` needs its secrets stored under its new scope:
    // the session and the key (from pickle_key_hex()) that opens its crypto state.
    static Status store_secrets(const std::filesystem::path& folder, const std::string& key_hex);

    const client_core::store::ClientStore& store() const { return store_; }
    std::uint64_t event_count() const { return sequence_; }

private:
    SeedFolder(std::filesystem::path folder, client_core::store::ClientStore store)
        : folder_(std::move(folder)), store_(std::move(store)) {}
    client_core::store::Uuid add(const client_core::store::Uuid& conversation, const client_core::store::Uuid& sender,
                                 std::int64_t at_ms, std::string kind, std::string body);

    std::filesystem::path folder_;
    client_core::store::ClientStore store_;
    std::optional<Error> failed_;
    std::string key_hex_;
    std::string snapshot_;  // the first failure of a call that returns no status
    client_core::store::Uuid own_ = id(1);
    int next_id_ = 1'000'000;
    std::uint64_t sequence_ = 0;
    std::vector<client_core::store::CachedEvent> events_;
    std::vector<client_core::store::DecryptedMessage> plain_;
};

}  // namespace quoralin::testing
