#pragma once
// The rows one client is uploading right now. A long upload outlives its 30 s lease, and a
// later pass may claim its row again; that pass must leave the row to the runner that has it.
// Every pass over one store shares one registry; its owner keeps it as long as any pass runs.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include <quoralin/store/types.hpp>

namespace quoralin::client_core::inline transfer {

namespace media_detail {
class InFlightUpload;
}

class InFlightUploads {
public:
    InFlightUploads() = default;
    InFlightUploads(const InFlightUploads&) = delete;
    InFlightUploads& operator=(const InFlightUploads&) = delete;

private:
    friend class media_detail::InFlightUpload;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<store::Uuid, std::int64_t> rows_;  // row -> latest lease end
};

}  // namespace quoralin::client_core::inline transfer
