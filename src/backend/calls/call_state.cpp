#include "quoralin/backend/call_state.hpp"

#include <limits>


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

}  // namespace quoralin::backend
