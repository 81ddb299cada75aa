#include "quoralin/backend/call_state.hpp"

#include <limits>
#include <mutex>

#include "quoralin/backend/model_reload.hpp"

namespace quoralin::backend {
namespace {

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

std::function<std::int64_t()>& installed_clock() {
    static std::function<std::int64_t()> clock;
    return clock;
}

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

std::int64_t call_clock_ms() {
    {
        std::lock_guard lock(clock_mutex());
        if (installed_clock()) return std::max<std::int64_t>(installed_clock()(), 0);
    }
    return now_epoch_ms();
}

void set_call_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(clock_mutex());
    installed_clock() = std::move(clock);
}

}  // namespace quoralin::backend
