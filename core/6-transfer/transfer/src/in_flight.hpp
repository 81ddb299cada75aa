#pragma once
// One runner's hold on a row in its client's registry of uploads in flight.
#include <optional>

#include <quoralin/store/queues.hpp>

#include "quoralin/transfer/in_flight.hpp"

namespace quoralin::client_core::inline transfer::media_detail {

namespace cs = store;

class InFlightUpload {
public:
    // Takes the row when no runner of this client has it; otherwise hands the runner the new
    // lease (so it settles under the lease the store now holds) and stays empty.
    static std::optional<InFlightUpload> take(InFlightUploads& registry, const cs::QueueLease& lease);
    InFlightUpload(InFlightUpload&& other) noexcept;
    InFlightUpload(const InFlightUpload&) = delete;
    InFlightUpload& operator=(const InFlightUpload&) = delete;
    InFlightUpload& operator=(InFlightUpload&&) = delete;
    ~InFlightUpload();

    // The latest lease of the row.
    cs::QueueLease lease() const;

    // Blocks while a runner of this client is uploading the row.
    static void wait_until_released(InFlightUploads& registry, const cs::Uuid& client_event_id);

private:
    InFlightUpload(InFlightUploads& registry, cs::Uuid id) : registry_(&registry), id_(id) {}
    InFlightUploads* registry_;
    std::optional<cs::Uuid> id_;
};

}  // namespace quoralin::client_core::inline transfer::media_detail
