// Decrypting the stored envelopes addressed to this device, and the notifications they raise.
#include <algorithm>

#include <quoralin/crypto/incoming.hpp>
#include <quoralin/crypto/peer_pins.hpp>
#include <quoralin/crypto/roster.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/read_state.hpp>

#include "sync_parts.hpp"

namespace quoralin::client_core::inline sync {

namespace cs = client_core::store;

namespace {

constexpr const char* kDirectKind = "message.olm.v1";
constexpr const char* kGroupKind = "message.olm.group.v1";

// The one-to-one envelope inside a group event, or why there is none for us.
Result<cs::UndecryptedEvent> open_group_entry(const cs::UndecryptedEvent& event, const cs::Uuid& own_device) {
    const std::string_view text(reinterpret_cast<const char*>(event.ciphertext.data()), event.ciphertext.size());
    auto group = records::parse<records::GroupOlmEnvelope>(text);
    if (!group) return fail(std::move(group.error()).context("decode group envelope"));
    if (group->version != 1 || group->conversation_id.bytes() != event.conversation_id.bytes() ||
        group->client_event_id.bytes() != event.client_event_id.bytes())
        return fail("group envelope binding mismatch");
    auto entry = std::find_if(group->entries.begin(), group->entries.end(), [&](const records::GroupOlmEntry& e) {
        return e.recipient_device_id.bytes() == own_device.bytes();
    });
    if (entry == group->entries.end()) return fail("group envelope has no entry for this device");
    cs::UndecryptedEvent inner = event;
    inner.ciphertext = std::move(entry->ciphertext);
    return inner;
}

}  // namespace

Result<Decrypted> decrypt_pending(const client_core::CryptoClient& crypto, cs::IngestScope* scope) {
    auto direct = scope ? scope->undecrypted_events_of_kinds({kDirectKind, kGroupKind})
                        : cs::undecrypted_events_of_kinds(crypto.store, {kDirectKind, kGroupKind});
    if (!direct) return fail(std::move(direct.error()));
    Decrypted result;
    if (direct->empty()) return result;

    const cs::Uuid own_device = crypto.device_id;
    for (auto& [conversation_id, events] : cs::group_records_by_id(std::move(*direct))) {
        // A conversation whose senders cannot be had waits for a later pass; its events stay in
        // the cache undecrypted, and the other conversations and the acknowledgement go on.
        auto roster = client_core::fetch_delivery_roster(crypto, conversation_id);
        // Taken before the devices move into the sender map.
        const auto pin = roster ? client_core::direct_peer_pin(crypto, conversation_id, *roster) : std::nullopt;
        auto senders = roster ? client_core::collect_sender_bundles(std::move(roster->devices))
                              : Result<client_core::SenderBundleMap>(fail(std::move(roster.error())));
        if (!senders) {
            cs::store_log("sync: conversation " + conversation_id.to_string() + " waits for a later pass: " +
                          senders.error().full());
            result.held += events.size();
            continue;
        }

        // Events that cannot be opened stay undecrypted; the rest go on without them.
        std::vector<cs::UndecryptedEvent> openable;
        for (auto& event : events) {
            if (!senders->contains(event.sender_device_id)) {
                ++result.skipped;
                continue;
            }
            if (event.event_kind != kGroupKind) {
                openable.push_back(std::move(event));
                continue;
            }
            auto inner = open_group_entry(event, own_device);
            if (!inner) {
                ++result.skipped;
                continue;
            }
            openable.push_back(std::move(*inner));
        }
        if (openable.empty()) continue;
        // Made again from the cached events if lost; the acknowledgement's synced write follows.
        auto outcomes = client_core::decrypt_and_store_events(crypto, *senders, openable, cs::Durability::deferred, scope,
                                                              pin);
        if (!outcomes) return fail(std::move(outcomes.error()));
        for (const auto& outcome : *outcomes) {
            if (outcome.content && !outcome.content->body.empty()) ++result.stored;
            else ++result.skipped;
        }
    }
    return result;
}

void raise_notifications(const cs::ClientStore& store, const DeviceId& device_id,
                         const std::shared_ptr<std::atomic<bool>>& app_visible,
                         const std::function<void(const SyncNotice&)>& notify) {
    // Lost only to a power failure, and then a notice is shown again.
    auto events = cs::take_notification_events(store, cs::Uuid(device_id), 100, cs::Durability::deferred);
    if (!events || events->empty()) return;
    // Read on every pass, so a change in the settings holds from the next message on.
    const bool enabled = cs::read_bool_preference(store, cs::kNotificationsEnabledKey);
    const bool previews = cs::read_bool_preference(store, cs::kNotificationPreviewsKey);
    for (const auto& event : *events) {
        if (app_visible && app_visible->load()) continue;
        if (!enabled || !notify) continue;
        SyncNotice notice;
        notice.title = event.conversation_title;
        notice.is_call = event.content_kind == "call_offer";
        if (previews) notice.text = event.text;
        notice.sound = notice.is_call ? "call_ring" : "message_in";
        notify(notice);
    }
}

}  // namespace quoralin::client_core::inline sync
