#include "in_flight.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace quoralin::client_core::media_detail {
namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& released() {
    static std::condition_variable c;
    return c;
}

std::map<cs::Uuid, std::int64_t>& rows() {
    static std::map<cs::Uuid, std::int64_t> r;
    return r;
}

}  // namespace

std::optional<InFlightUpload> InFlightUpload::take(const cs::QueueLease& lease) {
    std::lock_guard lock(mutex());
    auto [it, inserted] = rows().try_emplace(lease.client_event_id, lease.lease_until_ms);
    if (!inserted) {
        it->second = std::max(it->second, lease.lease_until_ms);
        return std::nullopt;
    }
    return InFlightUpload(lease.client_event_id);
}

InFlightUpload::InFlightUpload(InFlightUpload&& other) noexcept : id_(other.id_) { other.id_.reset(); }

InFlightUpload::~InFlightUpload() {
    if (!id_) return;
    {
        std::lock_guard lock(mutex());
        rows().erase(*id_);
    }
    released().notify_all();
}

void InFlightUpload::wait_until_released(const cs::Uuid& client_event_id) {
    std::unique_lock lock(mutex());
    released().wait(lock, [&] { return !rows().contains(client_event_id); });
}

cs::QueueLease InFlightUpload::lease() const {
    std::lock_guard lock(mutex());
    return {*id_, rows().at(*id_)};
}

}  // namespace quoralin::client_core::media_detail
