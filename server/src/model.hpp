#pragma once
// Queries shared by several route groups: membership, trust heads and delivery rosters.
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "wire.hpp"

namespace quoralin::server {

struct TrustHead {
    std::uint64_t sequence = 0;
    device_trust::Hash32 hash{};
    std::uint64_t revocation_epoch = 0;
};

struct ChainDevice {
    device_trust::Uuid device_id{};
    device_trust::Key32 signing_key{};
    device_trust::Key32 olm_key{};
    bool active = true;
};

struct RosterDevice {
    std::string device_id;
    std::vector<std::uint8_t> bundle;  // canonical binary form
    std::vector<std::uint8_t> signed_json;  // the DeviceKeyBundle the device published
};

struct RosterAccount {
    std::string user_id;
    TrustHead head;
    std::vector<RosterDevice> devices;
};

bool account_in_conversation(Db& db, const std::string& conversation_id, const std::string& user_id);
bool conversation_exists(Db& db, const std::string& conversation_id);
std::optional<TrustHead> trust_head(Db& db, const std::string& user_id);
// Devices named by the account's verified chain, in chain order.
std::vector<ChainDevice> chain_devices(Db& db, const std::string& user_id);
// Every member account with its head and its active devices that published keys. Refuses with
// 409 when an account cannot be delivered to yet.
std::vector<RosterAccount> conversation_roster(Db& db, const std::string& conversation_id);

}  // namespace quoralin::server
