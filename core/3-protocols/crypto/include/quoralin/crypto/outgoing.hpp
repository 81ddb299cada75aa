#pragma once
// Outgoing events: one Olm envelope per recipient device, stored as an outbox row together with
// the crypto state that made them, in one transaction.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quoralin/crypto/roster.hpp"

namespace quoralin::crypto {

inline constexpr const char* kOutboxEventKind = "m.olm.v2.outbox";
inline constexpr std::size_t kMaxRecipientDevices = 127;

using records::V2EventEnvelope;  // ciphertext: base64url of the OlmEnvelope JSON
using records::V2OutboxPayload;

// Loads the stored state; fails with "E2EE identity is not initialized" when there is none.
Result<crypto::DeviceCryptoState> load_e2ee_account(const CryptoClient& client);

// The durable path: claims up to `limit` queued plaintexts and promotes each into the outbox,
// claiming again (at most kEncryptRounds claims) while a claim moved something, since that may
// free items of the same conversation held behind it. Returns how many were promoted; an error
// only when the claim or a queue update failed.
inline constexpr int kEncryptRounds = 4;
Result<std::size_t> encrypt_pending_plaintexts(const CryptoClient& client, std::int64_t now_ms, std::size_t limit);

// The direct path, behind its two roster guards.
Status select_direct_peer(const CryptoClient& client, const crypto::Uuid& peer_device_id,
                          const crypto::Uuid& conversation_id, const crypto::Uuid& client_event_id,
                          std::string_view content_kind, std::span<const std::uint8_t> body, std::int64_t now_ms);
Status check_group_roster(const CryptoClient& client, const std::vector<crypto::Uuid>& local_member_device_ids,
                          const crypto::Uuid& conversation_id, const crypto::Uuid& client_event_id,
                          std::string_view content_kind, std::span<const std::uint8_t> body, std::int64_t now_ms);
Status encrypt_to_outbox(VerifiedDeliveryRoster roster, const CryptoClient& client, std::string_view content_kind,
                         std::span<const std::uint8_t> body, const crypto::Uuid& conversation_id,
                         const crypto::Uuid& client_event_id, std::int64_t now_ms);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::check_group_roster;
using crypto::encrypt_pending_plaintexts;
using crypto::load_e2ee_account;
using crypto::select_direct_peer;
using records::V2OutboxPayload;

}  // namespace quoralin::client_core
