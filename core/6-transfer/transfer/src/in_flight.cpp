/*
 * Keeps two runners that share a registry from uploading the same row at once. take() enters the
 * row under the mutex, the returned object owns that entry, and its destructor erases it and wakes
 * the waiters. The registry must outlive every hold, since each keeps a pointer to it.
 */
#include "in_flight.hpp"

#include <algorithm>

namespace quoralin::client_core::inline transfer::media_detail {

std::optional<InFlightUpload> InFlightUpload::take(InFlightUploads& registry, const cs::QueueLease& lease) {
    std::lock_guard lock(registry.mutex_);
    auto [it, inserted] = registry.rows_.try_emplace(lease.client_event_id, lease.lease_until_ms);
    if (!inserted) {
        // The later expiry wins, so a claim arriving with an older lease cannot shorten the one
        // the runner will settle under.
        it->second = std::max(it->second, lease.lease_until_ms);
        return std::nullopt;
    }
    return InFlightUpload(registry, lease.client_event_id);
}

InFlightUpload::InFlightUpload(InFlightUpload&& other) noexcept : registry_(other.registry_), id_(other.id_) {
    other.id_.reset();
}

InFlightUpload::~InFlightUpload() {
    if (!id_) return;
    {
        std::lock_guard lock(registry_->mutex_);
        registry_->rows_.erase(*id_);
    }
    registry_->released_.notify_all();
}

void InFlightUpload::wait_until_released(InFlightUploads& registry, const cs::Uuid& client_event_id) {
    std::unique_lock lock(registry.mutex_);
    registry.released_.wait(lock, [&] { return !registry.rows_.contains(client_event_id); });
}

cs::QueueLease InFlightUpload::lease() const {
    std::lock_guard lock(registry_->mutex_);
    return {*id_, registry_->rows_.at(*id_)};
}

}  // namespace quoralin::client_core::inline transfer::media_detail
