#pragma once
// The rows this process is uploading right now. A long upload outlives its 30 s lease, and a
// later pass may claim its row again; that pass must leave the row to the runner that has it.
#include <optional>

#include <quoralin/store/queues.hpp>

namespace quoralin::client_core::media_detail {

namespace cs = store;

class InFlightUpload {
public:
    // Takes the row when no runner of this process has it; otherwise hands the runner the new
    // lease (so it settles under the lease the store now holds) and stays empty.
    static std::optional<InFlightUpload> take(const cs::QueueLease& lease);
    InFlightUpload(InFlightUpload&& other) noexcept;
    InFlightUpload(const InFlightUpload&) = delete;
    InFlightUpload& operator=(const InFlightUpload&) = delete;
    InFlightUpload& operator=(InFlightUpload&&) = delete;
    ~InFlightUpload();

    // The latest lease of the row.
    cs::QueueLease lease() const;

    // Blocks while a runner of this process is uploading the row.
    static void wait_until_released(const cs::Uuid& client_event_id);

private:
    explicit InFlightUpload(cs::Uuid id) : id_(id) {}
    std::optional<cs::Uuid> id_;
};

}  // namespace quoralin::client_core::media_detail
