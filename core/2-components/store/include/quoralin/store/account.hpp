#pragma once
// Single-row state: metadata keys, the local account, the crypto snapshot, voice transcripts,
// and the read side of the trust tables.
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

struct LocalAccount {
    Uuid user_id;
    Uuid device_id;
    std::string display_name;  // 1..=96 bytes, stored as given
    friend bool operator==(const LocalAccount&, const LocalAccount&) = default;
};

Result<std::optional<LocalAccount>> load_local_account(const ClientStore& store);
Status save_local_account(const ClientStore& store, const LocalAccount& account);

Result<std::optional<std::string>> get_metadata(const ClientStore& store, std::string_view key);
Status set_metadata(const ClientStore& store, std::string_view key, std::string_view value);
// Several keys in one transaction: all of them are written or none.
Status set_metadata_values(const ClientStore& store,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The settings switches, each a metadata row of "1" or "0" under these keys.
inline constexpr std::string_view kNotificationsEnabledKey = "notifications_enabled";
inline constexpr std::string_view kNotificationPreviewsKey = "notification_previews";
inline constexpr std::string_view kScreenshotsAllowedKey = "screenshots_allowed";
inline constexpr std::string_view kAutoDownloadMediaKey = "auto_download_media";
// "true" in any case or exactly "1" is true; other text false; no row or a failed read true.
bool read_bool_preference(const ClientStore& store, std::string_view key);

// What a writer believes the stored crypto snapshot to be. Every replace of the snapshot is a
// compare-and-swap against it, so two runs that started from the same state cannot both win.
class SnapshotExpectation {
public:
    using Digest = std::array<std::uint8_t, 32>;  // SHA-256 of the snapshot bytes
    static SnapshotExpectation none() { return SnapshotExpectation(std::nullopt); }  // identity creation
    static SnapshotExpectation of(std::span<const std::uint8_t> loaded);
    static SnapshotExpectation of_digest(const Digest& digest) { return SnapshotExpectation(digest); }
    static SnapshotExpectation from_loaded(const std::optional<Bytes>& loaded);
    const std::optional<Digest>& digest() const { return digest_; }

private:
    explicit SnapshotExpectation(std::optional<Digest> digest) : digest_(digest) {}
    std::optional<Digest> digest_;
};

inline constexpr const char* kStaleSnapshotError = "crypto snapshot changed since it was loaded";

Result<std::optional<Bytes>> load_crypto_snapshot(const ClientStore& store);
// Fails with kStaleSnapshotError, kind stale (nothing written), when the stored snapshot is not the expected one.
Status save_crypto_snapshot(const ClientStore& store, const SnapshotExpectation& expected,
                            std::span<const std::uint8_t> snapshot);

Result<std::optional<std::string>> load_voice_transcript(const ClientStore& store, const Uuid& client_event_id);
Status save_voice_transcript(const ClientStore& store, const Uuid& client_event_id, std::string_view transcript,
                             std::int64_t updated_at_ms);

// Trust tables, as stored; the trust store checks lengths and consistency itself.
struct TrustCheckpointRow {
    std::string account_id;
    std::int64_t sequence = 0;
    Bytes head_hash;
    std::int64_t revocation_epoch = 0;
};
struct TrustCheckpointSnapshotRow {
    TrustCheckpointRow checkpoint;
    std::optional<Bytes> roster_snapshot_hash;
    std::optional<std::string> verified_roster_snapshot;
};
struct AccountDeviceRow {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string state;
    std::int64_t added_at_ms = 0;
    std::optional<std::int64_t> last_seen_at_ms;
    bool is_current = false;
};
struct TrustTransitionRow {
    Bytes signed_bytes;
    Bytes signature;
};

Result<std::optional<TrustCheckpointRow>> load_trust_checkpoint(const ClientStore& store);
Result<std::optional<TrustCheckpointSnapshotRow>> load_trust_checkpoint_snapshot(const ClientStore& store);
// Current device first, then active, incomplete, security_blocked, others; newest first within a state.
Result<std::vector<AccountDeviceRow>> list_account_devices(const ClientStore& store);
Result<std::vector<TrustTransitionRow>> load_trust_transitions(const ClientStore& store);

// Senders of the received events after `after_sequence` that are neither this account's devices
// as last verified nor members of the conversation they wrote in: a device linked to the account
// since its list was fetched, or a new device of a peer. `through` is the highest sequence read.
struct UnlistedSenders {
    std::vector<Uuid> devices;
    std::int64_t through = 0;
};
Result<UnlistedSenders> unlisted_senders(const ClientStore& store, std::int64_t after_sequence);

}  // namespace quoralin::client_core::store
