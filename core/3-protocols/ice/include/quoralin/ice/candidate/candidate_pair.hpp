#pragma once
// A local and a remote candidate with the state of their connectivity checks.
#include <cstdint>
#include <memory>
#include <string>

#include <quoralin/ice/candidate/candidate.hpp>

namespace quoralin::ice {

enum class CandidatePairState : std::uint8_t { Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };

class CandidatePair {
public:
    CandidatePair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote, bool controlling)
        : ice_role_controlling(controlling), remote(std::move(remote)), local(std::move(local)) {}

    // 2^32-1 times min(G, D) plus 2 max(G, D) plus 1 when G > D, G being the priority of the
    // candidate on the side that was controlling when the pair was made.
    std::uint64_t priority() const;
    // "prio {} (local, prio {}) {} <-> {} (remote, prio {})"
    std::string to_string() const;
    // Equal local candidates and equal remote candidates.
    bool equal(const CandidatePair& other) const;
    rt::Task<agent::Result<std::size_t>> write(std::span<const std::uint8_t> bytes, const rt::Clock& clock) const;

    const bool ice_role_controlling;
    const std::shared_ptr<Candidate> remote;
    const std::shared_ptr<Candidate> local;
    std::uint16_t binding_request_count = 0;
    CandidatePairState state = CandidatePairState::Waiting;
    bool nominated = false;
    bool nominate_on_success = false;
};

}  // namespace quoralin::ice
