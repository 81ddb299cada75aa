#include "quoralin/backend/call_state.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include <quoralin/records/json.hpp>


namespace quoralin::backend {
namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return a < b ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return difference;
}

}  // namespace

CallSharedFlags CallSharedFlags::fresh() {
    auto flag = [](bool value) { return std::make_shared<std::atomic<bool>>(value); };
    return CallSharedFlags{flag(true), flag(false), flag(false), flag(false), flag(false)};
}

bool call_invitation_valid(const records::CallOfferContent& offer, std::int64_t now_ms) {
    return offer.version == 1 && offer.issued_at_ms <= saturating_add(now_ms, kCallClockSkewMs) &&
           now_ms < offer.expires_at_ms && saturating_sub(offer.expires_at_ms, offer.issued_at_ms) <= kCallWindowMs;
}

std::optional<IncomingInvitation> find_ringing_invitation(const std::vector<client_core::store::CallEventRow>& events,
                                                          const records::Uuid& own_device,
                                                          const std::vector<records::Uuid>& settled_here,
                                                          std::int64_t now_ms) {
    std::set<std::pair<records::Uuid, records::Uuid>> settled;
    for (const auto& e : events) {
        const std::string_view body(reinterpret_cast<const char*>(e.body.data()), e.body.size());
        if (e.content_kind != "call_offer") {
            if (auto control = records::parse<records::CallControlContent>(body))
                settled.emplace(control->call_id, control->conversation_id);
            continue;
        }
        // Newest first: every reply that could settle this invitation came later and is known.
        if (e.sender_device_id == own_device) continue;
        auto offer = records::parse<records::CallOfferContent>(body);
        if (!offer || offer->conversation_id != e.conversation_id || !call_invitation_valid(*offer, now_ms)) continue;
        if (settled.contains({offer->call_id, offer->conversation_id})) continue;
        if (std::find(settled_here.begin(), settled_here.end(), offer->call_id) != settled_here.end()) continue;
        return IncomingInvitation{*offer, e.sender_device_id, e.client_event_id};
    }
    return std::nullopt;
}

}  // namespace quoralin::backend
