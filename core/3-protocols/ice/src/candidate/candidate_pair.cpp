/*
 * Ranks and prints a pair of candidates, tells two pairs apart by comparing both sides, and sends
 * bytes through the local candidate to the remote one.
 */
#include <quoralin/ice/candidate/candidate_pair.hpp>

#include <algorithm>

namespace quoralin::ice {

std::uint64_t CandidatePair::priority() const {
    const std::uint64_t l = local->priority(), r = remote->priority();
    // Ordering by role, not by side, lets both agents reach the same number: 5 and 3 give
    // 4294967295 * 3 + 10, plus 1 only when the controlling side holds the 5.
    const std::uint64_t g = ice_role_controlling ? l : r;
    const std::uint64_t d = ice_role_controlling ? r : l;
    return 4294967295ULL * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string CandidatePair::to_string() const {
    return "prio " + std::to_string(priority()) + " (local, prio " + std::to_string(local->priority()) + ") " +
           local->to_string() + " <-> " + remote->to_string() + " (remote, prio " + std::to_string(remote->priority()) + ")";
}

bool CandidatePair::equal(const CandidatePair& o) const { return local->equal(*o.local) && remote->equal(*o.remote); }

rt::Task<agent::Result<std::size_t>> CandidatePair::write(std::span<const std::uint8_t> bytes, const rt::Clock& clock) const {
    // Copied into the coroutine frame so the send does not go back to the pair after it suspends.
    auto l = local;
    auto r = remote;
    co_return co_await l->write_to(bytes, *r, clock);
}

}  // namespace quoralin::ice
